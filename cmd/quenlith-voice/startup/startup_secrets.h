#pragma once
// Pieces that connect the credential vault to its users: keyService names a model endpoint's
// key slot (and the keychain item older versions kept it in); accountKeyStore lets a model
// client read the account session token through KeyStore; vaultSecretBackend and vaultSecrets
// keep the secrets senses declare as "plugin.<sense id>.<name>" entries of the vault.
// Everything here may be used from any thread; the vault serialises its own access.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/result.h"
#include "internal/sense/secrets.h"
#include "internal/settings/credentials.h"
#include "internal/settings/keystore.h"
#include "internal/settings/vault.h"

namespace qv::cmd {

inline constexpr char errEndpointShapeText[] =
    "model endpoint must be a base URL without user info, query or fragment";
inline constexpr char errEndpointSchemeText[] =
    "model endpoint requires HTTPS except for loopback tests";
inline constexpr char errAccountSetText[] = "the account credential is set by signing in";

// "<bundle id>.provider.<sha-256 hex of the trimmed endpoint>", for an https endpoint (or http
// to localhost or a loopback address) without user info, query or fragment.
Result<std::string> keyService(const std::string& endpoint);

// The account session token as a read-only key store.
class accountKeyStore final : public settings::KeyStore {
 public:
  explicit accountKeyStore(std::function<std::string()> token) : token(std::move(token)) {}
  Error Delete() override;
  Result<std::string> Get() override;
  Error Set(const std::string& value) override;

  std::function<std::string()> token;
};

using SecretRef = sense::SecretRef;

// The secrets of one sense: only the names it declared can be read.
class vaultSecrets final : public sense::SecretStore {
 public:
  vaultSecrets(std::shared_ptr<settings::Vault> vault, std::string pluginID,
               std::vector<std::string> names)
      : vault(std::move(vault)), pluginID(std::move(pluginID)), names(std::move(names)) {}
  Result<std::string> Get(const std::string& name) const override;

  std::shared_ptr<settings::Vault> vault;
  std::string pluginID;
  std::vector<std::string> names;
};

// The senses' secret backend over the vault.
class vaultSecretBackend final : public sense::SecretBackend {
 public:
  explicit vaultSecretBackend(std::shared_ptr<settings::Vault> vault) : vault(std::move(vault)) {}
  std::shared_ptr<sense::SecretStore> For(const std::string& pluginID,
                                          const std::vector<std::string>& names) const override;
  Error Set(const std::string& pluginID, const std::string& name,
            const std::string& value) const override;
  bool Has(const std::string& pluginID, const std::string& name) const override;
  // Moves the old per-secret keychain items of the listed secrets into the vault.
  Error Migrate(const std::vector<SecretRef>& refs) const override;

  std::shared_ptr<settings::Vault> vault;
};

// The old keychain item of one sense secret: "<bundle id>.sense.<id>.<name>".
std::string legacySenseService(const std::string& pluginID, const std::string& name);

// Start-up's vault: the keychain factory and the three old single-secret items (the endpoint's
// item only when the configuration loaded and its endpoint is valid); loaded once.
std::shared_ptr<settings::Vault> startupVault(settings::KeychainFactory factory,
                                              const Error& loadErr, const std::string& endpoint);

// Start-up's credential store over the vault entry "credentials".
std::unique_ptr<settings::CredentialStore> startupCredentialStore(
    const std::shared_ptr<settings::Vault>& vault);

}  // namespace qv::cmd
