/*
 * Tests the App's action dispatch, runner life cycle, voice busy rules, injected hooks,
 * translation retry, localized messages and the release line. Each test uses a FakeRunner that
 * records call names and a core state. The fixture gives every test a fresh English App, whose
 * meter points at the fixture's meter. Table-driven tests reset the runner's recorded calls and
 * scripted errors before each `perform`, then compare the error text, the ordered call names and
 * whether the meter was zeroed. Several tests build a bare App with no runner to reach the paths
 * where no runtime is configured.
 */
#include "internal/desktop/app/app.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "internal/core/errors.h"
#include "internal/desktop/app/english_app_test.h"
#include "internal/desktop/app/fake_runner_test.h"

namespace qv::desktop {
namespace {

using core::VoiceAction;

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state = core::NewState();
    runner = std::make_shared<FakeRunner>();
    app = EnglishApp(runner, state.get());
    // The App writes to the fixture's meter, so a case can set it to 0.5 and then see whether
    // perform zeroed it.
    app->meter = &meter;
  }
  // Only the kind is set; every other field keeps its default, so of(setMute) is an unmute since
  // `muted` stays false.
  action of(actionKind k) {
    action a;
    a.kind = k;
    return a;
  }

  std::unique_ptr<core::State> state;
  std::shared_ptr<FakeRunner> runner;
  std::unique_ptr<App> app;
  core::Meter meter;
};

TEST_F(AppTest, PerformCarriesOutEachKind) {
  struct Case {
    const char* name;
    action a;
    // Scripted failures keyed by the exact call name the fake records, e.g. "EndSession"; `calls`
    // lists the names expected, in order.
    std::map<std::string, Error> errors;
    std::vector<std::string> calls;
    std::string err;  // expected error text
    bool meterZeroed;
  };
  action click = of(actionKind::confirmClick);
  click.click = ClickRequest{7, 3, "d", "OK"};
  action mute = of(actionKind::setMute);
  mute.muted = true;
  action unmute = of(actionKind::setMute);
  action voice = of(actionKind::controlVoice);
  // The fake records this command as "ApplyVoice 4@4": the action's integer value, then the
  // expected revision 4.
  voice.voice = core::VoiceCommand{VoiceAction::VoiceToggleMute, 4};
  Error boom = qv::New("boom");
  // Kinds 0 and 11 lie outside the handled kinds and must both answer "unknown desktop action"
  // without touching the runner.
  const Case cases[] = {
      {"end session", of(actionKind::endSession), {}, {"EndSession"}, "", true},
      {"end session zeroes the meter even on failure",
       of(actionKind::endSession),
       {{"EndSession", boom}},
       {"EndSession"},
       "boom",
       true},
      {"stop playback", of(actionKind::stopPlayback), {}, {"StopSpeech"}, "", false},
      {"cancel stops the background task first; its failure does not stop the cancel",
       of(actionKind::cancelTask),
       {{"StopTask", boom}},
       {"StopTask", "CancelTask"},
       "",
       false},
      {"cancel answers the cancel's error",
       of(actionKind::cancelTask),
       {{"CancelTask", boom}},
       {"StopTask", "CancelTask"},
       "boom",
       false},
      {"confirm click", click, {}, {"ConfirmClick"}, "", false},
      {"clear thread", of(actionKind::clearThread), {}, {"ClearThread"}, "", false},
      {"mute zeroes the meter", mute, {}, {"SetMuted"}, "", true},
      {"a failed mute leaves the meter", mute, {{"SetMuted", boom}}, {"SetMuted"}, "boom", false},
      {"unmute leaves the meter", unmute, {}, {"SetMuted"}, "", false},
      {"start dictation", of(actionKind::startDictation), {}, {"StartDictation"}, "", false},
      {"end dictation", of(actionKind::endDictation), {}, {"EndDictation"}, "", false},
      {"voice command", voice, {}, {"ApplyVoice 4@4"}, "", false},
      {"kind 0", of(static_cast<actionKind>(0)), {}, {}, "unknown desktop action", false},
      {"kind 11", of(static_cast<actionKind>(11)), {}, {}, "unknown desktop action", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // Reset under the runner's own mutex, the one `call` takes when it records, so each case
      // sees only its own calls and errors.
      std::lock_guard<std::mutex> lock(runner->mu);
      runner->calls.clear();
      runner->errors = c.errors;
    }
    // A nonzero reading before each case means a zero afterwards can only come from perform.
    meter.Set(0.5f);
    Error err = app->perform(c.a);
    EXPECT_EQ(err ? err.Text() : "", c.err);
    EXPECT_EQ(runner->Calls(), c.calls);
    EXPECT_EQ(meter.Get() == 0, c.meterZeroed);
  }

  // A voice command that leaves the microphone muted zeroes the meter.
  state->SetMuted(true);
  // The state is now muted, so the same voice command that left the meter at 0.5 in the table now
  // zeroes it.
  meter.Set(0.5f);
  EXPECT_FALSE(app->perform(voice));
  EXPECT_EQ(meter.Get(), 0);
}

TEST_F(AppTest, WithoutARunnerNothingIsPerformed) {
  // With no runner every kind, known (1, 2, 10) or unknown (0, 11), gets the same not-configured
  // text, so the runner check comes before the kind check.
  std::unique_ptr<App> bare = New(nullptr, state.get());
  for (int kind : {0, 1, 2, 10, 11}) {
    Error err = bare->perform(of(static_cast<actionKind>(kind)));
    EXPECT_EQ(err.Text(), "desktop runner is not configured") << kind;
  }
  EXPECT_EQ(bare->Runner(), nullptr);
  // A null runner with no route function leaves the route unknown and OpenSession still refused.
  bare->SetRunnerWithASRRoute(nullptr, nullptr);
  EXPECT_EQ(bare->Route(), ASRRoute::ASRRouteUnknown);
  EXPECT_EQ(bare->OpenSession().Text(), "desktop runner is not configured");
}

// While start-up still loads the first runtime, an action waits for its runner and then runs
// on it; when none comes (the build failed, or the program closes) it is refused as without a
// runner, never left waiting.
TEST_F(AppTest, AnActionWaitsForARunnerThatIsComing) {
  struct Case {
    std::string name;
    // How the awaited runner resolves; the case then checks what the waiting action answered and
    // which calls the coming runner received.
    std::function<void(App&, std::shared_ptr<FakeRunner>)> settle;
    std::string err;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {"installed",
       [](App& a, std::shared_ptr<FakeRunner> r) { a.SetRunnerWithASRRoute(r, nullptr); },
       "",
       {"EndSession"}},
      {"none came",
       [](App& a, std::shared_ptr<FakeRunner>) { a.RunnerSettled(); },
       "desktop runner is not configured",
       {}},
      {"closed",
       [](App& a, std::shared_ptr<FakeRunner>) { (void)a.closeRunner(); },
       "desktop runner is not configured",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A bare App and a fresh coming runner per case keep one case's calls out of the next.
    std::unique_ptr<App> bare = New(nullptr, state.get());
    auto coming = std::make_shared<FakeRunner>();
    // Marks a runner as on its way; without this, perform refuses at once, as in the previous
    // test.
    bare->ExpectRunner();
    std::atomic<bool> done{false};
    Error err;
    // `err` and `done` are written on this thread; `err` is read only after join.
    std::thread user([&] {
      err = bare->perform(of(actionKind::endSession));
      done = true;
    });
    // The 50 ms pause gives the action time to reach its wait; `done` still false shows it is
    // blocked, not finished.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(done) << "the action waits while the runner is coming";
    // In "installed" the waiting action runs on the new runner and records EndSession; in "none
    // came" and "closed" the wait ends with the not-configured error and the coming runner gets no
    // call.
    c.settle(*bare, coming);
    user.join();
    EXPECT_EQ(err ? err.Text() : "", c.err);
    EXPECT_EQ(coming->Calls(), c.calls);
  }
}

TEST_F(AppTest, InstallingARunnerClearsTheLastRuntimesTraces) {
  // Leaves two traces of the old runtime, an echo-off notice and two running tasks, which
  // installing a runner must clear.
  app->SetEchoStatus(false);
  state->SetRunningTasks(2);
  app->SetRunnerWithASRRoute(runner, [] { return ASRRoute::ASRRouteLocal; });
  EXPECT_EQ(app->Route(), ASRRoute::ASRRouteLocal);
  EXPECT_EQ(state->Snapshot().RunningTasks, 0);
  EXPECT_TRUE(app->Notices(i18n::En()).empty());
}

TEST_F(AppTest, CloseRunnerIsIdempotent) {
  runner->errors["Close"] = qv::New("close failed");
  // The close error is remembered: the App's Close returns the same error without calling the
  // runner's Close a second time, and the runner is dropped.
  Error first = app->closeRunner();
  Error second = app->Close();
  EXPECT_EQ(first.Text(), "close failed");
  EXPECT_EQ(second.Text(), "close failed");
  EXPECT_EQ(runner->Calls(), (std::vector<std::string>{"Close"}));
  EXPECT_EQ(app->Runner(), nullptr);

  // A later runtime's close joins the earlier failure.
  auto next = std::make_shared<FakeRunner>();
  next->errors["Close"] = qv::New("again");
  app->SetRunnerWithASRRoute(next, nullptr);
  // A later runtime's close error joins the remembered one with a newline, "close failed" then
  // "again", and closing again repeats the joined text without calling the runner.
  EXPECT_EQ(app->closeRunner().Text(), "close failed\nagain");
  EXPECT_EQ(app->closeRunner().Text(), "close failed\nagain");

  // A runner that closes without error leaves nothing remembered, so both closes answer no error.
  std::unique_ptr<App> clean = New(std::make_shared<FakeRunner>(), state.get());
  EXPECT_FALSE(clean->closeRunner());
  EXPECT_FALSE(clean->closeRunner());
}

// voiceAction is static and decides from a snapshot alone: an allowed command becomes a
// controlVoice action carrying the snapshot's revision, a refused one ErrVoiceBusy.
TEST(VoiceAction, BusyRules) {
  using enum VoiceAction;
  using core::ConversationInput;
  using core::ConversationTurn;
  using core::VoiceMode;
  struct Case {
    const char* name;
    VoiceMode mode;
    bool busy;
    std::string dictation;
    ConversationInput input;
    ConversationTurn turn;
    bool canCancel, hearing, muted;
    VoiceAction which;
    bool passes;
  };
  constexpr auto none = VoiceMode::VoiceNone;
  constexpr auto conv = VoiceMode::VoiceConversation;
  constexpr auto dict = VoiceMode::VoiceDictation;
  constexpr auto autoIn = ConversationInput::ConversationAutomatic;
  constexpr auto manual = ConversationInput::ConversationManual;
  constexpr auto idle = ConversationTurn::ConversationIdle;
  constexpr auto rec = ConversationTurn::ConversationRecording;
  constexpr auto fin = ConversationTurn::ConversationFinishing;
  // Fields in order: name, mode, busy, dictation phase, input, turn, canCancel, hearing, muted,
  // command, passes. In these rows a busy dictation allows toggle only while listening and cancel
  // while listening or when processing can be cancelled; a busy conversation refuses dictation; a
  // manual finish passes on a recording turn and a manual cancel on a finishing one, not an idle
  // one; hearing refuses dictation; muted refuses begin input but lets unmute pass.
  const Case cases[] = {
      {"idle: anything", none, false, "", autoIn, idle, false, false, false, VoiceToggleDictation,
       true},
      {"busy listening dictation: toggle", dict, true, "listening", autoIn, idle, false, false,
       false, VoiceToggleDictation, true},
      {"busy listening dictation: cancel", dict, true, "listening", autoIn, idle, false, false,
       false, VoiceCancelDictation, true},
      {"busy listening dictation: conversation refused", dict, true, "listening", autoIn, idle,
       false, false, false, VoiceToggleConversation, false},
      {"busy polishing dictation: toggle refused", dict, true, "polishing", autoIn, idle, false,
       false, false, VoiceToggleDictation, false},
      {"busy polishing dictation: cancel when processing can be cancelled", dict, true, "polishing",
       autoIn, idle, true, false, false, VoiceCancelDictation, true},
      {"busy conversation: toggle, end, mute pass", conv, true, "", autoIn, idle, false, false,
       false, VoiceToggleMute, true},
      {"busy conversation: end", conv, true, "", autoIn, idle, false, false, false,
       VoiceEndConversation, true},
      {"busy conversation: dictation refused", conv, true, "", autoIn, idle, false, false, false,
       VoiceToggleDictation, false},
      {"busy manual turn: cancel input", conv, true, "", manual, fin, false, false, false,
       VoiceCancelConversationInput, true},
      {"busy manual turn recording: finish input", conv, true, "", manual, rec, false, false, false,
       VoiceFinishConversationInput, true},
      {"busy manual turn finishing: finish refused", conv, true, "", manual, fin, false, false,
       false, VoiceFinishConversationInput, false},
      {"busy manual idle turn: cancel refused", conv, true, "", manual, idle, false, false, false,
       VoiceCancelConversationInput, false},
      {"busy automatic input: cancel input refused", conv, true, "", autoIn, rec, false, false,
       false, VoiceCancelConversationInput, false},
      {"hearing a conversation: dictation refused", conv, false, "", autoIn, idle, false, true,
       false, VoiceToggleDictation, false},
      {"hearing a conversation: mute passes", conv, false, "", autoIn, idle, false, true, false,
       VoiceToggleMute, true},
      {"muted: begin input refused", conv, false, "", manual, idle, false, false, true,
       VoiceBeginConversationInput, false},
      {"muted: unmute passes", conv, false, "", manual, idle, false, false, true, VoiceToggleMute,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::Snapshot s;
    s.Voice.Mode = c.mode;
    s.Voice.Busy = c.busy;
    // A fixed revision of 42 lets every passing row check that the action expects the snapshot's
    // revision.
    s.Voice.Revision = 42;
    s.Voice.ConversationInput = c.input;
    s.Voice.ConversationTurn = c.turn;
    s.Voice.CanCancelProcessing = c.canCancel;
    s.Dictation = c.dictation;
    s.Hearing = c.hearing;
    s.Muted = c.muted;
    Result<action> a = App::voiceAction(s, c.which);
    // ASSERT ends the row before value() or error() is read on the wrong side.
    ASSERT_EQ(a.has_value(), c.passes);
    if (c.passes) {
      EXPECT_EQ(a.value().kind, actionKind::controlVoice);
      EXPECT_EQ(a.value().voice.Action, c.which);
      EXPECT_EQ(a.value().voice.ExpectedRevision, 42u);
    } else {
      EXPECT_TRUE(Is(a.error(), core::ErrVoiceBusy));
    }
  }
}

TEST_F(AppTest, HooksAnswerTheirTextsUntilWiredAndGetCopies) {
  dictation::history::Record rec;
  rec.ID = "r1";
  rec.Heard = "hello";
  EXPECT_EQ(app->RetryDictation(rec).error().Text(), "desktop: no retry is wired");
  EXPECT_EQ(app->DeliverDictation(rec).error().Text(), "desktop: no delivery is wired");
  EXPECT_EQ(app->CopyDictationOriginal(rec).Text(), "desktop: no original-copy is wired");
  EXPECT_EQ(app->RetranscribeDictation(rec).error().Text(),
            "desktop: no second recognition is wired");
  // Each missing hook answers its own text, which the App's users can show as is.
  EXPECT_EQ(app->PlayDictationAudio("a.wav", nullptr).Text(), "desktop: no player is wired");
  EXPECT_FALSE(app->retryAvailable() || app->deliverAvailable() || app->retranscribeAvailable() ||
               app->audioAvailable());
  // Unwired stop and account-changed calls must simply return.
  app->StopDictationAudio();
  EXPECT_EQ(app->RequestAccessibility(), "");
  app->AccountChanged();
  EXPECT_FALSE(app->AccessibilityTrusted());
  EXPECT_EQ(app->DialogueLen(), 0);
  EXPECT_EQ(app->DialogueVersion(), 0u);
  // No dialogue source: the window collapses to 5..5 with no entries.
  DialogueWindow w = app->DialogueWindow(5, 9);
  EXPECT_EQ(w.From, 5);
  EXPECT_EQ(w.To, 5);
  EXPECT_TRUE(w.Entries.empty());

  // Wired hooks run with no App lock held: each calls back into the App.
  app->SetRetryDictation([&](dictation::history::Record r) -> Result<RetryResult> {
    r.Heard = "changed";  // the caller's record stays as it was
    EXPECT_TRUE(app->retryAvailable());
    return RetryResult{.Text = "again", .Outcome = "inserted", .Method = "paste", .Note = ""};
  });
  app->SetDeliverDictation([&](dictation::history::Record r) -> Result<RetryResult> {
    EXPECT_TRUE(app->deliverAvailable());
    return RetryResult{.Text = r.Heard, .Outcome = "", .Method = "", .Note = ""};
  });
  int trusted = 0;
  app->SetAccessibility([&] { return app->AccessibilityTrusted() || ++trusted > 0; },
                        [&] { return app->DialogueLen() == 0 ? "what is missing" : ""; });
  EXPECT_EQ(app->RequestAccessibility(), "what is missing");
  EXPECT_EQ(app->RetryDictation(rec).value().Text, "again");
  // The retry hook changed only its by-value copy of the record.
  EXPECT_EQ(rec.Heard, "hello");
  // The delivery hook echoes the Heard text it was given, "hello".
  EXPECT_EQ(app->DeliverDictation(rec).value().Text, "hello");
}

// A host that can also translate a dictation again.
class TranslatingRunner : public FakeRunner, public dictationTranslationRunner {
 public:
  Error RetryDictationTranslation(const Context&, uint64_t revision, TranslationRetry r) override {
    got = r;
    gotRevision = revision;
    return nullptr;
  }
  TranslationRetry got;
  uint64_t gotRevision = 0;
};

TEST_F(AppTest, RetryingATranslation) {
  dictation::history::Record rec;
  rec.ID = "r9";
  rec.Heard = "bonjour";
  rec.App = "editor";
  // Refusal order: no target language first even though the fixture has a runner, then the
  // fixture's FakeRunner, which lacks the translation interface, then a bare App with no runner.
  EXPECT_EQ(app->RetryDictationTranslation(rec).Text(), "desktop: this record was not translated");
  rec.TargetLanguage = "en";
  EXPECT_EQ(app->RetryDictationTranslation(rec).Text(),
            "desktop: the runtime cannot retry a translation");
  std::unique_ptr<App> bare = New(nullptr, state.get());
  EXPECT_EQ(bare->RetryDictationTranslation(rec).Text(), "desktop: no runtime to retry with");

  auto translating = std::make_shared<TranslatingRunner>();
  app->SetRunnerWithASRRoute(translating, nullptr);
  core::VoiceState v;
  v.Revision = 17;
  // The revision is read from the state at call time, so the runner receives 17.
  state->SetVoice(v);
  EXPECT_FALSE(app->RetryDictationTranslation(rec));
  EXPECT_EQ(translating->gotRevision, 17u);
  EXPECT_EQ(translating->got.RecordID, "r9");
  EXPECT_EQ(translating->got.Heard, "bonjour");
  EXPECT_EQ(translating->got.TargetLanguage, "en");
  EXPECT_EQ(translating->got.App, "editor");
}

TEST_F(AppTest, MessagesFollowTheLocalization) {
  std::unique_ptr<App> bare = New(nullptr, state.get());
  // A bare App with no localization answers the Zh messages; a default localization answers the En
  // ones.
  EXPECT_EQ(bare->Messages().Speech.EchoOff, i18n::Zh().Speech.EchoOff);
  bare->localization = std::make_shared<localization>();
  EXPECT_EQ(bare->Messages().Speech.EchoOff, i18n::En().Speech.EchoOff);
  EXPECT_EQ(app->Messages().Speech.EchoOff, i18n::En().Speech.EchoOff);
}

TEST(VersionLine, NamesTheReleaseDayInUTC) {
  struct Case {
    std::string version;
    Time released;
    std::string want;
  };
  // An empty version gives an empty line whatever the time; a zero time gives the version alone.
  const Case cases[] = {
      {"", FromUnixNano(1'772'000'000'000'000'000), ""},
      {"1.4.0", Time{}, "1.4.0"},
      // 2026-02-25 06:13:20 UTC.
      {"1.4.0", FromUnixNano(1'772'000'000'000'000'000), "1.4.0 · 2026-02-25"},
      // One second before midnight in UTC stays on its day whatever the local zone.
      {"2.0", FromUnixNano(1'767'225'599'000'000'000), "2.0 · 2025-12-31"},
  };
  for (const Case& c : cases) {
    UpdateView v;
    v.Version = c.version;
    v.Released = c.released;
    EXPECT_EQ(versionLine(v), c.want) << c.want;
  }
}

}  // namespace
}  // namespace qv::desktop
