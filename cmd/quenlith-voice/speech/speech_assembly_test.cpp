#include "cmd/quenlith-voice/speech/speech_assembly.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "cmd/quenlith-voice/startup/startup_audio.h"
#include "cmd/quenlith-voice/testing/speech_keys_testing.h"
#include "internal/appdata/paths.h"
#include "internal/audio/device_testing.h"
#include "internal/base/atomic_file.h"
#include "internal/base/clock.h"
#include "internal/speech/local/decoder_testing.h"
#include "internal/testing/http_server.h"
#include "internal/testing/temp_dir.h"

namespace qv::cmd {
namespace {

using modelpack::StateInstalled;
using modelpack::StateMissing;
using modelpack::StateOutdated;

// Built once on first call and shared by every test, so the English messages used to render
// notices, missing fields and names are not rebuilt for each case.
const i18n::Messages& en() {
  static const i18n::Messages m = i18n::NewCurrent("en").Get();
  return m;
}

// Wraps a vendor.field to value map into a credential load. `trusted` lets a case model keys that
// are present but must not be used: the untrusted row has all three fields, yet nothing is ready
// and nothing is listed as missing.
settings::CredentialLoad credentials(std::map<std::string, std::string> byVendorField,
                                     bool trusted = true) {
  settings::CredentialLoad load;
  load.Snapshot = settings::CredentialSnapshot({}, speechKeysOf(byVendorField));
  load.Trusted = trusted;
  return load;
}

TEST(SpeechPlan, InputsFromPacksAccountAndCredentials) {
  const std::map<std::string, modelpack::State> none = {{"asr", StateMissing},
                                                        {"tts", StateOutdated}};
  const std::map<std::string, modelpack::State> all = {{"asr", StateInstalled},
                                                       {"tts", StateInstalled}};
  // The rows below are aggregate-initialised by position, so the order of these fields fixes the
  // order of the values in every row, with expectations after inputs.
  struct Case {
    const char* name;
    std::string asr, tts;
    std::map<std::string, modelpack::State> packs;
    bool localUsable, signedIn;
    settings::CredentialLoad keys;
    // expectations
    std::string asrUsed, ttsUsed;
    bool asrStandIn, ttsStandIn, asrReady, ttsReady, asrSignIn, recognition;
    std::vector<std::string> asrMissing;
    std::string asrName;
  };
  const std::vector<Case> cases = {
      {"signed in, no packs: the maker's service stands in",
       "local",
       "",
       none,
       true,
       true,
       {},
       "quenlith",
       "quenlith",
       true,
       true,
       true,
       true,
       false,
       true,
       {},
       "Quenlith"},
      {"signed in with the packs: on-device",
       "local",
       "local",
       all,
       true,
       true,
       {},
       "local",
       "local",
       false,
       false,
       false,
       false,
       false,
       true,
       {},
       "local"},
      {"model root unusable: no stand-in even when signed in",
       "",
       "",
       all,
       false,
       true,
       {},
       "",
       "",
       false,
       false,
       false,
       false,
       false,
       false,
       {},
       ""},
      {"not signed in, quenlith chosen",
       "quenlith",
       "quenlith",
       none,
       true,
       false,
       {},
       "quenlith",
       "quenlith",
       false,
       false,
       false,
       false,
       true,
       false,
       {},
       "Quenlith"},
      {"xfyun keys stored but the load is untrusted",
       "xfyun",
       "local",
       all,
       true,
       false,
       credentials({{"xfyun.app_id", "a"}, {"xfyun.api_key", "k"}, {"xfyun.api_secret", "s"}},
                   false),
       "xfyun",
       "local",
       false,
       false,
       false,
       false,
       false,
       false,
       {},
       "iFlytek"},
      {"xfyun missing two fields",
       "xfyun",
       "local",
       all,
       true,
       false,
       credentials({{"xfyun.api_key", "k"}}),
       "xfyun",
       "local",
       false,
       false,
       false,
       false,
       false,
       false,
       {"App ID", "API Secret"},
       "iFlytek"},
      {"xfyun complete",
       "xfyun",
       "local",
       all,
       true,
       false,
       credentials({{"xfyun.app_id", "a"}, {"xfyun.api_key", "k"}, {"xfyun.api_secret", "s"}}),
       "xfyun",
       "local",
       false,
       false,
       true,
       false,
       false,
       true,
       {},
       "iFlytek"},
      {"unknown provider shows as itself, no missing fields",
       "parrot",
       "local",
       all,
       true,
       false,
       credentials({}),
       "parrot",
       "local",
       false,
       false,
       true,
       false,
       false,
       true,
       {},
       "parrot"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    settings::Config saved;
    saved.ASRProvider = c.asr;
    saved.TTSProvider = c.tts;
    speechPlanInputs in = speechPlanFor(saved, c.packs, c.localUsable, c.signedIn, c.keys);
    EXPECT_EQ(in.cfg.ASRProvider, c.asrUsed);
    EXPECT_EQ(in.cfg.TTSProvider, c.ttsUsed);
    EXPECT_EQ(saved.ASRProvider, c.asr);  // the saved configuration keeps its providers
    EXPECT_EQ(in.avail.asrStandIn, c.asrStandIn);
    EXPECT_EQ(in.avail.ttsStandIn, c.ttsStandIn);
    EXPECT_EQ(in.avail.asrReady, c.asrReady);
    EXPECT_EQ(in.avail.ttsReady, c.ttsReady);
    EXPECT_EQ(in.avail.asrNeedsSignIn, c.asrSignIn);
    EXPECT_EQ(in.plan.recognitionReady, c.recognition);
    // Missing fields are compared as rendered English labels, so a row lists display names such as
    // "App ID" rather than credential keys.
    EXPECT_EQ(i18n::In(in.avail.asrMissing, en()), c.asrMissing);
    EXPECT_EQ(in.avail.asrName.In(en()), c.asrName);
  }
}

// A session over the stand-in models and a simulated duplex device.
class SpeechAssembly : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<speech::Config> cfg = speech::testing::StandInConfig();
    ASSERT_TRUE(cfg) << cfg.error().Text();
    in.root = cfg->ModelRoot;
    in.manifest = cfg->ManifestPath;
    in.messages = i18n::NewCurrent("en");
    device = startupAudioDevice(std::make_unique<audio::devicetest::fakeBackend>());
    in.device = device.get();
  }
  // The speech only borrows the device, so the fixture owns it and closes it after each test; a
  // close error is ignored.
  void TearDown() override {
    if (device) (void)device->Close();
  }
  // Starts with everything on-device and ready; a case switches to a cloud recogniser by clearing
  // `useLocalASR` and setting `cloudASR`.
  static voicePlan onDevice() {
    voicePlan p;
    p.useLocalASR = p.useLocalTTS = p.recognitionReady = p.readAloudReady = true;
    return p;
  }
  speechInputs in;
  std::unique_ptr<audio::duplexDevice> device;
};

// With an on-device voice no router is filled in, since the header sets `router` only for a cloud
// voice. Start, EndSession and Close must each return no error.
TEST_F(SpeechAssembly, OnDeviceSessionStartsAndCloses) {
  settings::Config cfg;
  auto [parts, err] = buildSpeech(in, cfg, onDevice(), {}, nullptr);
  ASSERT_FALSE(err) << err.Text();
  ASSERT_NE(parts.session, nullptr);
  EXPECT_NE(parts.voice, nullptr);
  EXPECT_EQ(parts.router, nullptr);
  EXPECT_TRUE(parts.notices.empty());
  EXPECT_FALSE(parts.session->Start(Background(), 1));
  EXPECT_FALSE(parts.session->EndSession());
  EXPECT_FALSE(parts.session->Close());
}

// Every case must fail, leave no session, and return exactly the listed notices, even though the
// build stopped part way.
TEST_F(SpeechAssembly, FailuresAndTheirNotices) {
  const i18n::Messages& m = en();
  struct Case {
    const char* name;
    bool noDevice = false;
    bool brokenRoot = false;
    std::string asr = "";
    std::string tts = "local";
    bool cloudASR = false;
    std::vector<std::string> notices;
    const char* err;  // nullptr: built
  };
  const std::vector<Case> cases = {
      {"no audio device",
       true,
       false,
       "",
       "local",
       false,
       {std::string(m.Notice.AudioDeviceFailed)},
       errAudioDeviceUnavailableText},
      {"the local voice cannot load; a recogniser that cannot load fails the build",
       false,
       true,
       "",
       "local",
       false,
       {std::string(m.Notice.LocalModelFailed)},
       ""},
      {"cloud recogniser without its key closes the detector and fails",
       false,
       false,
       "doubao",
       "local",
       true,
       {},
       "speech: doubao is missing api_key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    speechInputs use = in;
    if (c.noDevice) use.device = nullptr;
    if (c.brokenRoot) use.root = in.root + "/nowhere";
    settings::Config cfg;
    cfg.ASRProvider = c.asr;
    cfg.TTSProvider = c.tts;
    voicePlan plan = onDevice();
    // A named recogniser moves the plan off the on-device recogniser; only the third case also
    // asks for the cloud one.
    if (!c.asr.empty()) {
      plan.useLocalASR = false;
      plan.cloudASR = c.cloudASR;
    }
    auto [parts, err] = buildSpeech(use, cfg, plan, {}, nullptr);
    ASSERT_TRUE(err);
    // An empty expected text matches any error, because `find("")` returns 0. The broken-root case
    // therefore checks only that the build failed and which notice it left.
    EXPECT_NE(err.Text().find(c.err), std::string::npos) << err.Text();
    EXPECT_EQ(parts.session, nullptr);
    EXPECT_EQ(i18n::In(parts.notices, m), c.notices);
  }
}

// The cloud recogniser is answered by a local server whose transcription endpoint replies with a
// fixed JSON text. Pointing the provider's base URL at it keeps the test off the network.
TEST_F(SpeechAssembly, CloudRecognitionOverTheDetector) {
  qv::testing::HTTPServer srv;
  srv.Reply("POST", "/v1/audio/transcriptions", qv::testing::JSONReply(R"({"text":"hi"})"));
  in.endpoints.base["openai"] = srv.URL("/v1");
  settings::Config cfg;
  cfg.ASRProvider = "openai";
  cfg.TTSProvider = "local";
  voicePlan plan = onDevice();
  plan.useLocalASR = false;
  plan.cloudASR = true;
  settings::SpeechKeys keys{{settings::SpeechKeyID("openai", "api_key"), "sk-test"}};
  // A sentence the cloud could not transcribe is kept on this computer, as its notice says: the
  // decoder takes the data folder's conversation folder at once, sweeping out a week-old
  // recording there.
  qv::testing::TempDir home;
  const char* oldHome = std::getenv("HOME");
  const std::string savedHome = oldHome != nullptr ? oldHome : "";
  ::setenv("HOME", home.path().c_str(), 1);
  Result<std::string> kept = appdata::ConversationAudio();
  ASSERT_TRUE(kept) << kept.error().Text();
  // The conversation folder is created before the build so a stale recording can be planted in it.
  ASSERT_FALSE(EnsureDir(*kept));
  // 200 hours is more than a week (168 hours), so this recording counts as week-old when the
  // decoder sweeps the folder.
  const std::string stale = *kept + "/lost-" +
                            std::to_string(UnixNano(RealClock().Now() - std::chrono::hours(200))) +
                            ".wav";
  ASSERT_FALSE(WriteFileAtomic(stale, "RIFF"));
  auto [parts, err] = buildSpeech(in, cfg, plan, settings::CredentialSnapshot({}, keys), nullptr);
  ::setenv("HOME", savedHome.c_str(), 1);
  ASSERT_FALSE(err) << err.Text();
  ASSERT_NE(parts.session, nullptr);
  // The stale recording being gone shows that the decoder took the conversation folder during the
  // build and swept it.
  EXPECT_FALSE(std::filesystem::exists(stale)) << "the lost audio has no folder";
  // The route is checked only when the session is also an ASR router; when it is, recognition must
  // be routed online.
  auto* router = dynamic_cast<speech::ASRRouter*>(parts.session.get());
  if (router != nullptr) {
    EXPECT_EQ(router->ASRRoute(), speech::ASRRoute::ASRRouteOnline);
  }
  EXPECT_FALSE(parts.session->Close());
}

}  // namespace
}  // namespace qv::cmd
