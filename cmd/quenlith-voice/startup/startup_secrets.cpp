/*
 * Validates a model endpoint by hand, splitting it into scheme, authority, host and port, then
 * names its vault slot by hashing the trimmed text. The adapter classes map the key-store and
 * sense-secret interfaces onto one shared vault, keyed by plugin id and secret name. startupVault
 * gives the vault the keychain names of three old single-secret items, then loads it once.
 * startupCredentialStore opens the "credentials" entry of that vault.
 */
#include "cmd/quenlith-voice/startup/startup_secrets.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

#include "internal/base/strings.h"
#include "internal/settings/credentials.h"
#include "internal/settings/digest.h"

namespace qv::cmd {
namespace {

// Accepts exactly "localhost" (case-sensitive, so "LOCALHOST" fails), any 127.x.x.x address, ::1,
// and ::ffff:127.x.x.x.
bool loopback(const std::string& host) {
  if (host == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    static const in6_addr any = IN6ADDR_LOOPBACK_INIT;
    if (std::equal(std::begin(v6.s6_addr), std::end(v6.s6_addr), std::begin(any.s6_addr))) {
      return true;
    }
    // An IPv4 address mapped into IPv6.
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    // The first 12 bytes must be the mapped-address prefix; byte 12 is the IPv4 address's first
    // octet.
    return std::equal(mapped, mapped + 12, v6.s6_addr) && v6.s6_addr[12] == 127;
  }
  return false;
}

}  // namespace

Result<std::string> keyService(const std::string& endpoint) {
  // One shape error is built up front and returned for every malformed endpoint.
  const Error shape = New(errEndpointShapeText);
  std::string trimmed(TrimSpace(endpoint));
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
  // Even an empty query, as in ".../v1?", is refused.
  if (trimmed.find_first_of("#?") != std::string::npos) return shape;
  for (unsigned char c : trimmed) {
    // Control bytes, DEL and inner spaces are refused; outer spaces were already trimmed.
    if (c < 0x20 || c == 0x7f || c == ' ') return shape;
  }
  size_t colon = trimmed.find(':');
  // The scheme must be non-empty and start with a letter; "api.example.com" has no colon at all.
  if (colon == std::string::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(trimmed[0]))) {
    return shape;
  }
  std::string scheme = trimmed.substr(0, colon);
  if (!std::all_of(scheme.begin(), scheme.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '+' || c == '-' || c == '.';
      })) {
    return shape;
  }
  std::string rest = trimmed.substr(colon + 1);
  if (rest.rfind("//", 0) != 0) return shape;  // no authority: no host name
  // The authority runs from after "//" to the next "/" or to the end: "//api.example.com/v1" gives
  // "api.example.com".
  std::string authority = rest.substr(2, rest.find('/', 2) == std::string::npos
                                             ? std::string::npos
                                             : rest.find('/', 2) - 2);
  // Any "@" means user info, which is refused.
  if (authority.find('@') != std::string::npos) return shape;
  std::string host;
  std::string port;
  // A bracketed IPv6 host: "[::1]:9000" gives host "::1" and port "9000".
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string::npos) return shape;
    host = authority.substr(1, close - 1);
    std::string after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return shape;
      port = after.substr(1);
    }
  } else {
    // The last colon splits host from port: "api.example.com:12a" gives port "12a", which the
    // digit check then refuses.
    size_t c = authority.rfind(':');
    host = authority.substr(0, c);
    if (c != std::string::npos) port = authority.substr(c + 1);
  }
  if (!std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); })) {
    return shape;
  }
  if (host.empty()) return shape;
  const std::string s = LowerASCII(scheme);
  if (s != "https" && !(s == "http" && loopback(host))) return New(errEndpointSchemeText);
  // The name hashes the trimmed text, so "API.example.com" names a different slot than
  // "api.example.com".
  return settings::BundleID() + ".provider." + settings::SHA256Hex(trimmed);
}

// The store is read-only: both Delete and Set refuse with the same text.
Error accountKeyStore::Delete() { return New(errAccountSetText); }
Error accountKeyStore::Set(const std::string&) { return New(errAccountSetText); }
Result<std::string> accountKeyStore::Get() {
  // A null token function counts as no token.
  std::string t = token ? token() : "";
  if (t.empty()) return settings::ErrKeyNotFound;
  return t;
}

Result<std::string> vaultSecrets::Get(const std::string& name) const {
  // An undeclared name gets the same not-found answer as a missing entry, so a sense cannot tell
  // whether another sense stored that name.
  if (std::find(names.begin(), names.end(), name) == names.end()) return settings::ErrKeyNotFound;
  return vault->PluginBlob(pluginID, name)->Get();
}

std::shared_ptr<sense::SecretStore> vaultSecretBackend::For(
    const std::string& pluginID, const std::vector<std::string>& names) const {
  return std::make_shared<vaultSecrets>(vault, pluginID, names);
}

Error vaultSecretBackend::Set(const std::string& pluginID, const std::string& name,
                              const std::string& value) const {
  return vault->PluginBlob(pluginID, name)->Set(value);
}

bool vaultSecretBackend::Has(const std::string& pluginID, const std::string& name) const {
  // True only when the read succeeds; a missing entry and a read error both give false.
  return vault->PluginBlob(pluginID, name)->Get().has_value();
}

std::string legacySenseService(const std::string& pluginID, const std::string& name) {
  return sense::SecretService(pluginID, name);
}

Error vaultSecretBackend::Migrate(const std::vector<SecretRef>& refs) const {
  std::vector<settings::PluginSecret> list;
  for (const SecretRef& r : refs) {
    // Each secret is paired with its old keychain name, and the vault moves those items in as one
    // batch.
    list.push_back({r.PluginID, r.Name, legacySenseService(r.PluginID, r.Name)});
  }
  return vault->AbsorbPlugins(list);
}

std::shared_ptr<settings::Vault> startupVault(settings::KeychainFactory factory,
                                              const Error& loadErr, const std::string& endpoint) {
  settings::LegacyItems legacy;
  // The provider item is named only when the configuration loaded and its endpoint is valid;
  // otherwise the vault leaves that keychain item alone.
  if (!loadErr) {
    if (Result<std::string> svc = keyService(endpoint)) legacy.Provider = *svc;
  }
  legacy.Account = settings::BundleID() + ".account";
  legacy.Doubao = settings::BundleID() + ".doubao.apikey";
  auto vault = settings::NewVault(std::move(factory), legacy);
  (void)vault->Load();  // problems surface through the credential load and LegacyProblem
  return vault;
}

std::unique_ptr<settings::CredentialStore> startupCredentialStore(
    const std::shared_ptr<settings::Vault>& vault) {
  auto store = settings::NewCredentialStore(vault->Blob("credentials"));
  store->Load();
  return store;
}

}  // namespace qv::cmd
