// The voice preview: its job over a scripted session (pause, play, restore with its retries), and
// the shell's side (starting, the rows' texts, finishing, cancelling) on a shell that is built
// but not running, whose worker jobs and posted functions the test runs itself.

#include "internal/desktop/settings/voice_preview.h"

#include <gtest/gtest.h>

#include <deque>
#include <thread>

#include "internal/base/gofmt.h"
#include "internal/desktop/app/english_app_test.h"
#include "internal/desktop/app/fake_runner_test.h"
#include "internal/desktop/settings/settings_voice.h"
#include "internal/desktop/shell.h"
#include "internal/desktop/shell_fixture_test.h"
#include "internal/desktop/ui/fake_platform.h"
#include "internal/desktop/ui/recorder.h"
#include "internal/speech/catalog/catalog.h"
#include "internal/testing/fake_clock.h"

namespace qv::desktop {
namespace {

using settings::Config;

// The English settings texts, which the expected errors and hints are built from.
const i18n::SettingsText& S() { return i18n::En().Settings; }

// A session as the job's steps see it: ending closes it and raises the generation; each opening
// answers the next scripted error (a failed opening also raises the generation, as a real
// attempt does). Safe from any thread.
struct scriptedSession {
  std::mutex mu;
  bool open = false;                           // guarded by mu
  uint64_t gen = 1;                            // guarded by mu
  std::vector<std::string> calls;              // guarded by mu
  Error endErr;                                // guarded by mu
  // False makes a failed end leave the session open, the case where nothing may play.
  bool endCloses = true;                       // guarded by mu
  std::deque<Error> openErrs;                  // guarded by mu
  Error playErr;                               // guarded by mu
  // Called after play is noted and outside the lock, so a case can change the session or cancel
  // while the sample plays.
  std::function<void(const Context&)> onPlay;  // set before use
  // Each case sets it before the job starts.
  bool busy = false;                           // the worker refuses every step
  std::string voice, lang;                     // what was played; guarded by mu
  SpeechKeys keys;                             // guarded by mu

  void note(const std::string& c) {
    std::lock_guard<std::mutex> lock(mu);
    calls.push_back(c);
  }
  // A copy taken under the lock, so the test can compare it after another thread ran the job.
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(mu);
    return calls;
  }

  // The step runs at once on the calling thread instead of on a worker, so the order of a case's
  // calls is fixed.
  previewDeps deps(Clock* clock) {
    previewDeps d;
    d.sessionAction = [this](std::function<Error()> step) -> Error {
      // A refused queue: the step never runs, so the job cannot tell whether the pause happened.
      if (busy) return qv::New(std::string(S().WindowBusy));
      return step();
    };
    d.endSession = [this]() -> Error {
      std::lock_guard<std::mutex> lock(mu);
      calls.push_back("end");
      // Only closing an open session raises the generation; the pause records the generation it
      // left.
      if (endCloses && open) {
        open = false;
        gen++;
      }
      return endErr;
    };
    d.openSession = [this]() -> Error {
      std::lock_guard<std::mutex> lock(mu);
      calls.push_back("open");
      Error err;
      if (!openErrs.empty()) {
        err = openErrs.front();
        openErrs.pop_front();
      }
      // A failed open also raises the generation, and the restore adopts it: paused at 2, a failed
      // try leaves 3, so the next try still finds its own session.
      gen++;
      if (!err) open = true;
      return err;
    };
    d.session = [this] {
      std::lock_guard<std::mutex> lock(mu);
      return previewSession{open, gen};
    };
    // Records what would be played, then calls onPlay without holding mu, since some hooks take mu
    // themselves.
    d.previewVoice = [this](const Context& ctx, Config, std::string v, std::string l,
                            SpeechKeys k) -> Error {
      {
        std::lock_guard<std::mutex> lock(mu);
        calls.push_back("play");
        voice = v;
        lang = l;
        keys = k;
      }
      if (onPlay) onPlay(ctx);
      std::lock_guard<std::mutex> lock(mu);
      return playErr;
    };
    d.clock = clock;
    return d;
  }
};

// A job with English messages and a fixed voice and language; the context defaults to
// Background().
previewJob jobFor(bool open, Context ctx = Background()) {
  previewJob j;
  j.sessionWasOpen = open;
  j.messages = i18n::En();
  j.ctx = std::move(ctx);
  j.voice = "v1";
  j.lang = "zh";
  return j;
}

TEST(VoicePreviewJob, PausePlayRestore) {
  struct Case {
    const char* name;
    bool open;
    std::function<void(scriptedSession&)> setup;
    std::vector<std::string> calls;
    std::string err;
    bool openAfter;
  };
  // Traces: an open session at generation 1 is ended to 2, and 2 becomes the paused generation.
  // The restore opens only when it still finds the session closed at 2, so a reopened session, or
  // one that has reached 4, is left alone.
  std::vector<Case> cases = {
      {"no session: only plays", false, [](scriptedSession&) {}, {"play"}, "", false},
      {"open: paused, played, reopened",
       true,
       [](scriptedSession&) {},
       {"end", "play", "open"},
       "",
       true},
      {"the user reopened it meanwhile: left alone",
       true,
       [](scriptedSession& s) {
         // The user reopens the session during play: it is open again, so the restore does
         // nothing.
         s.onPlay = [&s](const Context&) {
           std::lock_guard<std::mutex> lock(s.mu);
           s.open = true;
           s.gen++;
         };
       },
       {"end", "play"},
       "",
       true},
      {"a newer session came and went: left alone",
       true,
       [](scriptedSession& s) {
         // Two generations pass while the session is closed: the generation no longer matches, so
         // it stays closed.
         s.onPlay = [&s](const Context&) {
           std::lock_guard<std::mutex> lock(s.mu);
           s.gen += 2;
         };
       },
       {"end", "play"},
       "",
       false},
      {"pause failed, still open: nothing played or reopened",
       true,
       [](scriptedSession& s) {
         // The end fails and the step still sees the session open: the job stops before playing
         // and reports the pause failure with the end's error text.
         s.endErr = qv::New("runner: busy");
         s.endCloses = false;
       },
       {"end"},
       "The session could not be paused, so nothing played: runner: busy",
       true},
      {"pause failed but closed: nothing played, reopened",
       true,
       [](scriptedSession& s) { s.endErr = qv::New("runner: slow"); },
       {"end", "open"},
       std::string(S().VoicePreviewPauseUnconfirmed),
       true},
      {"the pause step never ran: nothing reopened",
       true,
       [](scriptedSession& s) { s.busy = true; },
       {},
       std::string(S().VoicePreviewPauseUnconfirmed),
       true},
      {"no preview hook",
       false,
       [](scriptedSession& s) { s.playErr = qv::New(std::string(previewNotWiredText)); },
       {"play"},
       "Preview failed: 试听尚未装配",
       false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    scriptedSession s;
    s.open = tc.open;
    tc.setup(s);
    qv::testing::FakeClock clock;
    // Run on this thread: no case fails an open, so the restore never sleeps and the fake clock
    // need not move.
    Error err = runVoicePreview(jobFor(tc.open), s.deps(&clock));
    EXPECT_EQ(err ? err.Text() : "", tc.err);
    EXPECT_EQ(s.Calls(), tc.calls);
    // Where the end failed but closed the session, the job skips play and reopens the session, yet
    // still reports the unconfirmed pause, so the session is open and there is an error.
    EXPECT_EQ(s.open, tc.openAfter);
  }
}

TEST(VoicePreviewJob, AFailureNeverShowsATypedKey) {
  scriptedSession s;
  // The typed key appears twice, and each place is replaced.
  s.playErr = qv::New("tts: 401 for key= sk-typed-9  at wss://x?token=sk-typed-9");
  previewJob job = jobFor(false);
  // Only typed keys are masked; g1 is not in the text in any case.
  job.keys = {{"minimax.api_key", "sk-typed-9"}, {"minimax.group_id", "g1"}};
  qv::testing::FakeClock clock;
  Error err = runVoicePreview(job, s.deps(&clock));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "Preview failed: tts: 401 for key= ***  at wss://x?token=***");
  EXPECT_EQ(s.keys, job.keys) << "the typed keys reach the preview hook";
}

TEST(VoicePreviewJob, RestoreRetriesThreeTimesApartAndReportsTheLastError) {
  scriptedSession s;
  s.open = true;
  s.openErrs = {qv::New("mic: e1"), qv::New("mic: e2"), qv::New("mic: e3")};
  qv::testing::FakeClock clock;
  Error err;
  // The job runs on its own thread because the restore sleeps on the fake clock between tries.
  std::thread job([&] { err = runVoicePreview(jobFor(true), s.deps(&clock)); });
  // Two waits for three tries: there is a backoff only before the second and third tries, none
  // after the last.
  for (int wait = 0; wait < 2; ++wait) {
    ASSERT_TRUE(clock.WaitForTimers(1));
    EXPECT_EQ(clock.PendingDelays().front(), restoreBackoff);
    clock.Advance(restoreBackoff);
  }
  job.join();
  EXPECT_EQ(s.Calls(), (std::vector<std::string>{"end", "play", "open", "open", "open"}));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "The session was not restored after the preview: mic: e3")
      << "reported although the sample played";

  // A try that succeeds ends the restore.
  scriptedSession t;
  t.open = true;
  // One failure, then success on the second try after a single backoff.
  t.openErrs = {qv::New("mic: e1")};
  std::thread again([&] { err = runVoicePreview(jobFor(true), t.deps(&clock)); });
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(restoreBackoff);
  again.join();
  EXPECT_FALSE(err) << err.Text();
  EXPECT_TRUE(t.open);
}

TEST(VoicePreviewJob, ACancelledPreviewLeavesThePausedSessionClosed) {
  scriptedSession s;
  s.open = true;
  auto [ctx, cancel] = WithCancel(Background());
  // Cancelling during play makes the job skip the restore, so the session paused at the start
  // stays closed.
  s.onPlay = [&](const Context&) { cancel(); };
  qv::testing::FakeClock clock;
  (void)runVoicePreview(jobFor(true, ctx), s.deps(&clock));
  EXPECT_EQ(s.Calls(), (std::vector<std::string>{"end", "play"}));
  EXPECT_FALSE(s.open);
}

TEST(VoicePreviewJob, VoiceAndKeysFromTheDraft) {
  std::string defaultEn = speech::catalog::DefaultVoice("minimax", "en");
  std::string defaultZh = speech::catalog::DefaultVoice("minimax", "zh");
  struct Case {
    const char* name;
    std::function<void(Config&)> setup;
    std::string zh, en;
  };
  std::vector<Case> cases = {
      {"drafted pair",
       [](Config& c) {
         // The drafted pair for the provider, with the Chinese voice trimmed.
         c.TTSVoices["minimax"] = {" z1 ", "e1"};
       },
       "z1", "e1"},
      {"older single voice", [](Config& c) { c.TTSVoice = "old"; }, "old", defaultEn},
      {"nothing drafted", [](Config&) {}, defaultZh, defaultEn},
      {"another service's pair",
       [](Config& c) {
         // A pair drafted for another provider is ignored, and the configured provider's defaults
         // apply.
         c.TTSVoices["elevenlabs"] = {"x", "y"};
       },
       defaultZh, defaultEn},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Config c;
    c.TTSProvider = "minimax";
    tc.setup(c);
    EXPECT_EQ(previewVoiceFor(c, "zh"), tc.zh);
    EXPECT_EQ(previewVoiceFor(c, "en"), tc.en);
  }
  // One padded key and one blank: only the trimmed key is taken.
  std::map<std::string, keyField> inputs = {{"a.k", {"a.k", "  x  "}}, {"b.k", {"b.k", "   "}}};
  EXPECT_EQ(takeTypedKeys(inputs), (SpeechKeys{{"a.k", "x"}}));
  EXPECT_EQ(inputs["a.k"].value, "x") << "the trimmed text is written back";
}

// --- The shell's side.

class PreviewShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state = core::NewState();
    runner = std::make_shared<FakeRunner>();
    // The fake runner changes the state when the session actions reach it, so snapshots see the
    // pause and the reopening.
    runner->onCall = [this](const std::string& what) {
      if (what == "EndSession") state->EndSession();
      if (what == "OpenSession") state->OpenSession();
    };
    app = EnglishApp(runner, state.get());
    Config c;
    c.TTSProvider = "minimax";
    c.TTSVoices["minimax"] = {"zh-voice", "en-voice"};
    app->ConfigureSettings({}, nullptr, c);
    // The preview hook records voice/lang and the keys, then blocks on the gate so a test can act
    // while the sample plays; a cancelled context wins over playErr.
    app->SetVoicePreview([this](const Context& ctx, Config, std::string voice, std::string lang,
                                SpeechKeys keys) -> Error {
      {
        std::lock_guard<std::mutex> lock(mu);
        played.push_back(voice + "/" + lang);
        playedKeys = keys;
      }
      gate.Wait();
      if (Error err = ctx.Err()) return err;
      std::lock_guard<std::mutex> lock(mu);
      return playErr;
    });
    sh = std::make_unique<shell>(app.get(), &platform, clock);
    // The shell is built but not running: posted functions wait in posted until Drain runs them on
    // the test thread.
    sh->postMain = [this](std::function<void()> fn) {
      std::lock_guard<std::mutex> lock(mu);
      posted.push_back(std::move(fn));
    };
    sh->buildSettingsWindow();
  }
  void TearDown() override {
    // Opening the gate first lets a preview blocked in the hook finish, so the shell can join its
    // thread.
    gate.Open();
    sh.reset();  // joins the preview thread
  }

  // Runs what the other threads posted to the UI thread; true when anything ran.
  bool Drain() {
    // Swapped out under the lock and run outside it, so a function that posts again does not
    // deadlock.
    std::vector<std::function<void()>> fns;
    {
      std::lock_guard<std::mutex> lock(mu);
      fns.swap(posted);
    }
    for (auto& fn : fns) fn();
    return !fns.empty();
  }
  // Runs the next worker job, waiting for one to be handed in.
  bool RunJob() {
    // Polls for up to about five seconds.
    for (int i = 0; i < 500; ++i) {
      if (std::optional<job> j = sh->jobs.TryRecv()) {
        (void)(*j)();
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // Runs posted functions until the preview has finished (or a generous limit).
  bool AwaitFinish() {
    for (int i = 0; i < 500; ++i) {
      Drain();
      // Done when the flag has dropped and no posted function is left to run.
      if (!sh->previewing && !WaitingPost()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  bool WaitingPost() {
    std::lock_guard<std::mutex> lock(mu);
    return !posted.empty();
  }
  // Waits for the preview thread's finish to be posted, then runs it.
  bool AwaitPosted() {
    for (int i = 0; i < 500; ++i) {
      if (Drain()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  ui::Recorder Page() {
    return ui::Recorder(
        [this](ui::Ctx& c) {
          c.Column([&] { sh->settingsVoicePage(c, sh->palette()); }).FillWidth();
        },
        560, 2400);
  }
  // The hint of a voice row (its select's description).
  static std::string RowHint(const ui::Recorder& r, std::string_view row) {
    // A row's hint is the description of its combo box; rows with the same name are searched in
    // order.
    for (const ui::Recorder::Found& f : r.FindAll(row)) {
      if (f.role == ui::Role::ComboBox) return f.description;
    }
    return "<no row>";
  }

  ui::FakePlatform platform;
  qv::testing::FakeClock clock;
  std::unique_ptr<core::State> state;
  std::shared_ptr<FakeRunner> runner;
  std::unique_ptr<App> app;
  std::unique_ptr<shell> sh;
  Gate gate;
  std::mutex mu;
  std::vector<std::function<void()>> posted;  // guarded by mu
  std::vector<std::string> played;            // guarded by mu
  SpeechKeys playedKeys;                      // guarded by mu
  Error playErr;                              // guarded by mu
};

TEST_F(PreviewShellTest, TheNeedsKeyLineDisablesPreviewUntilAKeyIsTyped) {
  // A non-empty voiceKey is the reason the preview needs a key.
  sh->voiceKey = std::string(S().WindowVoiceKeyMissing);
  ui::Recorder r = Page();
  r.Frame();
  EXPECT_EQ(RowHint(r, S().VoiceVoiceZh),
            "Fill in the speech API key first, then you can preview.");
  EXPECT_EQ(RowHint(r, S().VoiceVoiceEn), "") << "only the primary row says it";
  auto buttons = [&] {
    std::vector<bool> enabled;
    for (const ui::Recorder::Found& f : r.FindAll(S().VoicePreview)) enabled.push_back(f.enabled);
    return enabled;
  };
  EXPECT_EQ(buttons(), (std::vector<bool>{false, false}));
  ASSERT_TRUE(r.Type("MiniMax · Group ID", "   "));
  r.Frame();
  EXPECT_EQ(buttons(), (std::vector<bool>{false, false})) << "blanks are no key";
  // A single real character in the Group ID field enables both buttons and clears the hint.
  ASSERT_TRUE(r.Type("MiniMax · Group ID", "g"));
  r.Frame();
  EXPECT_EQ(buttons(), (std::vector<bool>{true, true}));
  EXPECT_EQ(RowHint(r, S().VoiceVoiceZh), "");

  struct Case {
    const char* name;
    std::function<void()> set, unset;
  };
  std::vector<Case> cases = {
      {"saving", [&] { sh->saving = true; }, [&] { sh->saving = false; }},
      {"quitting", [&] { sh->quitting = true; }, [&] { sh->quitting = false; }},
      {"a preview runs", [&] { sh->previewing = true; }, [&] { sh->previewing = false; }},
  };
  // Each flag alone disables the buttons and makes startVoicePreview return before raising the
  // epoch.
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    tc.set();
    EXPECT_TRUE(sh->previewDisabled());
    sh->startVoicePreview("zh");  // refused at once: nothing starts
    EXPECT_EQ(sh->previewEpoch, 0u);
    tc.unset();
    EXPECT_FALSE(sh->previewDisabled());
  }
}

TEST_F(PreviewShellTest, AnOpenSessionIsPausedPlayedAndRestored) {
  state->OpenSession();
  uint64_t openGen = state->Snapshot().Generation;
  // Padded on purpose: the start trims the field and hands the trimmed key to the hook.
  sh->speechKeyInput("minimax.api_key").value = "  typed-key ";
  ui::Recorder r = Page();
  r.Frame();
  ASSERT_TRUE(r.Click(S().VoicePreview, 1));  // the English row
  r.Frame();
  EXPECT_TRUE(sh->previewing);
  EXPECT_TRUE(sh->previewPaused);
  EXPECT_EQ(sh->speechKeyFields["minimax.api_key"].value, "typed-key") << "trimmed at start";
  // The paused line shows only on the starting row.
  EXPECT_EQ(RowHint(r, S().VoiceVoiceEn), S().VoicePreviewPaused);
  EXPECT_EQ(RowHint(r, S().VoiceVoiceZh), "");
  EXPECT_TRUE(r.Has(S().VoicePreviewing));

  ASSERT_TRUE(RunJob());  // the pause
  // Running the pause job closed the session before anything played, since play waits on the gate.
  EXPECT_FALSE(state->Snapshot().SessionOpen);
  gate.Open();
  ASSERT_TRUE(RunJob());  // the restore
  ASSERT_TRUE(AwaitFinish());
  EXPECT_TRUE(state->Snapshot().SessionOpen);
  // The reopened session is a newer generation than the one opened before the preview.
  EXPECT_GT(state->Snapshot().Generation, openGen);
  EXPECT_EQ(runner->Calls(), (std::vector<std::string>{"EndSession", "OpenSession"}));
  {
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(played, std::vector<std::string>{"en-voice/en"});
    EXPECT_EQ(playedKeys, (SpeechKeys{{"minimax.api_key", "typed-key"}}));
  }
  EXPECT_FALSE(sh->previewing);
  EXPECT_FALSE(sh->previewPaused);
  EXPECT_EQ(sh->previewErr, "");
  EXPECT_EQ(sh->errText, "") << "the session steps leave the error line alone";
}

TEST_F(PreviewShellTest, AFailureShowsOnlyOnTheStartingRowAndWithoutTheKey) {
  // A typed key that the failure text repeats.
  sh->speechKeyInput("minimax.api_key").value = "sk-abc123";
  {
    std::lock_guard<std::mutex> lock(mu);
    playErr = qv::New("minimax: invalid api key sk-abc123");
  }
  // Opened first, so play returns its error at once.
  gate.Open();
  sh->startVoicePreview("en");
  ASSERT_TRUE(AwaitFinish());
  EXPECT_EQ(sh->previewErr, "Preview failed: minimax: invalid api key ***");
  ui::Recorder r = Page();
  r.Frame();
  EXPECT_EQ(RowHint(r, S().VoiceVoiceEn), sh->previewErr);
  EXPECT_EQ(RowHint(r, S().VoiceVoiceZh), "");
  EXPECT_EQ(runner->Calls(), std::vector<std::string>{}) << "no session was open";

  // A new preview clears it at its start; discarding the draft clears it too.
  sh->startVoicePreview("zh");
  // Cleared at the start, before the new job runs.
  EXPECT_EQ(sh->previewErr, "");
  ASSERT_TRUE(AwaitFinish());
  // playErr is still set, so the second preview fails too.
  EXPECT_NE(sh->previewErr, "");
  sh->discardDraft();
  EXPECT_EQ(sh->previewErr, "");
}

TEST_F(PreviewShellTest, SavingDuringAPreviewStopsItAndLeavesThePausedSessionClosed) {
  state->OpenSession();
  {
    std::lock_guard<std::mutex> lock(mu);
    // This text could only surface if the finish were applied; the test expects that it never is.
    playErr = qv::New("should never be shown");
  }
  sh->startVoicePreview("zh");
  uint64_t started = sh->previewEpoch;
  ASSERT_TRUE(RunJob());  // the pause
  sh->draft.Persona = "changed";
  sh->saveSettings();  // cancels the preview first
  // The raised epoch turns the preview's own finish into a stale one.
  EXPECT_GT(sh->previewEpoch, started);
  EXPECT_FALSE(sh->previewing);
  // Released after the cancel: the hook returns the context's error and the job skips the restore.
  gate.Open();
  ASSERT_TRUE(AwaitPosted());  // the preview's late finish, dropped
  EXPECT_FALSE(sh->previewing);
  EXPECT_EQ(sh->previewErr, "");
  // Only the save is left in the queue: nothing reopens the session.
  std::optional<job> save = sh->jobs.TryRecv();
  ASSERT_TRUE(save);
  EXPECT_FALSE(sh->jobs.TryRecv());
  EXPECT_FALSE(state->Snapshot().SessionOpen);
  // Only the pause reached the runner.
  EXPECT_EQ(runner->Calls(), std::vector<std::string>{"EndSession"});
}

TEST_F(PreviewShellTest, AFullQueueIsReportedOnTheRow) {
  state->OpenSession();
  // Filling the queue to jobCapacity makes the TrySend of the pause step fail.
  for (size_t i = 0; i < jobCapacity; ++i) ASSERT_TRUE(sh->jobs.TrySend([] { return Error(); }));
  gate.Open();
  sh->startVoicePreview("zh");
  ASSERT_TRUE(AwaitFinish());
  // The pause was refused, so the job cannot confirm it, plays nothing and has no generation to
  // restore.
  EXPECT_EQ(sh->previewErr, S().VoicePreviewPauseUnconfirmed);
  EXPECT_TRUE(state->Snapshot().SessionOpen) << "nothing was stopped";
  EXPECT_EQ(runner->Calls(), std::vector<std::string>{});
}

}  // namespace
}  // namespace qv::desktop
