#pragma once
// The secrets a sense declares (API keys and the like): the store one sense reads from, limited
// to its declared names, and the backend that keeps them. The program gives the registry a
// backend over the credential vault; without one, each secret is a keychain item of its own
// named by `SecretService`.
//
// Threads: implementations must be safe to call from any thread (a sense reads on its scheduler
// task while the settings window writes).

#include <memory>
#include <string>
#include <vector>

#include "internal/base/result.h"

namespace qv::sense {

struct SecretRef {
  std::string PluginID;
  std::string Name;
};

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // The secret's value; settings::ErrKeyNotFound for an undeclared name or a missing secret.
  virtual Result<std::string> Get(const std::string& name) const = 0;
};

class SecretBackend {
 public:
  virtual ~SecretBackend() = default;
  // The store of one sense, limited to the names it declares.
  virtual std::shared_ptr<SecretStore> For(const std::string& pluginID,
                                           const std::vector<std::string>& names) const = 0;
  virtual bool Has(const std::string& pluginID, const std::string& name) const = 0;
  // Moves secrets kept by older versions into the backend.
  virtual Error Migrate(const std::vector<SecretRef>& refs) const = 0;
  virtual Error Set(const std::string& pluginID, const std::string& name,
                    const std::string& value) const = 0;
};

// "<bundle id>.sense.<sense id>.<name>": the keychain item of one secret.
std::string SecretService(const std::string& pluginID, const std::string& name);

// A store over one keychain item per declared name.
std::shared_ptr<SecretStore> NewKeychainSecrets(std::string pluginID,
                                                std::vector<std::string> names);

// The backend used when none is given: one keychain item per secret.
std::shared_ptr<SecretBackend> NewKeychainBackend();

}  // namespace qv::sense
