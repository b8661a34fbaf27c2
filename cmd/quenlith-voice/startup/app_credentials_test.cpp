/*
 * Tests the credential helpers with English messages and a key store that counts reads and can
 * refuse writes. It checks that a draft carries typed keys as they were entered, while the write
 * trims them and leaves out blank ones. It also checks the draft's refusals, that a replaced
 * secret is still redacted, and the voice-key status line for each provider case. The last test
 * shows that reload refusals come in a fixed order and never read the keychain, and that a reload
 * with nothing to refuse reads back what was saved.
 */
#include "cmd/quenlith-voice/startup/app_credentials.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "cmd/quenlith-voice/startup/startup_secrets.h"
#include "cmd/quenlith-voice/testing/speech_keys_testing.h"
#include "internal/security/egress.h"
#include "internal/settings/keystore.h"

namespace qv::cmd {
namespace {

const i18n::Messages& en() {
  // Built once, so the returned reference stays valid for every test.
  static const i18n::Messages m = i18n::NewCurrent("en").Get();
  return m;
}

const std::string endpoint = "https://models.example/v1";

// A key store whose reads are counted and whose writes can be made to fail.
class countingStore final : public settings::KeyStore {
 public:
  Error Delete() override { return inner->Delete(); }
  Result<std::string> Get() override {
    // Counting reads lets the reload test prove that its refusals never touch the keychain.
    ++reads;
    return inner->Get();
  }
  Error Set(const std::string& value) override {
    // The failure comes before `inner` is touched, leaving the credential store with a save still
    // to do.
    if (failWrites) return qv::New("keychain: write refused");
    return inner->Set(value);
  }
  std::unique_ptr<settings::KeyStore> inner = settings::NewMemoryKeyStore();
  std::atomic<int> reads{0};
  bool failWrites = false;
};

TEST(Credentials, DraftAndWriteOfWhatWasTyped) {
  const std::string service = *keyService(endpoint);
  // The trusted base carries a problem, to show that a draft with nothing typed keeps it.
  settings::CredentialLoad trusted{
      settings::CredentialSnapshot({{service, "old-model-key"}},
                                   speechKeysOf({{"openai.api_key", "sk-old"}})),
      true, qv::New("saved earlier, pending")};
  settings::CredentialLoad untrusted = trusted;
  untrusted.Trusted = false;

  // Nothing typed: the base as it is, its problem included.
  Result<settings::CredentialLoad> same = credentialDraft(en(), trusted, endpoint, "  ", {});
  ASSERT_TRUE(same);
  EXPECT_TRUE(same->Snapshot.Equal(trusted.Snapshot));
  EXPECT_TRUE(Is(same->Problem, trusted.Problem));
  // A speech key of blanks is carried as typed but not written; an empty one changes nothing.
  const settings::SpeechKeys typed =
      speechKeysOf({{"openai.api_key", "   "}, {"doubao.api_key", ""}, {"xfyun.app_id", " a1 "}});
  Result<settings::CredentialLoad> next =
      credentialDraft(en(), trusted, endpoint, " new-model-key ", typed);
  ASSERT_TRUE(next) << next.error().Text();
  EXPECT_TRUE(next->Trusted);
  EXPECT_FALSE(next->Problem);
  EXPECT_EQ(next->Snapshot.ModelKey(service), "new-model-key");
  // The draft keeps the blank value untrimmed, while the write drops it.
  EXPECT_EQ(next->Snapshot.SpeechKey("openai", "api_key"), "   ");
  EXPECT_EQ(next->Snapshot.SpeechKey("xfyun", "app_id"), " a1 ");
  Result<settings::CredentialWrite> w = credentialWrite(endpoint, " new-model-key ", typed);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->Service, service);
  EXPECT_EQ(w->ModelKey, "new-model-key");
  // Only the padded entry reaches the write, trimmed to "a1".
  EXPECT_EQ(w->Speech, speechKeysOf({{"xfyun.app_id", "a1"}}));

  struct Refusal {
    const char* name;
    settings::CredentialLoad base;
    std::string endpoint, modelKey;
    settings::SpeechKeys speech;
    std::string err;
  };
  const std::vector<Refusal> refusals = {
      {"typed over an unread keychain",
       untrusted,
       endpoint,
       "k",
       {},
       std::string(en().Settings.WindowKeysNeedReload)},
      {"an endpoint with a query", trusted, endpoint + "?x=1", "", {}, errEndpointShapeText},
      {"a model key without an endpoint", trusted, "", "k", {}, errEndpointShapeText},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    Result<settings::CredentialLoad> got =
        credentialDraft(en(), r.base, r.endpoint, r.modelKey, r.speech);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), r.err);
  }
  // Speech keys need no model endpoint.
  Result<settings::CredentialLoad> speechOnly =
      credentialDraft(en(), trusted, "", "", speechKeysOf({{"doubao.api_key", "dk"}}));
  ASSERT_TRUE(speechOnly) << speechOnly.error().Text();
  EXPECT_EQ(speechOnly->Snapshot.SpeechKey("doubao", "api_key"), "dk");
  Result<settings::CredentialWrite> speechWrite =
      credentialWrite("", "", speechKeysOf({{"doubao.api_key", "dk"}}));
  ASSERT_TRUE(speechWrite);
  EXPECT_EQ(speechWrite->Service, "");
}

TEST(Credentials, AReplacedKeyStaysRedacted) {
  credentialSecrets known;
  known.add(
      settings::CredentialSnapshot({}, speechKeysOf({{"openai.api_key", "sk-old-secret-1"}})));
  const settings::CredentialSnapshot now({}, speechKeysOf({{"openai.api_key", "sk-new-secret-2"}}));
  known.add(now);
  // "sk-new…" sorts before "sk-old…" because 'n' comes before 'o'.
  EXPECT_EQ(known.list(), (std::vector<std::string>{"sk-new-secret-2", "sk-old-secret-1"}));
  // The current snapshot holds only the new key, yet the old one is still redacted through the
  // known list.
  std::shared_ptr<security::Egress> e = credentialEgress(known.list(), now, {});
  for (const char* key : {"sk-old-secret-1", "sk-new-secret-2"}) {
    SCOPED_TRACE(key);
    security::Redacted r = e->Redact(std::string("the key is ") + key);
    EXPECT_TRUE(r.changed);
    EXPECT_EQ(r.text.find(key), std::string::npos);
  }
}

TEST(Credentials, VoiceKeyStatus) {
  const i18n::Messages& m = en();
  struct Case {
    const char* name;
    std::string provider;
    bool readAloudOff;
    settings::CredentialLoad keys;
    std::string want;
  };
  // `none` is trusted with no keys, while `broken` is untrusted and carries
  // `ErrCredentialsUnread`.
  const settings::CredentialLoad none{settings::CredentialSnapshot(), true, nullptr};
  const settings::CredentialLoad broken{settings::CredentialSnapshot(), false,
                                        Error(settings::ErrCredentialsUnread)};
  // The vendor's two fields are given only one key here, which is enough to report a missing key.
  const settings::CredentialLoad minimaxHalf{
      settings::CredentialSnapshot({}, speechKeysOf({{"minimax.api_key", "k"}})), true, nullptr};
  const settings::CredentialLoad qwenKey{
      settings::CredentialSnapshot({}, speechKeysOf({{"dashscope.api_key", "k"}})), true, nullptr};
  const std::vector<Case> cases = {
      {"on-device voice", "local", false, none, ""},
      {"no provider", "", false, none, ""},
      {"read aloud off", "openai", true, none, ""},
      {"unknown provider", "parrot", false, none, ""},
      {"account voice needs no key", "quenlith", false, none, ""},
      {"key missing", "openai", false, none, std::string(m.Settings.WindowVoiceKeyMissing)},
      {"one of two fields missing", "minimax", false, minimaxHalf,
       std::string(m.Settings.WindowVoiceKeyMissing)},
      {"qwen uses the dashscope key", "qwen", false, qwenKey, ""},
      {"the load's problem explains it, in its fixed words", "openai", false, broken,
       "凭据读取失败，请在设置中重新读取密钥环"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    settings::Config cfg;
    cfg.TTSProvider = c.provider;
    cfg.ReadAloudOff = c.readAloudOff;
    EXPECT_EQ(voiceKeyStatus(m, cfg, c.keys), c.want);
  }
}

TEST(Credentials, KeychainReloadRefusalsComeFirstAndInOrder) {
  const i18n::Messages& m = en();
  auto keys = std::make_shared<countingStore>();
  auto store = std::make_shared<settings::CredentialStore>(keys);
  std::unique_ptr<appCredentials> app = startupCredentials(store);
  // An empty in-memory key store still loads as trusted.
  ASSERT_TRUE(app->load().Trusted);
  settings::Config cfg;
  cfg.Endpoint = endpoint;

  core::Snapshot busy;
  busy.SessionOpen = true;
  busy.RunningTasks = 2;
  // `busy` sets all three conditions, and each later case removes the top one, so every reason is
  // shown to outrank the ones after it.
  busy.Pending = core::Confirmation{};
  struct Case {
    const char* name;
    core::Snapshot snap;
    std::string want;
  };
  core::Snapshot tasksAndPending = busy;
  tasksAndPending.SessionOpen = false;
  core::Snapshot pendingOnly = tasksAndPending;
  pendingOnly.RunningTasks = 0;
  const std::vector<Case> cases = {
      {"voice session open", busy, std::string(m.Settings.WindowReloadSession)},
      {"tasks running", tasksAndPending, std::string(m.Settings.WindowReloadTasks)},
      {"confirmation pending", pendingOnly, std::string(m.Settings.WindowReloadConfirm)},
  };
  // Reads are sampled before the refusals and compared afterwards.
  const int readsBefore = keys->reads.load();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [load, err] =
        reloadCredentialCandidate(m, *store, app->load(), cfg, [&c] { return c.snap; });
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), c.want);
  }
  EXPECT_EQ(keys->reads.load(), readsBefore) << "the keychain was touched";

  // A save that failed to reach the keychain comes before everything else.
  keys->failWrites = true;
  settings::CredentialWrite w;
  w.Speech = speechKeysOf({{"openai.api_key", "sk-1"}});
  // The refused write leaves a save pending, and that reason outranks even a fully busy state.
  EXPECT_TRUE(store->Save(w));
  ASSERT_TRUE(store->NeedsSave());
  EXPECT_EQ(credentialReloadReason(m, *store, busy), m.Settings.WindowReloadPending);
  keys->failWrites = false;
  // A successful save clears the pending state, so the later reloads are not refused.
  ASSERT_FALSE(store->Save(settings::CredentialWrite{}));

  // A configured endpoint that cannot name a key is refused; otherwise the keychain is read.
  settings::Config bad = cfg;
  // This scheme cannot give a key-service name, so the reload asks for configuration instead.
  bad.Endpoint = "ftp://models.example";
  auto [unchanged, needsConfig] =
      reloadCredentialCandidate(m, *store, app->load(), bad, [] { return core::Snapshot{}; });
  ASSERT_TRUE(needsConfig);
  EXPECT_EQ(needsConfig.Text(), m.Settings.WindowReloadNeedsConfig);
  auto [reloaded, ok] =
      reloadCredentialCandidate(m, *store, app->load(), cfg, [] { return core::Snapshot{}; });
  EXPECT_FALSE(ok) << ok.Text();
  EXPECT_TRUE(reloaded.Trusted);
  // The "sk-1" of the refused write reached the keychain with the later successful save, and the
  // reload reads it back.
  EXPECT_EQ(reloaded.Snapshot.SpeechKey("openai", "api_key"), "sk-1");
  EXPECT_GT(keys->reads.load(), readsBefore);
}

}  // namespace
}  // namespace qv::cmd
