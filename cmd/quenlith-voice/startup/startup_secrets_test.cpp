/*
 * Tests keyService naming and refusals, the read-only account store, the sense secret adapters
 * both directly and through a sense registry, and the start-up vault absorbing old keychain items.
 * Every vault runs over memoryKeychain, whose map shows which keychain items remain.
 */
#include "cmd/quenlith-voice/startup/startup_secrets.h"

#include <gtest/gtest.h>

#include <map>

#include "internal/base/atomic_file.h"
#include "internal/sense/registry.h"
#include "internal/settings/credentials.h"
#include "internal/testing/temp_dir.h"

namespace qv::cmd {
namespace {

TEST(KeyServiceTest, NamesAndRefusals) {
  // Every accepted endpoint's name must start with this prefix.
  const std::string prefix = settings::BundleID() + ".provider.";
  Result<std::string> base = keyService("https://api.example.com/v1");
  ASSERT_TRUE(base) << base.error().Text();
  // SHA-256 of the trimmed text, computed independently.
  EXPECT_EQ(*base, prefix + "53aee2ca762b9729196afeefd22bd5abdcbdf87a0f29cc0dd2f6902a22e73e4f");
  struct Case {
    const char* endpoint;
    const char* err;  // nullptr: same name as base
  };
  // Surrounding spaces and trailing slashes must not change the name.
  const Case same[] = {
      {" https://api.example.com/v1/ ", nullptr},
      {"https://api.example.com/v1//", nullptr},
  };
  for (const Case& c : same) {
    SCOPED_TRACE(c.endpoint);
    EXPECT_EQ(*keyService(c.endpoint), *base);
  }
  EXPECT_NE(*keyService("https://API.example.com/v1"), *base);  // case matters

  // Malformed forms give the shape error and non-HTTPS forms the scheme error; a null err means
  // the endpoint is accepted.
  const Case cases[] = {
      {"https://api.example.com/v1?", errEndpointShapeText},
      {"https://api.example.com/v1?a=1", errEndpointShapeText},
      {"https://api.example.com/v1#x", errEndpointShapeText},
      {"https://user:pw@api.example.com", errEndpointShapeText},
      {"https://", errEndpointShapeText},
      {"api.example.com", errEndpointShapeText},
      {"https://api.example.com:12a", errEndpointShapeText},
      {"http://api.example.com", errEndpointSchemeText},
      {"ftp://api.example.com", errEndpointSchemeText},
      {"http://localhost:8080/v1", nullptr},
      {"http://127.0.0.1:8080", nullptr},
      {"http://[::1]:9000", nullptr},
      {"HTTPS://api.example.com", nullptr},
      {"http://LOCALHOST", errEndpointSchemeText},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint);
    Result<std::string> got = keyService(c.endpoint);
    if (c.err) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.err);
    } else {
      ASSERT_TRUE(got) << got.error().Text();
      // Accepted cases are checked only for the prefix, not for a particular hash.
      EXPECT_EQ(got->rfind(prefix, 0), 0u);
    }
  }
}

// An in-memory keychain for the vault.
settings::KeychainFactory memoryKeychain(std::map<std::string, std::string>* items) {
  // Each item reads and writes the shared map under its own name, so the test can see exactly
  // which keychain items remain.
  struct item final : settings::KeyStore {
    std::map<std::string, std::string>* items;
    std::string name;
    Result<std::string> Get() override {
      auto it = items->find(name);
      if (it == items->end()) return settings::ErrKeyNotFound;
      return it->second;
    }
    Error Set(const std::string& v) override {
      (*items)[name] = v;
      return nullptr;
    }
    Error Delete() override {
      items->erase(name);
      return nullptr;
    }
  };
  // The factory keeps the map pointer, so the map must outlive every vault built from it.
  return [items](const std::string& name) {
    auto s = std::make_unique<item>();
    s->items = items;
    s->name = name;
    return s;
  };
}

TEST(SecretAdaptersTest, AccountStore) {
  std::string token;
  accountKeyStore s([&] { return token; });
  // An empty token reads as not found.
  EXPECT_TRUE(Is(s.Get().error(), settings::ErrKeyNotFound));
  token = "tok";
  EXPECT_EQ(*s.Get(), "tok");
  EXPECT_EQ(s.Set("x").Text(), errAccountSetText);
  EXPECT_EQ(s.Delete().Text(), errAccountSetText);
  // A store with a null token function also reads as not found.
  EXPECT_TRUE(Is(accountKeyStore(nullptr).Get().error(), settings::ErrKeyNotFound));
}

TEST(SecretAdaptersTest, SenseSecrets) {
  std::map<std::string, std::string> items;
  // An old per-secret keychain item for weather's api_key.
  items[legacySenseService("weather", "api_key")] = "old-key";
  // No old single-secret items: only sense secrets are exercised here.
  auto vault = settings::NewVault(memoryKeychain(&items), {});
  ASSERT_FALSE(vault->Load());
  vaultSecretBackend backend(vault);
  // mail/token has no old item, and the migration still succeeds; weather's old item leaves the
  // keychain.
  ASSERT_FALSE(backend.Migrate({{"weather", "api_key"}, {"mail", "token"}}));
  EXPECT_EQ(items.count(legacySenseService("weather", "api_key")), 0u);
  ASSERT_FALSE(backend.Set("mail", "token", "m1"));
  // The migrated secret is now in the vault.
  EXPECT_TRUE(backend.Has("weather", "api_key"));
  // The name exists only for mail, and Has is scoped by plugin id.
  EXPECT_FALSE(backend.Has("weather", "token"));

  EXPECT_EQ(*backend.For("weather", {"api_key"})->Get("api_key"), "old-key");
  // Another sense stored "token"; weather did not declare it and cannot read it.
  EXPECT_TRUE(Is(backend.For("weather", {"api_key"})->Get("token").error(), settings::ErrKeyNotFound));
  // Declaring "token" does not help: weather has no entry of that name, and mail's entry is not
  // weather's.
  EXPECT_TRUE(Is(backend.For("weather", {"token"})->Get("token").error(), settings::ErrKeyNotFound));
  EXPECT_EQ(*backend.For("mail", {"token"})->Get("token"), "m1");
}

// The vault backend behind the sense registry: old items move in at opening, new secrets are
// vault entries, and a blank value is refused as the vault refuses it.
TEST(SecretAdaptersTest, SenseRegistryKeepsSecretsInTheVault) {
  std::map<std::string, std::string> items;
  items[legacySenseService("mail", "token")] = "legacy";
  auto vault = settings::NewVault(memoryKeychain(&items), {});
  ASSERT_FALSE(vault->Load());
  qv::testing::TempDir tmp;
  ASSERT_FALSE(EnsureDir(tmp.Join("mail")));
  // The manifest declares two secrets, token and user, for the sense id "mail".
  ASSERT_FALSE(WriteFileAtomic(
      tmp.Join("mail/sense.json"),
      R"({"id":"mail","name":"Mail","capabilities":{"secrets":["token","user"]}})"));
  ASSERT_FALSE(WriteFileAtomic(tmp.Join("mail/sense.js"), "function tick(ctx) {}"));
  sense::Deps deps;
  deps.SecretBackend = std::make_shared<vaultSecretBackend>(vault);
  // Opening the registry migrates mail's old token into the vault.
  Result<std::unique_ptr<sense::Registry>> r = sense::OpenRegistry(tmp.path(), deps);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE((*r)->HasSecret("mail", "token"));
  // The old keychain item was removed once its value was absorbed.
  EXPECT_EQ(items.count(legacySenseService("mail", "token")), 0u);
  // A declared secret with no stored value reads as absent.
  EXPECT_FALSE((*r)->HasSecret("mail", "user"));
  ASSERT_FALSE((*r)->SetSecret("mail", "user", "me"));
  EXPECT_EQ(*vault->PluginBlob("mail", "user")->Get(), "me");
  // A value of only spaces is refused with the vault's own error text.
  EXPECT_EQ((*r)->SetSecret("mail", "user", "   ").Text(),
            "settings: refusing to store an empty value");
}

TEST(SecretAdaptersTest, StartupVaultAndCredentials) {
  std::map<std::string, std::string> items;
  const std::string endpoint = "https://api.example.com/v1";
  // The endpoint's slot name doubles as the keychain name of the old provider item.
  const std::string svc = *keyService(endpoint);
  items[svc] = "sk-old";
  items[settings::BundleID() + ".doubao.apikey"] = "db-old";

  // An invalid configuration names no provider item: it stays where it is.
  auto invalid = startupVault(memoryKeychain(&items), New("settings: parse"), endpoint);
  auto creds = startupCredentialStore(invalid);
  // The provider key did not reach the credentials.
  EXPECT_EQ(creds->Load().Snapshot.ModelKey(svc), "");
  // The provider item stays in the keychain.
  EXPECT_EQ(items.count(svc), 1u);

  // Removes the first vault's own keychain item and seeds the doubao item again, so the second
  // vault starts like a first run with both old items present.
  items.erase(settings::VaultService());
  items[settings::BundleID() + ".doubao.apikey"] = "db-old";
  auto vault = startupVault(memoryKeychain(&items), nullptr, endpoint);
  creds = startupCredentialStore(vault);
  settings::CredentialLoad l = creds->Load();
  EXPECT_TRUE(l.Trusted);
  // The old provider item is found under the name keyService gave the valid endpoint.
  EXPECT_EQ(l.Snapshot.ModelKey(svc), "sk-old");
  EXPECT_EQ(l.Snapshot.SpeechKey("doubao", "api_key"), "db-old");
  // Once absorbed, the provider item is gone from the keychain.
  EXPECT_EQ(items.count(svc), 0u);
  // Absorbing the old items left no problem behind.
  EXPECT_FALSE(vault->LegacyProblem());
}

}  // namespace
}  // namespace qv::cmd
