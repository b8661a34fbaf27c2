/*
 * Keeps sense secrets in the keychain. keychainSecrets serves one sense and refuses any name
 * outside the list it was built with before touching the keychain; keychainBackend builds such
 * stores and reads or writes single items. Every item's service name comes from SecretService, so
 * stores and the backend address the same items.
 */
#include "internal/sense/secrets.h"

#include <algorithm>

#include "internal/settings/errors.h"
#include "internal/settings/keystore.h"

namespace qv::sense {
namespace {

class keychainSecrets final : public SecretStore {
 public:
  keychainSecrets(std::string id, std::vector<std::string> names)
      : id_(std::move(id)), names_(std::move(names)) {}
  Result<std::string> Get(const std::string& name) const override {
    // An undeclared name gets ErrKeyNotFound, the same error a missing secret gives.
    if (std::find(names_.begin(), names_.end(), name) == names_.end()) {
      return settings::ErrKeyNotFound;
    }
    return settings::NewKeychain(SecretService(id_, name))->Get();
  }

 private:
  std::string id_;
  std::vector<std::string> names_;
};

class keychainBackend final : public SecretBackend {
 public:
  std::shared_ptr<SecretStore> For(const std::string& pluginID,
                                   const std::vector<std::string>& names) const override {
    return NewKeychainSecrets(pluginID, names);
  }
  bool Has(const std::string& pluginID, const std::string& name) const override {
    // Reports only whether a value could be read; the error itself is dropped.
    return settings::NewKeychain(SecretService(pluginID, name))->Get().has_value();
  }
  // Returns no error and does nothing with the refs.
  Error Migrate(const std::vector<SecretRef>&) const override { return nullptr; }
  Error Set(const std::string& pluginID, const std::string& name,
            const std::string& value) const override {
    return settings::NewKeychain(SecretService(pluginID, name))->Set(value);
  }
};

}  // namespace

std::string SecretService(const std::string& pluginID, const std::string& name) {
  // For example, plugin host-health and name token give the bundle id followed by
  // ".sense.host-health.token".
  return settings::BundleID() + ".sense." + pluginID + "." + name;
}

std::shared_ptr<SecretStore> NewKeychainSecrets(std::string pluginID,
                                                std::vector<std::string> names) {
  return std::make_shared<keychainSecrets>(std::move(pluginID), std::move(names));
}

std::shared_ptr<SecretBackend> NewKeychainBackend() { return std::make_shared<keychainBackend>(); }

}  // namespace qv::sense
