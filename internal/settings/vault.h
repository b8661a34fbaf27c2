#pragma once
// The credential vault: every secret of the program in one keychain item (service and account
// both "<bundle id>.credentials") holding a versioned JSON document of named entries. Each
// entry is offered as a KeyStore: "credentials" (the credentials document), "account" (the
// account session) and "plugin.<id>.<name>" (secrets of extensions and senses).
//
// Older versions kept each secret in an item of its own; the vault absorbs those once: it copies
// their values into entries, writes itself, and only then deletes the old items. While an old
// item cannot be read the vault is written with migrated false, nothing old is deleted, and
// LegacyProblem reports it, so the next start tries again.
//
// Threads: one lock, mu_, guards every field and is held for the whole of loading, each entry
// operation and AbsorbPlugins, keychain reads, writes and deletes included. Entry texts are
// secrets: no error text here contains them.

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "internal/base/result.h"
#include "internal/settings/keystore.h"

namespace qv::settings {

inline constexpr int vaultVersion = 3;
inline constexpr size_t maxVaultBytes = 2097152;
inline constexpr char errEmptyBlobText[] = "settings: refusing to store an empty value";
// The vault document is JSON text, which holds only UTF-8: other bytes would read back changed.
inline constexpr char errNotUTF8BlobText[] =
    "settings: refusing to store a value that is not UTF-8 text";

// The service names of the old single-secret items; empty means none.
struct LegacyItems {
  std::string Provider;  // the model key of the configured endpoint
  std::string Account;   // "<bundle id>.account"
  std::string Doubao;    // "<bundle id>.doubao.apikey"
};

// An old item of one sense secret.
struct PluginSecret {
  std::string PluginID;
  std::string Name;
  std::string Service;
};

// The vault item's service name.
std::string VaultService();

class Vault : public std::enable_shared_from_this<Vault> {
 public:
  Vault(KeychainFactory factory, LegacyItems legacy)
      : factory_(std::move(factory)), legacy_(std::move(legacy)) {}

  // Loads once; later calls return the first load's result.
  Error Load();
  // Forgets everything and loads again.
  Error Reload();
  // ErrVaultLegacy when an old item could not be read during this run's migration.
  Error LegacyProblem();
  // The store of one entry.
  std::shared_ptr<KeyStore> Blob(const std::string& name);
  std::shared_ptr<KeyStore> PluginBlob(const std::string& pluginID, const std::string& name);
  // Moves the values of old sense-secret items into their plugin entries.
  Error AbsorbPlugins(const std::vector<PluginSecret>& refs);

  // Entry operations, used by the entry stores.
  Result<std::string> getBlob(const std::string& name);
  Error setBlob(const std::string& name, const std::string& value);
  Error deleteBlob(const std::string& name);

 private:
  struct legacyRead {
    bool found = false;
    std::string value;
    Error err;
  };
  Error loadLocked();
  legacyRead readLegacyLocked(const std::string& service);
  Result<std::string> legacyCredentialsLocked(bool* built);
  void flushLegacyLocked();
  Error persistLocked(const std::map<std::string, std::string>& entries, bool migrated);
  void deleteLegacyLocked(const std::string& service);
  Error writeEntriesLocked(std::map<std::string, std::string> next);

  std::mutex mu_;
  KeychainFactory factory_;
  LegacyItems legacy_;
  std::map<std::string, std::string> blobs_;  // guarded by mu_
  bool loaded_ = false;                       // guarded by mu_
  Error loadErr_;                             // guarded by mu_
  Error legacyErr_;                           // guarded by mu_
  bool migrated_ = false;                     // guarded by mu_
  std::vector<std::string> absorbed_;         // guarded by mu_
  std::set<std::string> deleted_;             // guarded by mu_
};

std::shared_ptr<Vault> NewVault(KeychainFactory factory, LegacyItems legacy);

}  // namespace qv::settings
