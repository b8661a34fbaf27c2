/*
 * Exercises the vault against a fake keychain that records items, writes and deletes, and can fail
 * reads or writes of chosen services. Each call of vault() builds a fresh vault over the same
 * fake, so a second call plays the next start of the program. The cases cover the stored format,
 * refusal of items and values that would not read back unchanged, and the size cap. They also
 * cover the order in which old items are absorbed and then deleted.
 */
#include "internal/settings/vault.h"

#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "internal/settings/credentials.h"
#include "internal/settings/fake_keychain_test.h"

namespace qv::settings {
namespace {

class VaultTest : public ::testing::Test {
 protected:
  // Service names of the old items, distinct from the vault's own.
  const LegacyItems legacy{"old.provider", "old.account", "old.doubao"};
  testing::FakeKeychain kc_;
  std::shared_ptr<Vault> vault() { return NewVault(kc_.factory(), legacy); }
  // Parses the vault item as it now stands in the fake keychain.
  json::Value stored() { return *json::Parse(kc_.items[VaultService()]); }
};

// Loading nothing writes nothing. The first Set stores the full document, fields in this order,
// with migrated true because no old item failed.
TEST_F(VaultTest, EmptyStartWritesNothingUntilTheFirstSet) {
  auto v = vault();
  ASSERT_FALSE(v->Load());
  EXPECT_TRUE(kc_.writes.empty());
  EXPECT_TRUE(Is(v->Blob("account")->Get().error(), ErrKeyNotFound));
  ASSERT_FALSE(v->Blob("account")->Set("tok"));
  EXPECT_EQ(kc_.items[VaultService()],
            R"({"version":3,"migrated":true,"blobs":{"account":"tok"}})");
  // A blank value is refused before anything is written.
  EXPECT_EQ(v->Blob("account")->Set("   ").Text(), errEmptyBlobText);
  EXPECT_TRUE(Is(v->Blob("nothing")->Delete(), ErrKeyNotFound));
  ASSERT_FALSE(v->Blob("account")->Delete());
  // Deleting the last entry keeps the item, with an empty blobs object.
  EXPECT_EQ(stored()["blobs"], json::Value::object());
}

TEST_F(VaultTest, EntriesThatWouldNotReadBackAreRefused) {
  auto v = vault();
  ASSERT_FALSE(v->Blob("account")->Set("tok"));
  const std::string before = kc_.items[VaultService()];
  struct Case {
    const char* name;
    std::string entry;
    std::string value;
  };
  // Each case breaks UTF-8 differently: a byte that is never valid, a cut-off two-byte character,
  // a three-byte encoded surrogate, and a bad byte in the entry name.
  const Case cases[] = {
      {"invalid byte in the value", "account", "tok\xff"},
      {"truncated character", "account", "caf\xc3"},
      {"encoded surrogate", "account", "\xed\xa0\x80x"},
      {"invalid byte in the entry name", "plugin.x\xfe.key", "v"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(v->Blob(c.entry)->Set(c.value).Text(), errNotUTF8BlobText);
  }
  EXPECT_EQ(kc_.items[VaultService()], before);                       // nothing written
  ASSERT_FALSE(v->Blob("account")->Set("caf\xc3\xa9 \xe4\xb8\x96"));  // valid UTF-8 is kept
  // Reload reads the item back from the keychain, so this checks the stored text, not the memory
  // copy.
  ASSERT_FALSE(v->Reload());
  EXPECT_EQ(*v->Blob("account")->Get(), "caf\xc3\xa9 \xe4\xb8\x96");
}

// A version 2 item is kept byte for byte as the credentials entry and rewritten as a migrated
// version 3 vault.
TEST_F(VaultTest, CredentialsDocumentInTheItemIsRewrittenAsAVault) {
  const std::string doc = R"({"version":2,"model_keys":{"s":"k"}})";
  kc_.items[VaultService()] = doc;
  auto v = vault();
  ASSERT_FALSE(v->Load());
  EXPECT_EQ(*v->Blob("credentials")->Get(), doc);
  EXPECT_EQ(stored()["version"], 3);
  EXPECT_EQ(stored()["migrated"], true);
  EXPECT_EQ(stored()["blobs"]["credentials"], doc);
}

TEST_F(VaultTest, BadItemsAreKeptAndRefused) {
  struct Case {
    const char* name;
    std::string item;
    bool failRead;
    const Sentinel& want;
  };
  // Each item is refused by a different check in parseVault or loadLocked. An empty item string
  // selects the generated oversize item below.
  const Case cases[] = {
      {"newer version", R"({"version":4,"blobs":{}})", false, ErrVaultUnsupported},
      {"no blobs", R"({"version":3})", false, ErrVaultUnreadable},
      {"not json", "garbage", false, ErrVaultUnreadable},
      {"no version", R"({"blobs":{}})", false, ErrVaultUnreadable},
      {"bad credentials document", R"({"version":2})", false, ErrVaultUnreadable},
      {"one byte too many", "", false, ErrVaultTooLarge},
      {"keychain refuses", R"({"version":3,"blobs":{}})", true, ErrVaultUnreadable},
      // Read with the bytes replaced, a key would be saved back changed.
      {"credentials key not UTF-8", "{\"version\":2,\"model_keys\":{\"s\":\"sk-\xff-1\"}}", false,
       ErrVaultUnreadable},
      {"credentials name not UTF-8", "{\"version\":2,\"model_keys\":{\"s\xe4\xb8\":\"k\"}}", false,
       ErrVaultUnreadable},
      {"credentials lone surrogate", R"({"version":2,"model_keys":{"s":"k\udc00"}})", false,
       ErrVaultUnreadable},
      {"entry not UTF-8", "{\"version\":3,\"blobs\":{\"account\":\"t\xc0\xafk\"}}", false,
       ErrVaultUnreadable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kc_.items.clear();
    kc_.writes.clear();
    kc_.failGet.clear();
    std::string item = c.item;
    if (item.empty()) {
      item = R"({"version":3,"blobs":{"a":")";
      // 27 bytes of prefix, the padding and the 3 closing bytes make maxVaultBytes + 1, one byte
      // over the cap.
      item += std::string(maxVaultBytes + 1 - item.size() - 3, 'x') + "\"}}";
      ASSERT_EQ(item.size(), maxVaultBytes + 1);
    }
    kc_.items[VaultService()] = item;
    if (c.failRead) kc_.failGet.insert(VaultService());
    auto v = vault();
    // Load, Get, Set and AbsorbPlugins must all report the same sentinel, and the item must be
    // neither rewritten nor removed.
    EXPECT_TRUE(Is(v->Load(), c.want));
    EXPECT_TRUE(Is(v->Blob("a")->Get().error(), c.want));
    EXPECT_TRUE(Is(v->Blob("a")->Set("value"), c.want));
    EXPECT_TRUE(Is(v->AbsorbPlugins({{"p", "n", "old.p"}}), c.want));
    EXPECT_TRUE(kc_.writes.empty());
    EXPECT_EQ(kc_.items[VaultService()], item);
  }
}

// Each sentinel shows one fixed text; the keyring's own error does not change it.
TEST_F(VaultTest, ProblemsAreSaidInTheProgramsOwnWords) {
  struct Case {
    const char* name;
    std::string item;
    bool failRead;
    const char* text;
  };
  std::string tooLarge = R"({"version":3,"blobs":{"a":")";
  tooLarge += std::string(maxVaultBytes + 1 - tooLarge.size() - 3, 'x') + "\"}}";
  const Case cases[] = {
      {"unreadable", "garbage", false, "settings: the keyring vault is unreadable"},
      {"keyring refuses", R"({"version":3,"blobs":{}})", true,
       "settings: the keyring vault is unreadable"},
      {"newer version", R"({"version":4,"blobs":{}})", false,
       "settings: the keyring vault version is not supported"},
      {"too large", tooLarge, false, "settings: the keyring vault is too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kc_.items.clear();
    kc_.failGet.clear();
    kc_.items[VaultService()] = c.item;
    if (c.failRead) kc_.failGet.insert(VaultService());
    EXPECT_EQ(vault()->Load().Text(), c.text);
  }
  kc_.items.clear();
  // An unreadable old item does not fail Load; it shows only through LegacyProblem.
  kc_.failGet = {"old.doubao"};
  auto v = vault();
  ASSERT_FALSE(v->Load());
  EXPECT_EQ(v->LegacyProblem().Text(), "settings: some legacy keyring items could not be read");
}

// The item already says migrated, so Load has no reason to rewrite it. Any growth is then refused
// by the cap, and the item stays as it was.
TEST_F(VaultTest, ExactlyTheLimitLoads) {
  std::string item = R"({"version":3,"migrated":true,"blobs":{"a":")";
  item += std::string(maxVaultBytes - item.size() - 3, 'x') + "\"}}";
  ASSERT_EQ(item.size(), maxVaultBytes);
  kc_.items[VaultService()] = item;
  auto v = vault();
  ASSERT_FALSE(v->Load());
  EXPECT_TRUE(Is(v->Blob("b")->Set("more"), ErrVaultTooLarge));
  EXPECT_EQ(kc_.items[VaultService()], item);
}

TEST_F(VaultTest, LegacyItemsAreAbsorbedThenDeleted) {
  kc_.items["old.provider"] = "sk-provider";
  kc_.items["old.doubao"] = "  ";  // blanks count as absent
  kc_.items["old.account"] = "session";
  auto v = vault();
  ASSERT_FALSE(v->Load());
  Result<CredentialSnapshot> creds = decodeCredentials(*v->Blob("credentials")->Get());
  ASSERT_TRUE(creds);
  EXPECT_EQ(creds->ModelKey("old.provider"), "sk-provider");
  EXPECT_EQ(creds->SpeechKey("doubao", "api_key"), "");
  EXPECT_EQ(*v->Blob("account")->Get(), "session");
  EXPECT_EQ(stored()["migrated"], true);
  EXPECT_EQ(kc_.writes.front(), VaultService());  // written before anything is deleted
  // Only absorbed items are deleted, provider before account; the blank doubao item is left alone.
  EXPECT_EQ(kc_.deletes, (std::vector<std::string>{"old.provider", "old.account"}));
  EXPECT_FALSE(v->LegacyProblem());
}

// The first vault cannot read doubao, so it writes and deletes nothing, and a later Set stores the
// document without the migrated key. The second vault plays the next start and completes the
// migration.
TEST_F(VaultTest, UnreadableLegacyItemKeepsEverythingAndRetriesNextStart) {
  kc_.items["old.provider"] = "sk-provider";
  kc_.failGet.insert("old.doubao");
  auto v = vault();
  ASSERT_FALSE(v->Load());
  EXPECT_TRUE(Is(v->LegacyProblem(), ErrVaultLegacy));
  EXPECT_TRUE(kc_.writes.empty());
  EXPECT_TRUE(kc_.deletes.empty());
  ASSERT_FALSE(v->Blob("x")->Set("1"));
  EXPECT_EQ(stored().count("migrated"), 0u);  // written as not migrated
  EXPECT_TRUE(kc_.deletes.empty());

  kc_.failGet.clear();  // next start: the item reads again
  auto next = vault();
  ASSERT_FALSE(next->Load());
  EXPECT_FALSE(next->LegacyProblem());
  EXPECT_EQ(stored()["migrated"], true);
  // old.account is in the list though no such item was stored: the flush attempts its deletion
  // anyway.
  EXPECT_EQ(kc_.deletes, (std::vector<std::string>{"old.provider", "old.account"}));
}

// Bytes that are not UTF-8 count as unreadable. The migration stops, and the old item keeps its
// exact bytes.
TEST_F(VaultTest, LegacyItemThatIsNotUTF8IsKeptNotChanged) {
  kc_.items["old.provider"] = "sk-\xff\xfeprovider";
  kc_.items["old.account"] = "session";
  auto v = vault();
  ASSERT_FALSE(v->Load());
  EXPECT_TRUE(Is(v->LegacyProblem(), ErrVaultLegacy));
  EXPECT_TRUE(kc_.writes.empty());
  EXPECT_TRUE(kc_.deletes.empty());
  EXPECT_EQ(kc_.items["old.provider"], "sk-\xff\xfeprovider");
}

// An existing plugin entry wins over its old item, yet both old items are deleted because the
// vault is already migrated. The unreadable reference and the one without a plugin id are skipped
// with no legacy problem.
TEST_F(VaultTest, AbsorbPlugins) {
  kc_.items[VaultService()] = R"({"version":3,"migrated":true,"blobs":{"plugin.a.k":"kept"}})";
  kc_.items["old.a.k"] = "older";
  kc_.items["old.b.k"] = "moved";
  kc_.failGet.insert("old.c.k");
  auto v = vault();
  ASSERT_FALSE(v->Load());
  ASSERT_FALSE(v->AbsorbPlugins(
      {{"a", "k", "old.a.k"}, {"b", "k", "old.b.k"}, {"c", "k", "old.c.k"}, {"", "k", "x"}}));
  EXPECT_EQ(*v->PluginBlob("a", "k")->Get(), "kept");
  EXPECT_EQ(*v->PluginBlob("b", "k")->Get(), "moved");
  EXPECT_TRUE(Is(v->PluginBlob("c", "k")->Get().error(), ErrKeyNotFound));
  EXPECT_FALSE(v->LegacyProblem());
  EXPECT_EQ(kc_.items.count("old.a.k"), 0u);
  EXPECT_EQ(kc_.items.count("old.b.k"), 0u);
}

// No failure text of the vault or the credential store carries a stored secret.
TEST_F(VaultTest, SecretsNeverAppearInErrors) {
  // Every error text collected below is searched for the marker SECRET.
  const std::string secret = "sk-SECRET-0123456789";
  kc_.items["old.provider"] = secret;
  kc_.failGet.insert("old.account");
  auto v = vault();
  std::vector<Error> errs = {v->Load(), v->LegacyProblem()};
  // From here every write of the vault item fails, so the Set and Save calls below return write
  // errors.
  kc_.failSet.insert(VaultService());
  errs.push_back(v->Blob("credentials")->Set(secret));
  auto store = NewCredentialStore(v->Blob("credentials"));
  store->Load();
  errs.push_back(store->Save({"svc", secret + "2", {{"a.b", secret}}}));
  errs.push_back(store->Save({"", secret, {}}));
  // The credentials entry now holds the bare secret, not a credentials document, and is read back
  // through the store after reloading.
  kc_.items[VaultService()] = R"({"version":3,"blobs":{"credentials":")" + secret + "\"}}";
  errs.push_back(v->Reload());
  store->Reload();
  errs.push_back(store->Load().Problem);
  errs.push_back(
      decodeCredentials(R"({"version":2,"model_keys":{"s":")" + secret + "\"},\"x\":1}").error());
  int failures = 0;
  for (const Error& e : errs) {
    if (!e) continue;
    ++failures;
    EXPECT_EQ(e.Text().find("SECRET"), std::string::npos) << e.Text();
  }
  // Requiring at least five failures keeps the check from passing on few errors.
  EXPECT_GE(failures, 5);
}

}  // namespace
}  // namespace qv::settings
