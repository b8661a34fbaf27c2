/*
 * Tests the credentials document codec and the credential store built on one keychain item. The
 * Decode table feeds each document to decodeCredentials. For each document that loads, it encodes
 * the snapshot and decodes it again, and every refusal must carry badCredentialsText.
 * EncodeAndSnapshot builds snapshots with With and checks the exact encoded text, the order of
 * Secrets and the read-only ModelStore views. The store tests drive NewCredentialStore over a
 * FakeKeychain, whose items, writes and per-name failures show what Load, Reload and Save did to
 * the stored item and when a write stays pending.
 */
#include "internal/settings/credentials.h"

#include <gtest/gtest.h>

#include "internal/settings/fake_keychain_test.h"

namespace qv::settings {
namespace {

// A service name used as a model-key name in the store tests; the expected documents below embed
// it verbatim.
const std::string svc = "com.quenlith.voice.provider.abc";

TEST(CredentialsDocumentTest, Decode) {
  // One document, whether it must decode, and if so the model keys and speech keys the snapshot
  // must report.
  struct Case {
    const char* name;
    std::string doc;
    bool ok;
    std::map<std::string, std::string> models;
    SpeechKeys speech;
  };
  // The legacy doubao_api_key member becomes speech key doubao.api_key. It replaces that id when
  // speech_keys came first, but with the order reversed the document is refused, and null adds no
  // key. Refusals cover a wrong, missing or fractional version, missing, extra or repeated
  // members, empty names or values, bytes that are not UTF-8, a lone surrogate escape, text after
  // the object, and a document over maxCredentialsBytes.
  const Case cases[] = {
      {"version 1 empty", R"({"version":1,"model_keys":{}})", true, {}, {}},
      {"version 2 full",
       R"({"version":2,"model_keys":{"s":"k"},"speech_keys":{"a.b":"v"}})",
       true,
       {{"s", "k"}},
       {{"a.b", "v"}}},
      {"legacy doubao alone",
       R"({"version":2,"model_keys":{},"doubao_api_key":"d1"})",
       true,
       {},
       {{"doubao.api_key", "d1"}}},
      {"legacy replaces earlier speech key",
       R"({"version":2,"model_keys":{},"speech_keys":{"doubao.api_key":"old"},"doubao_api_key":"new"})",
       true,
       {},
       {{"doubao.api_key", "new"}}},
      {"legacy null and empty",
       R"({"version":2,"model_keys":{},"doubao_api_key":null})",
       true,
       {},
       {}},
      {"speech id without point is read",
       R"({"version":2,"model_keys":{},"speech_keys":{"x":"v"}})",
       true,
       {},
       {{"x", "v"}}},
      {"legacy first then same id",
       R"({"version":2,"model_keys":{},"doubao_api_key":"a","speech_keys":{"doubao.api_key":"b"}})",
       false,
       {},
       {}},
      {"version 3", R"({"version":3,"model_keys":{}})", false, {}, {}},
      {"no version", R"({"model_keys":{}})", false, {}, {}},
      {"no model keys", R"({"version":2})", false, {}, {}},
      {"extra member", R"({"version":2,"model_keys":{},"extra":1})", false, {}, {}},
      {"repeated version", R"({"version":2,"version":2,"model_keys":{}})", false, {}, {}},
      {"empty key value", R"({"version":2,"model_keys":{"s":""}})", false, {}, {}},
      {"empty key name", R"({"version":2,"model_keys":{"":"k"}})", false, {}, {}},
      {"repeated key name", R"({"version":2,"model_keys":{"s":"a","s":"b"}})", false, {}, {}},
      {"trailing text", R"({"version":2,"model_keys":{}} x)", false, {}, {}},
      {"fractional version", R"({"version":2.0,"model_keys":{}})", false, {}, {}},
      {"key value not UTF-8",
       "{\"version\":2,\"model_keys\":{\"s\":\"sk-\xff\xfe\"}}",
       false,
       {},
       {}},
      {"key name not UTF-8", "{\"version\":2,\"model_keys\":{\"s\xc3\":\"k\"}}", false, {}, {}},
      {"speech key not UTF-8",
       "{\"version\":2,\"model_keys\":{},\"speech_keys\":{\"a.b\":\"\xed\xa0\x80\"}}",
       false,
       {},
       {}},
      {"lone surrogate escape", R"({"version":2,"model_keys":{"s":"k\ud800"}})", false, {}, {}},
      {"oversized",
       R"({"version":2,"model_keys":{"s":")" + std::string(maxCredentialsBytes, 'k') + "\"}}",
       false,
       {},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<CredentialSnapshot> got = decodeCredentials(c.doc);
    // ASSERT ends the whole test at the first case whose outcome differs, so error() and -> below
    // only run on the side the case expects.
    ASSERT_EQ(got.has_value(), c.ok);
    if (!c.ok) {
      // Every refusal, whatever its cause, shows this one text.
      EXPECT_EQ(got.error().Text(), badCredentialsText);
      continue;
    }
    EXPECT_EQ(got->modelKeys(), c.models);
    EXPECT_EQ(got->speech(), c.speech);
    // Whatever loads must save again, and read back the same.
    Result<std::string> again = encodeCredentials(*got);
    ASSERT_TRUE(again) << again.error().Text();
    // The re-encoded text must pass the same strict decoder; the encoded form carries only
    // version, model_keys and speech_keys, as the expected texts below show.
    Result<CredentialSnapshot> back = decodeCredentials(*again);
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->Equal(*got));
  }
}

TEST(CredentialsDocumentTest, EncodeAndSnapshot) {
  // b is added before a, yet the encoding lists a first, so model keys are written in name order.
  CredentialSnapshot s =
      EmptyCredentials().With("b", "k2", {{"x.y", "same"}}).With("a", "same", {});
  EXPECT_EQ(*encodeCredentials(s),
            R"({"version":2,"model_keys":{"a":"same","b":"k2"},"speech_keys":{"x.y":"same"}})");
  // Secrets lists each distinct value once, sorted: "same" is both model key a and speech key x.y
  // but appears once.
  EXPECT_EQ(s.Secrets(), (std::vector<std::string>{"k2", "same"}));
  EXPECT_TRUE(s.With("a", "", {{"x.y", ""}}).Equal(s));  // empty values change nothing
  // The two parts are joined with a point, so ("x", "y") reads id x.y.
  EXPECT_EQ(s.SpeechKey("x", "y"), "same");
  // An absent name answers ErrKeyNotFound through the KeyStore view, as an empty keychain item
  // would.
  EXPECT_TRUE(Is(s.ModelStore("missing")->Get().error(), ErrKeyNotFound));
  EXPECT_EQ(*s.ModelStore("b")->Get(), "k2");
  EXPECT_EQ(s.ModelStore("b")->Set("z").Text(), readOnlySnapshotText);
  EXPECT_EQ(encodeCredentials(s.With("", "k", {})).error().Text(), badCredentialsText);
  // A key of other bytes than UTF-8 text would be written changed.
  EXPECT_EQ(encodeCredentials(s.With("c", "sk-\xff", {})).error().Text(), badCredentialsText);
  // An empty name and value add no model key, so this refusal comes from the speech id alone.
  EXPECT_EQ(encodeCredentials(s.With("", "", {{"x.\xc3", "v"}})).error().Text(),
            badCredentialsText);
  // An id without a point is encoded as it stands, as the Decode table reads it.
  EXPECT_EQ(*encodeCredentials(EmptyCredentials().With("", "", {{"nopoint", "v"}})),
            R"({"version":2,"model_keys":{},"speech_keys":{"nopoint":"v"}})");
}

// Each test gets its own FakeKeychain; item() hands out the item named creds, so every store in a
// test shares it.
class CredentialStoreTest : public ::testing::Test {
 protected:
  testing::FakeKeychain kc_;
  std::shared_ptr<KeyStore> item() { return kc_.factory()("creds"); }
};

TEST_F(CredentialStoreTest, FirstLoadWithoutDocumentThenSave) {
  auto store = NewCredentialStore(item());
  CredentialLoad l = store->Load();
  // With no item stored, the first load is trusted and reports no problem, so saving is allowed.
  EXPECT_TRUE(l.Trusted);
  EXPECT_FALSE(l.Problem);
  ASSERT_FALSE(store->Save({}));  // nothing new, nothing pending: no write
  EXPECT_TRUE(kc_.writes.empty());
  // The first real save writes the whole document, with an empty speech_keys object.
  ASSERT_FALSE(store->Save({svc, "sk-1", {}}));
  EXPECT_EQ(kc_.items["creds"],
            R"({"version":2,"model_keys":{")" + svc + R"(":"sk-1"},"speech_keys":{}})");
  ASSERT_FALSE(store->Save({svc, "sk-1", {}}));  // same key: no write
  EXPECT_EQ(kc_.writes.size(), 1u);
  // A key without a service name is refused before any write.
  EXPECT_TRUE(Is(store->Save({"", "sk-2", {}}), ErrCredentialsNoService));
}

TEST_F(CredentialStoreTest, ADocumentThatLoadsCanBeSavedAgain) {
  // A speech key id without a point is no id this program makes, but a stored document may
  // hold one; it must not block every later save.
  kc_.items["creds"] = R"({"version":2,"model_keys":{},"speech_keys":{"x":"v"}})";
  auto store = NewCredentialStore(item());
  ASSERT_TRUE(store->Load().Trusted);
  // The save rewrites the document and keeps the stored id x as it was.
  ASSERT_FALSE(store->Save({svc, "sk-1", {}}));
  EXPECT_EQ(kc_.items["creds"],
            R"({"version":2,"model_keys":{")" + svc + R"(":"sk-1"},"speech_keys":{"x":"v"}})");
}

TEST_F(CredentialStoreTest, FailedWriteStaysPendingAndIsRetried) {
  auto store = NewCredentialStore(item());
  store->Load();
  // Every write of creds now fails in the fake, with the locked status.
  kc_.failSet.insert("creds");
  Error err = store->Save({svc, "sk-secret-value", {}});
  EXPECT_TRUE(Is(err, ErrCredentialsNotSaved)) << err.Text();
  // The refusal shows the program's own text; the KeyringError words of the fake do not show
  // through.
  EXPECT_EQ(err.Text().find("keyring store failed"), std::string::npos)
      << "the key store's own words";
  // The refused key stays pending, so the later Save with nothing new still writes it.
  EXPECT_TRUE(store->NeedsSave());
  kc_.failSet.clear();
  ASSERT_FALSE(store->Save({}));
  EXPECT_FALSE(store->NeedsSave());
  // The retried key is what Load now reports.
  EXPECT_EQ(store->Load().Snapshot.ModelKey(svc), "sk-secret-value");
}

TEST_F(CredentialStoreTest, UntrustedStoreRefusesWritesAndFailedReloadStillAllowsSave) {
  kc_.items["creds"] = R"({"version":9,"model_keys":{}})";
  auto store = NewCredentialStore(item());
  CredentialLoad l = store->Load();
  EXPECT_FALSE(l.Trusted);
  EXPECT_TRUE(Is(l.Problem, ErrCredentialsMalformed)) << l.Problem.Text();
  // An untrusted load blocks saves, so the document that could not be understood stays as it was
  // (checked next).
  EXPECT_TRUE(Is(store->Save({svc, "k", {}}), ErrCredentialsUntrusted));
  EXPECT_EQ(kc_.items["creds"], R"({"version":9,"model_keys":{}})");  // untouched

  kc_.items["creds"] = R"({"version":2,"model_keys":{"old":"k0"}})";
  // Once the item holds a version 2 document, Reload trusts the store again.
  EXPECT_TRUE(store->Reload().Trusted);
  kc_.failGet.insert("creds");
  // A failed read makes the store untrusted again, but unlike a malformed document it does not
  // block the save below.
  l = store->Reload();
  EXPECT_FALSE(l.Trusted);
  EXPECT_TRUE(Is(l.Problem, ErrCredentialsUnread)) << l.Problem.Text();
  EXPECT_NE(As<KeyringError>(l.Problem), nullptr) << "what the keyring said stays attached";
  ASSERT_FALSE(store->Save({svc, "k1", {}}));
  kc_.failGet.clear();
  // Both the key from the earlier trusted snapshot and the one saved while reads failed are read
  // back.
  CredentialSnapshot now = store->Reload().Snapshot;
  EXPECT_EQ(now.ModelKey("old"), "k0");
  EXPECT_EQ(now.ModelKey(svc), "k1");
}

TEST_F(CredentialStoreTest, ProblemsAreSaidInTheProgramsOwnWords) {
  kc_.items["creds"] = R"({"version":9,"model_keys":{}})";
  auto store = NewCredentialStore(item());
  // Each text equals the matching ErrCredentials sentinel in errors.h: Malformed here, then
  // Untrusted and Unread.
  EXPECT_EQ(store->Load().Problem.Text(), "密钥环凭据格式无效或版本不支持，原数据未修改");
  EXPECT_EQ(store->Save({svc, "k", {}}).Text(), "请先重新读取密钥环，不能覆盖尚未读取的凭据");
  kc_.failGet.insert("creds");
  EXPECT_EQ(store->Reload().Problem.Text(), "凭据读取失败，请在设置中重新读取密钥环");

  kc_.items.clear();
  kc_.failGet.clear();
  // A fresh store on an empty keychain is trusted, so the next two refusals come from Save itself:
  // NoService, then NotSaved.
  auto fresh = NewCredentialStore(item());
  ASSERT_TRUE(fresh->Load().Trusted);
  EXPECT_EQ(fresh->Save({"", "sk-1", {}}).Text(), "凭据未保存");
  kc_.failSet.insert("creds");
  EXPECT_EQ(fresh->Save({svc, "sk-1", {}}).Text(), "凭据未能保存到密钥环");
}

}  // namespace
}  // namespace qv::settings
