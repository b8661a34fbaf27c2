// The road of a first start without the on-device speech packs, on the test desktop
// (scripts/with-services.sh): the whole program runs in this process, with its real windows,
// sound device, keyring and accessibility, over a model folder that holds only the
// voice-activity pack, so the guide's download ends in the sentence that says this build has no
// on-device recogniser. The user saves a chat model in the guide's key form (the guide stays:
// nothing can be heard yet), follows the on-device block's link to the Voice tab of the main
// window, picks a cloud recogniser and types its key, and saves. The recogniser, a loopback
// server playing the OpenAI transcription service, then hears a dictation, whose words land in
// the focused field of another application. Pictures of each step are kept as artifacts. The
// program runs here rather than as its binary because the recogniser's address is a seam of
// `runWith`; the binary talks only to the services' own addresses.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cmd/quenlith-voice/run/run.h"
#include "cmd/quenlith-voice/testing/program_roads_testing.h"
#include "internal/appdata/paths.h"
#include "internal/core/state.h"
#include "internal/desktop/app/app.h"
#include "internal/desktop/settings/preferences_labels.h"
#include "internal/desktop/ui/platform.h"
#include "internal/dictation/native/desktop_harness.h"
#include "internal/dictation/native/shims.h"
#include "internal/i18n/messages.h"
#include "internal/settings/config.h"
#include "internal/settings/keystore.h"
#include "internal/settings/vault.h"
#include "internal/speech/local/decoder_testing.h"
#include "internal/testing/http_server.h"
#include "internal/testing/scoped_env.h"

namespace qv::cmd {
namespace {

namespace desktoptest = qv::dictation::native::desktoptest;
using qv::testing::HTTPReply;
using qv::testing::HTTPRequest;
using qv::testing::ShellQuote;
using std::chrono::milliseconds;
using std::chrono::seconds;

// What the loopback recogniser hears in every recording.
constexpr const char* heardText = "hello from the cloud";

// The cloud on 127.0.0.1: an OpenAI-style chat service (the probe of the guide's key form and
// its model list) and the OpenAI transcription service.
void playCloud(qv::testing::HTTPServer& srv) {
  srv.Handle("POST", "/v1/chat/completions", [](const HTTPRequest& req) {
    if (req.body.find("\"stream\":true") != std::string::npos) {
      return qv::testing::SSEReply(
          {R"({"id":"c1","object":"chat.completion.chunk","model":"test-model","choices":)"
           R"([{"index":0,"delta":{"content":"ok"},"finish_reason":"stop"}]})",
           "[DONE]"});
    }
    return qv::testing::JSONReply(
        R"({"id":"c1","object":"chat.completion","model":"test-model","choices":[{"index":0,)"
        R"("message":{"role":"assistant","content":"ok"},"finish_reason":"stop"}],)"
        R"("usage":{"prompt_tokens":1,"completion_tokens":1,"total_tokens":2}})");
  });
  srv.Reply("GET", "/v1/models", qv::testing::JSONReply(R"({"data":[{"id":"test-model"}]})"));
  srv.Reply("POST", "/v1/audio/transcriptions",
            qv::testing::JSONReply(std::string(R"({"text":")") + heardText + R"("})"));
}

// The requests to the transcription service so far.
std::vector<HTTPRequest> transcriptions(const qv::testing::HTTPServer& srv) {
  std::vector<HTTPRequest> out;
  for (const HTTPRequest& r : srv.Requests()) {
    if (r.path == "/v1/audio/transcriptions") out.push_back(r);
  }
  return out;
}

// Whether an element of this process named `name` (of `role`, when given) shows on screen.
bool shows(const std::string& name, const std::string& role = "") {
  std::string args = "find " + std::to_string(::getpid()) + " " + ShellQuote(name);
  if (!role.empty()) args += " " + ShellQuote(role);
  return roads::probe(args).has_value();
}

// Clicks the first showing element of this process named `name` (of `role`, when given).
bool click(const std::string& name, const std::string& role = "") {
  return roads::clickNamed(::getpid(), name, role);
}

// Types into the element with the keyboard focus.
bool typeText(const std::string& text) {
  return !qv::testing::RunChecked("xdotool type --delay 20 " + ShellQuote(text));
}

// Clicks the field named `name` (of `role`) until it holds the keyboard focus, then types
// `text` into it. The frame the accessibility bus gives can be a layout behind while the page
// still settles, and a click there lands beside the field. A loaded machine can take seconds to
// bring a click to the field and its focus to the bus, so each click is given that long.
bool typeInto(const std::string& name, const std::string& role, const std::string& text) {
  std::string args =
      "focused " + std::to_string(::getpid()) + " " + ShellQuote(name) + " " + ShellQuote(role);
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (click(name, role) &&
        eventually([&] { return roads::probe(args).has_value(); }, seconds(10))) {
      return typeText(text);
    }
  }
  return false;
}

// The configuration file as it is now (in the current home).
settings::Config savedConfig() {
  Result<std::string> path = appdata::Config();
  if (!path) return {};
  Result<settings::Config> cfg = settings::Load(*path);
  return cfg ? *cfg : settings::Config{};
}

TEST(ProgramGuideRoad, OfflineTheGuideLeadsToACloudRecogniserThatDictates) {
#ifndef QV_HAVE_TEXTFIELD_APP
  GTEST_SKIP() << "the text field application is not built (needs Qt Widgets)";
#else
  QV_NEED_ROADS();
  qv::testing::ServiceLock lock("desktop");
  qv::testing::TempDir home;
  Result<qv::testing::SpokenFiles> sentence = qv::testing::SpeakToWav(
      home.path(), "please write this sentence down for me", "sentence", {.padAfter = 0.5});
  ASSERT_TRUE(sentence) << sentence.error().Text();
  qv::testing::HTTPServer cloud;
  playCloud(cloud);

  // A build without the recogniser's, the guard's and the voice's packs: only the
  // voice-activity pack is listed, and nothing is downloaded from anywhere.
  const std::string models = home.Join("models");
  Result<speech::Config> root = speech::testing::MakeModelRoot(
      models, {{"vad", speech::testing::SileroFolder(), {"silero_vad.onnx"}}});
  ASSERT_TRUE(root) << root.error().Text();

  // The program in this process: its home, its microphone (the monitor of "mic16"), its
  // windows on the accessibility bus, the light appearance.
  qv::testing::ScopedEnv homeVar("HOME", home.path());
  qv::testing::ScopedEnv mic("PULSE_SOURCE", std::string(roads::micSink) + ".monitor");
  qv::testing::ScopedEnv a11y("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1");
  qv::testing::ScopedEnv noUpdates("VOICE_SKIP_UPDATE_CHECK", "1");
  qv::testing::ScopedEnv noCatalog("VOICE_MODEL_CATALOG_URL", "");
  qv::testing::ScopedEnv light("QV_DESKTOP_DARK", "0");
  // English, a chat model named but no service yet: the guide opens at the start.
  ASSERT_FALSE(writeTestConfig(home.Join("work"), [](settings::Config& c) {
    c.Language = "en";
    c.Model = "test-model";
  }));

  const i18n::Messages& m = i18n::En();
  const std::string speechKey = "sk-speech-loopback-0001";
  std::atomic<desktop::App*> app{nullptr};
  std::thread road;
  runSeams seams;
  seams.speechEndpoints = {{"openai", cloud.URL("/v1")}};
  seams.packaged = [] { return false; };
  seams.started = [&app](desktop::App& a) { app = &a; };
  seams.ready = [&](desktop::ui::Platform&) {
    road = std::thread([&] {
      auto steps = [&] {
        // 1. Offline: the guide's download ends in the sentence about this build, and the
        // on-device block offers the way to a cloud recogniser.
        ASSERT_TRUE(
            eventually([&] { return shows(std::string(m.Guide.ErrorNoPack)); }, seconds(60)))
            << "the guide never said that this build has no on-device recogniser";
        ASSERT_TRUE(shows(std::string(m.Guide.SpeechKeyLink)));
        roads::picture("guide-road-offline.png");

        // 2. A chat model through the guide's key form: the guide stays, since nothing can be
        // heard yet, and still offers the link.
        ASSERT_TRUE(click(std::string(m.Guide.HaveKey), "push button"));
        ASSERT_TRUE(
            eventually([&] { return shows(std::string(m.Guide.EndpointInput)); }, seconds(20)));
        ASSERT_TRUE(typeInto(std::string(m.Guide.EndpointInput), "text", cloud.URL("/v1")));
        ASSERT_TRUE(typeInto(std::string(m.Guide.APIKey), "text", "sk-chat-loopback-0001"));
        roads::picture("guide-road-key-form.png");
        ASSERT_TRUE(click(std::string(m.Guide.VerifyAction), "push button"));
        ASSERT_TRUE(eventually([&] { return !savedConfig().Endpoint.empty(); }, seconds(60)))
            << "the chat model was never saved";
        ASSERT_TRUE(
            eventually([&] { return shows(std::string(m.Guide.SpeechKeyLink)); }, seconds(20)))
            << "the guide no longer offers the link";
        roads::picture("guide-road-model-saved.png");

        // 3. The link opens the main window on the Voice tab: a cloud recogniser, its key, Save.
        ASSERT_TRUE(click(std::string(m.Guide.SpeechKeyLink), "push button"));
        const std::string source(m.Settings.VoiceASRSource);
        ASSERT_TRUE(eventually([&] { return shows(source, "combo box"); }, seconds(20)))
            << "the Voice tab did not open";
        const std::string openai = desktop::speechProviderLabel("openai", m);
        ASSERT_TRUE(click(source, "combo box"));
        ASSERT_TRUE(eventually([&] { return shows(openai, "list item"); }, seconds(10)));
        ASSERT_TRUE(click(openai, "list item"));
        const std::string keyField = openai + " · " + std::string(m.Settings.SpeechFieldAPIKey);
        ASSERT_TRUE(eventually([&] { return shows(keyField); }, seconds(10)))
            << "no key field for the cloud recogniser";
        ASSERT_TRUE(typeInto(keyField, "text", speechKey));
        roads::picture("guide-road-voice-tab.png");
        ASSERT_TRUE(click(std::string(m.Settings.WindowSave), "push button"));

        // 4. The runtime rebuilt over the cloud recogniser: dictation is ready, which ends the
        // guide (the panel shows it only while nothing can be heard).
        ASSERT_TRUE(
            eventually([&] { return app.load()->state->Snapshot().DictationReady; }, seconds(60)))
            << "dictation never became ready over the cloud recogniser";
        EXPECT_EQ(savedConfig().ASRProvider, "openai");
        roads::picture("guide-road-ready.png");

        // 5. A dictation into another application.
        std::shared_ptr<dictation::native::Shims> shims = dictation::native::NewSystemShims();
        Result<std::unique_ptr<desktoptest::TextFieldApp> > field =
            desktoptest::TextFieldApp::Start(*shims, {"--a11y"});
        ASSERT_TRUE(field) << field.error().Text();
        ASSERT_EQ((*field)->Ask("focus"), "ok");
        ASSERT_FALSE(roads::pressKeys("ctrl+alt+d"));
        std::this_thread::sleep_for(milliseconds(1500));  // the microphone opens
        Result<std::unique_ptr<qv::testing::ChildProcess> > player =
            roads::playIntoMicrophone(sentence->wav);
        ASSERT_TRUE(player) << player.error().Text();
        (void)(*player)->Stop(seconds(30));
        ASSERT_FALSE(roads::pressKeys("ctrl+alt+d"));
        std::string text;
        EXPECT_TRUE(eventually(
            [&] {
              text = roads::fieldText((*field)->Pid()).value_or("");
              return text.find(heardText) != std::string::npos;
            },
            seconds(60)))
            << "the cloud recogniser's words never reached the field; it holds \"" << text << "\"";
        roads::picture("guide-road-dictated.png");
      };
      steps();
      // The way the system asks a program to quit, which runs its whole quit sequence, as the
      // tray's Quit does.
      ::kill(::getpid(), SIGTERM);
    });
  };
  Error err = runWith({"--models", models}, programPath(), seams);
  if (road.joinable()) road.join();
  EXPECT_FALSE(err) << err.Text();
  // The keys it saved leave the session's keyring with the test.
  (void)settings::NewSecretServiceKeychain(settings::VaultService())->Delete();

  // Every recording reached the loopback recogniser with the key typed on the Voice tab.
  std::vector<HTTPRequest> heard = transcriptions(cloud);
  ASSERT_FALSE(heard.empty()) << "the cloud recogniser was never asked";
  for (const HTTPRequest& r : heard) {
    EXPECT_EQ(r.Header("Authorization"), "Bearer " + speechKey);
  }
#endif
}

}  // namespace
}  // namespace qv::cmd
