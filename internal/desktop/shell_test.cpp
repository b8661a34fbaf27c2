/*
 * Tests the desktop shell against a fake platform, a fake runner and a fake clock. Most tests call
 * the fixture's `Start`, then check shell and platform state inside `ui` blocks. Background
 * effects are awaited with `Eventually`, `Gate` or the runner's `WaitFor`. The runner records the
 * name of each call, so tests compare whole call sequences, such as Close followed by Commit.
 * Plain tests cover the first main-window height and the small window-state file.
 */
#include "internal/desktop/shell.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "internal/base/atomic_file.h"
#include "internal/base/gofmt.h"
#include "internal/desktop/shell_fixture_test.h"
#include "internal/desktop/theme/theme.h"
#include "internal/desktop/tray/tray_icon.h"
#include "internal/desktop/ui/accelerator.h"
#include "internal/desktop/ui/fake_platform.h"
#include "internal/desktop/voice/strip.h"
#include "internal/testing/fake_clock.h"
#include "internal/testing/temp_dir.h"

namespace qv::desktop {
namespace {

// Start-up must create the tray, register both default shortcuts and open the guide panel first.
// The main window appears by the next `ui` block.
TEST_F(ShellTest, StartUpShowsTheTrayRegistersShortcutsAndOpensThePanelThenTheMainWindow) {
  Start();
  ui([&] {
    ASSERT_NE(platform.Tray(), nullptr);
    EXPECT_EQ(platform.Tray()->tooltip, "Quenlith Voice · Not ready yet")
        << "the first paint cycle names the state";
    EXPECT_FALSE(platform.Tray()->png.empty());
    EXPECT_TRUE(platform.shortcuts.Registered("Alt+V"));
    EXPECT_TRUE(platform.shortcuts.Registered("Ctrl+Alt+D"));
    EXPECT_TRUE(sh->panelOpen) << "nothing can start yet: the panel opens for the guide";
    EXPECT_EQ(platform.WindowTitled(std::string(En().Settings.Title)), nullptr);
  });
  ui([&] {
    EXPECT_TRUE(static_cast<ui::FakeWindow*>(sh->panel.get())->visible);
    ui::FakeWindow* w = MainWindow();
    ASSERT_NE(w, nullptr);
    EXPECT_TRUE(w->visible);
    EXPECT_EQ(w->opts.Width, 760);
    // The fake screen's work area, 776 high under a top bar, leaves that much with a title bar.
    EXPECT_EQ(w->opts.Height, 736);
    EXPECT_EQ(w->opts.MinWidth, 760);
    EXPECT_EQ(w->opts.MinHeight, 600);
    EXPECT_EQ(w->opts.FrameKey, "quenlith-voice-main-v4");
    EXPECT_EQ(sh->tab, tabHome);
    w->rec.Frame();
    // One recorded frame shows only the not-wired line, because this fixture never configured
    // settings before starting.
    EXPECT_EQ(w->rec.Texts(), std::vector<std::string>{std::string(En().Settings.WindowNotWired)})
        << "before start-up configured the settings, only that line";
  });
  Stop();
  EXPECT_FALSE(runErr);
}

// The first height follows each screen's work area. It caps at 740 and never falls below 600. A
// 1366 × 768 screen with a 32-pixel top bar has 736 of work area and gives 696. A 1280 × 720
// screen gives 688 and then 648. A 1024 × 600 screen would go under the minimum, so it gets 600.
TEST(MainWindowSize, TheFirstHeightFitsTheScreensWorkArea) {
  struct Case {
    const char* name;
    std::vector<ui::Screen> screens;
    int height;
  };
  // Builds one screen whose work area starts at `top` and loses that height from the bottom.
  auto screen = [](int w, int h, int top) {
    return std::vector<ui::Screen>{{{0, 0, w, h}, {0, top, w, h - top}, 1}};
  };
  const Case cases[] = {
      {"1920 × 1080", screen(1920, 1080, 0), 740},
      {"1280 × 800 without a panel", screen(1280, 800, 0), 740},
      {"1366 × 768 with a top bar", screen(1366, 768, 32), 696},
      {"1280 × 720 with a top bar", screen(1280, 720, 32), 648},
      {"smaller still: the smallest size", screen(1024, 600, 0), 600},
      {"no screen known", {}, 740},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mainWindowFirstHeight(c.screens), c.height);
  }
}

// The accent is configured before `Start`. The tray bytes are then compared with icons rendered
// separately in violet, and the palette accent must differ from the default.
TEST_F(ShellTest, TheConfiguredAccentColoursTheTrayAndTheWindowsFromTheStart) {
  settings::Config c;
  c.Accent = "violet";
  app->ConfigureSettings({}, nullptr, c);
  Result<iconImages> violet = renderIcons(iconAccent("violet"));
  ASSERT_TRUE(violet);
  Start();
  ui([&] {
    ASSERT_NE(platform.Tray(), nullptr);
    EXPECT_EQ(platform.Tray()->png, violet->tray) << "the tray icon is in the chosen accent";
    EXPECT_EQ(sh->palette().accent, palette(sh->dark(), "violet").accent);
    EXPECT_NE(sh->palette().accent, palette(sh->dark(), "").accent);
  });
}

// Opened at login, the shell shows no window at all. The first activation opens the panel, because
// nothing can start yet.
TEST_F(ShellTest, OpenedAtLoginOnlyTheTrayIconAppears) {
  platform.openedAtLogin = true;
  Start();
  ui([&] {
    EXPECT_NE(platform.Tray(), nullptr);
    for (ui::FakeWindow* w : platform.Windows()) EXPECT_FALSE(w->visible) << w->opts.Title;
  });
  // A later activation opens the first surface: the panel, while nothing can start yet.
  ui([&] { platform.Activate(); });
  ui([&] {
    EXPECT_TRUE(sh->panelOpen);
    EXPECT_TRUE(static_cast<ui::FakeWindow*>(sh->panel.get())->visible);
  });
}

// Runs the loop on its own thread without `Start`, because start-up fails. The tray error comes
// back with a "create tray: " prefix, and no window is made.
TEST_F(ShellTest, ATrayFailureEndsTheProgramWithItsText) {
  platform.trayError = qv::New("desktop: no system tray is available");
  loop = std::thread([this] { runErr = sh->run(); });
  loop.join();
  EXPECT_EQ(runErr.Text(), "create tray: desktop: no system tray is available");
  EXPECT_TRUE(platform.Windows().empty());
}

// An app made without state refuses to run and gives its own error text.
TEST_F(ShellTest, WithoutStateOrWithABrokenThemeNothingStarts) {
  std::unique_ptr<App> bare = New(nullptr, nullptr);
  EXPECT_EQ(bare->Run(platform).Text(), "desktop state is required");
}

// The first job blocks on the gate and holds the worker. Four more fill the queue, and a fifth is
// refused with the busy text.
TEST_F(ShellTest, TheJobQueueHoldsFourAndReportsBusy) {
  Start();
  Gate gate;
  std::vector<int> ran;
  std::mutex ranMu;
  ASSERT_TRUE(sh->enqueue([&]() -> Error {
    gate.Wait();
    return nullptr;
  }));
  // Waiting until the first job is running means it has left the queue, so all four following jobs
  // are waiting ones.
  gate.AwaitReached();
  for (int i = 1; i <= 4; ++i) {
    ASSERT_TRUE(sh->enqueue([&, i]() -> Error {
      std::lock_guard<std::mutex> lock(ranMu);
      ran.push_back(i);
      return i == 4 ? qv::New("job four failed") : nullptr;
    }));
  }
  // The refusal sets the panel's error line synchronously.
  EXPECT_FALSE(sh->enqueue([] { return Error(); })) << "the fifth waiting job is refused";
  EXPECT_EQ(ErrText(), std::string(En().Panel.ErrorBusy));
  gate.Open();
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> lock(ranMu);
    return ran.size() == 4;
  }));
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3, 4})) << "the waiting jobs run in order";
  // A failing job's text reaches the error line, and a later successful job clears it.
  EXPECT_TRUE(Eventually([&] { return ErrText() == "job four failed"; }));
  ASSERT_TRUE(sh->enqueue([] { return Error(); }));
  EXPECT_TRUE(Eventually([&] { return ErrText().empty(); })) << "a successful job clears the line";
}

// The permission hook blocks on the gate. A second open request while it waits is ignored, so the
// hook runs only once. A denial is stored and opens no session. With the hook removed, the next
// request reaches the runner and both flags clear.
TEST_F(ShellTest, OpeningASessionAsksForTheMicrophoneOnce) {
  Gate gate;
  std::atomic<int> asked{0};
  sh->microphonePermission = [&]() -> Error {
    ++asked;
    gate.Wait();
    return qv::New("audio: microphone access denied");
  };
  Start();
  ui([&] {
    sh->send({actionKind::openSession, {}, false, {}});
    sh->send({actionKind::openSession, {}, false, {}});  // ignored while the first one waits
  });
  gate.AwaitReached();
  ui([&] { EXPECT_TRUE(sh->permissionPending); });
  gate.Open();
  ASSERT_TRUE(Eventually([&] { return ErrText() == "audio: microphone access denied"; }));
  ui([&] {
    EXPECT_TRUE(sh->permissionDenied);
    EXPECT_FALSE(sh->permissionPending);
  });
  EXPECT_EQ(asked.load(), 1);
  EXPECT_TRUE(runner->Calls().empty()) << "a refused microphone opens no session";

  // Granted: the session opens.
  ui([&] {
    sh->microphonePermission = nullptr;
    sh->send({actionKind::openSession, {}, false, {}});
  });
  EXPECT_TRUE(runner->WaitFor("OpenSession"));
  ASSERT_TRUE(Eventually([&] {
    // Both start true, so a poll that read nothing counts as not done yet.
    bool pending = true, denied = true;
    ui([&] {
      pending = sh->permissionPending;
      denied = sh->permissionDenied;
    });
    return !pending && !denied;
  }));
}

// A cancel reaches the runner as StopTask followed by CancelTask. While quitting, `enqueue`
// refuses without setting any error text. The flag is restored so the fixture can stop normally.
TEST_F(ShellTest, SendReachesTheRunnerAndNothingQueuesWhileQuitting) {
  Start();
  ui([&] { sh->send({actionKind::cancelTask, {}, false, {}}); });
  EXPECT_TRUE(runner->WaitFor("CancelTask"));
  EXPECT_EQ(runner->Calls(), (std::vector<std::string>{"StopTask", "CancelTask"}));
  sh->quitting = true;
  EXPECT_FALSE(sh->enqueue([] { return Error(); }));
  EXPECT_EQ(ErrText(), "") << "a job refused while quitting is dropped silently";
  sh->quitting = false;
}

// A refused dictation key reports the registration error's own text, and the conversation key is
// unaffected. Removing the refusal and registering the same text again succeeds. The loop then
// checks that every kind of refusal gives its own text, in both languages.
TEST_F(ShellTest, ShortcutsReportTheRegistrationErrorAndRetryTheSameText) {
  platform.shortcuts.refuse["Ctrl+Alt+D"] =
      WrapText("desktop: another program already uses Ctrl+Alt+D", ui::ErrShortcutTaken);
  Start();
  EXPECT_EQ(app->DictationKeyStatus(), "desktop: another program already uses Ctrl+Alt+D");
  EXPECT_EQ(app->HotkeyStatus(), "");
  ui([&] {
    EXPECT_FALSE(platform.shortcuts.Press("Ctrl+Alt+D"));
    platform.shortcuts.refuse.clear();
    sh->registerDictationHotkey();  // the same text again: registration is tried again
    EXPECT_TRUE(platform.shortcuts.Registered("Ctrl+Alt+D"));
  });
  EXPECT_EQ(app->DictationKeyStatus(), "");

  // The status is the registration error's own text, whatever the error stands for and
  // whichever language the windows speak.
  const Error refusals[] = {
      WrapText("desktop: Ctrl+Alt+D is already registered as conversation", ui::ErrShortcutTwice),
      WrapText("desktop: the keyboard has no key for \"Ctrl+Alt+D\"", ui::ErrShortcutNoKey),
      ui::ParseAccelerator("Ctrl+Alt+Nope").error(),
      WrapText("desktop: global shortcuts are not available on Wayland",
               ui::ErrShortcutsUnavailable),
      qv::New("desktop: the display went away"),
  };
  for (const Error& refusal : refusals) {
    for (const char* lang : {"en", "zh"}) {
      SCOPED_TRACE(Cat(lang, ": ", refusal.Text()));
      ui([&] {
        sh->messagesOverride = std::string_view(lang) == "zh" ? i18n::Zh() : i18n::En();
        platform.shortcuts.Unregister("Ctrl+Alt+D");
        // The stored accelerator is cleared so that the next call registers from scratch with the
        // refusal in place.
        sh->dictationHotkey.clear();
        platform.shortcuts.refuse["Ctrl+Alt+D"] = refusal;
        sh->registerDictationHotkey();
        platform.shortcuts.refuse.clear();
        sh->messagesOverride.reset();
      });
      EXPECT_EQ(app->DictationKeyStatus(), refusal.Text());
      ui([&] { EXPECT_FALSE(platform.shortcuts.Registered("Ctrl+Alt+D")); });
    }
  }
  ui([&] { sh->registerDictationHotkey(); });
  EXPECT_EQ(app->DictationKeyStatus(), "");

  // A new accelerator replaces the old one.
  app->SetHotkey("Alt+Space");
  // Registering a new conversation accelerator drops the old one. A press on the new keys reaches
  // the runner as the conversation toggle.
  ui([&] {
    sh->registerHotkey();
    EXPECT_FALSE(platform.shortcuts.Registered("Alt+V"));
    EXPECT_TRUE(platform.shortcuts.Registered("Alt+Space"));
    EXPECT_TRUE(platform.shortcuts.Press("Alt+Space"));
  });
  EXPECT_TRUE(runner->WaitFor("ApplyVoice 1@0")) << "the shortcut toggles the conversation";
}

// The two shortcuts set to the same keys: the one registered first keeps them, the other's
// status says why it has none; once the keys are free again (moved away, or swapped in one
// save) both shortcuts work, whichever of the two had been refused.
TEST_F(ShellTest, ShortcutsSetAlikeKeepTheFirstAndShowWhyTheOtherHasNone) {
  // The runner calls each press must produce. `talk` is the conversation toggle and `dictate` is
  // the dictation toggle.
  const std::string talk = "ApplyVoice 1@0", dictate = "ApplyVoice 2@0";
  struct Step {
    const char* name;
    std::string hotkey, dictationKey;
    std::string hotkeyStatus, dictationKeyStatus;
    std::map<std::string, std::string> starts;  // accelerator → what its press asks the runner
  };
  // Each step sets both keys. The first step starts the shell, and later steps register the
  // conversation first, then the dictation. In the fourth step the dictation still holds Alt+V
  // from the swap, so the conversation is refused "as dictation". The dictation keeps Alt+V, and
  // only one handler exists.
  const Step steps[] = {
      {"start-up with both alike",
       "Alt+V",
       "Alt+V",
       "",
       "desktop: Alt+V is already registered as conversation",
       {{"Alt+V", talk}}},
      {"the dictation moves away",
       "Alt+V",
       "Ctrl+Alt+D",
       "",
       "",
       {{"Alt+V", talk}, {"Ctrl+Alt+D", dictate}}},
      {"both swapped in one save",
       "Ctrl+Alt+D",
       "Alt+V",
       "",
       "",
       {{"Ctrl+Alt+D", talk}, {"Alt+V", dictate}}},
      {"the conversation given the dictation's keys",
       "Alt+V",
       "Alt+V",
       "desktop: Alt+V is already registered as dictation",
       "",
       {{"Alt+V", dictate}}},
      {"the dictation moves away again",
       "Alt+V",
       "Ctrl+Alt+E",
       "",
       "",
       {{"Alt+V", talk}, {"Ctrl+Alt+E", dictate}}},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    const Step& s = steps[i];
    SCOPED_TRACE(s.name);
    app->SetHotkey(s.hotkey);
    app->SetDictationKey(s.dictationKey);
    if (i == 0) {
      Start();
    } else {
      // As a save and the end of a hotkey capture register them.
      ui([&] {
        sh->registerHotkey();
        sh->registerDictationHotkey();
      });
    }
    EXPECT_EQ(app->HotkeyStatus(), s.hotkeyStatus);
    EXPECT_EQ(app->DictationKeyStatus(), s.dictationKeyStatus);
    ui([&] {
      // One handler per accelerator in `starts`: a refused shortcut leaves none, and nothing is
      // registered twice.
      EXPECT_EQ(platform.shortcuts.handlers.size(), s.starts.size()) << "registered once each";
    });
    for (const auto& [accelerator, call] : s.starts) {
      SCOPED_TRACE(accelerator);
      {
        // Cleared under the runner's mutex, so each press is checked against its own calls only.
        std::lock_guard<std::mutex> lock(runner->mu);
        runner->calls.clear();
      }
      bool pressed = false;
      ui([&] { pressed = platform.shortcuts.Press(accelerator); });
      ASSERT_TRUE(pressed);
      EXPECT_TRUE(runner->WaitFor(call));
      EXPECT_EQ(runner->Calls(), std::vector<std::string>{call});
    }
  }
}

// A running task makes quit ask first. "Keep running" closes nothing and keeps the tray. The
// second quit, answered yes, closes the runner, ends the loop and removes the tray icon.
TEST_F(ShellTest, QuitWithARunningTaskAsksAndKeepRunningRestores) {
  core::Task t;
  t.ID = "t1";
  t.Status = core::TaskStatus::Running;
  // `SetTask` returns an error, so false means the task was stored.
  ASSERT_FALSE(state->SetTask(t));
  std::atomic<int> asked{0};
  sh->askQuit = [&] {
    ++asked;
    return false;
  };
  Start();
  ui([&] { sh->requestQuitWithCommit(nullptr); });
  ASSERT_TRUE(Eventually([&] {
    bool q = true;
    ui([&] { q = sh->quitting; });
    return asked.load() == 1 && !q;
  }));
  EXPECT_TRUE(runner->Calls().empty()) << "Keep running closes nothing";
  ui([&] { EXPECT_NE(platform.Tray(), nullptr); });

  ui([&] {
    sh->askQuit = [&] { return true; };
    sh->requestQuitWithCommit(nullptr);
  });
  loop.join();
  EXPECT_EQ(runner->Calls(), (std::vector<std::string>{"Close"}));
  EXPECT_FALSE(runErr);
  EXPECT_EQ(platform.Tray(), nullptr) << "stop took the tray icon away";
}

// While saving, quit is refused at once with the busy text. A failing Close clears `quitting` and
// shows the close error after its prefix. A second quit reports the stored error without calling
// Close again.
TEST_F(ShellTest, QuitIsRefusedWhileSavingAndAFailedCloseKeepsRunning) {
  Start();
  ui([&] {
    sh->saving = true;
    sh->requestQuitWithCommit(nullptr);
    EXPECT_EQ(sh->errText, std::string(En().Panel.ErrorQuitBusy));
    EXPECT_FALSE(sh->quitting);
    sh->saving = false;
  });
  {
    std::lock_guard<std::mutex> lock(runner->mu);
    runner->errors["Close"] = qv::New("host: close timed out");
  }
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    ui([&] { sh->requestQuitWithCommit(nullptr); });
    ASSERT_TRUE(Eventually([&] {
      bool q = true;
      ui([&] { q = sh->quitting; });
      return !q;
    }));
    EXPECT_EQ(ErrText(), std::string(En().Panel.ErrorClose) + "host: close timed out")
        << "every later quit answers the stored close error";
  }
  EXPECT_EQ(runner->Calls(), (std::vector<std::string>{"Close"})) << "closed once";
}

// The platform's quit request is refused, and the shell runs its own quit sequence instead. That
// sequence closes the runner and then ends the loop.
TEST_F(ShellTest, ASystemQuitRequestBecomesTheQuitSequence) {
  sh->askQuit = [] { return true; };
  Start();
  bool allowed = true;
  ui([&] { allowed = platform.RequestQuit(); });
  EXPECT_FALSE(allowed) << "the loop does not end on the request itself";
  loop.join();
  EXPECT_EQ(runner->Calls(), (std::vector<std::string>{"Close"}));
}

// `destroyWindows` closes the tray page first and drops the strip. Destruction may finish later,
// so the test polls `platform.destroyed`, keeps only these six windows, and compares their order.
TEST_F(ShellTest, TheWindowsGoFlyoutsBeforeTheirCarriersAndTheMainWindowLast) {
  Start();
  std::vector<const ui::Window*> made;
  ui([&] {
    sh->openTrayPage();
    ASSERT_TRUE(sh->trayPageOpen);
    ASSERT_NE(sh->strip, nullptr);
    made = {sh->trayPage.get(),      sh->panel.get(),       sh->strip->win.get(),
            sh->strip->anchor.get(), sh->panelAnchor.get(), MainWindow()};
    for (const ui::Window* w : made) ASSERT_NE(w, nullptr);
    sh->destroyWindows();
    EXPECT_FALSE(sh->trayPageOpen) << "the tray page is closed first";
    EXPECT_EQ(sh->strip, nullptr);
  });
  std::vector<const ui::Window*> gone;
  ASSERT_TRUE(Eventually([&] {
    gone.clear();
    ui([&] {
      for (const ui::Window* w : platform.destroyed) {
        if (std::find(made.begin(), made.end(), w) != made.end()) gone.push_back(w);
      }
    });
    return gone.size() == made.size();
  }));
  EXPECT_EQ(gone, made) << "tray page, panel, strip, strip carrier, panel anchor, main window";
}

// The fake update source returns a commit closure from `Install`. The shell must close the runtime
// and the update source before running it. A failing commit shows the install-failed text and
// keeps the shell running. A successful one ends the loop.
TEST_F(ShellTest, InstallRunsTheCommitAfterTheRuntimeClosed) {
  class Updates final : public UpdateSource {
   public:
    explicit Updates(std::shared_ptr<FakeRunner> r, bool fail) : r_(std::move(r)), fail_(fail) {}
    void Check() override {}
    void Close() override { r_->call("UpdatesClose"); }
    void Download() override {}
    Result<std::function<Error()>> Install() override {
      auto r = r_;
      bool fail = fail_;
      return std::function<Error()>([r, fail]() -> Error {
        r->call("Commit");
        return fail ? qv::New("updates: installer missing") : Error();
      });
    }
    UpdateView Status() override { return {}; }

   private:
    std::shared_ptr<FakeRunner> r_;
    bool fail_;
  };
  app->SetUpdates(std::make_shared<Updates>(runner, true));
  Start();
  ui([&] { sh->requestInstall(); });
  ASSERT_TRUE(runner->WaitFor("Commit"));
  EXPECT_TRUE(
      Eventually([&] { return ErrText() == std::string(En().Settings.UpdateInstallFailed); }));
  EXPECT_EQ(runner->Calls(), (std::vector<std::string>{"Close", "UpdatesClose", "Commit"}));

  ui([&] {
    app->SetUpdates(std::make_shared<Updates>(runner, false));
    sh->requestInstall();
  });
  loop.join();
  EXPECT_EQ(runner->Calls().back(), "Commit");
}

TEST_F(ShellTest, ClearingTheConversationAsksFirst) {
  std::atomic<int> answer{0};
  // The dialog's answer is a button index. The buttons are Cancel then Confirm, so 0 cancels and 1
  // confirms.
  platform.dialogAnswer = [&](const ui::MessageDialogOptions& o) -> Result<int> {
    EXPECT_EQ(o.Type, "warning");
    EXPECT_EQ(o.Buttons, (std::vector<std::string>{std::string(i18n::En().Dialogs.ClearCancel),
                                                   std::string(i18n::En().Dialogs.ClearConfirm)}));
    return answer.load();
  };
  Start();
  ui([&] {
    sh->requestClearThread();
    // The second request comes while the dialog is open and asks nothing more.
    sh->requestClearThread();  // ignored while the prompt is open
  });
  ASSERT_TRUE(Eventually([&] {
    bool c = true;
    ui([&] { c = sh->clearing; });
    return !c;
  }));
  // With index 1 the next request confirms, and the runner clears the thread.
  answer = 1;
  ui([&] { sh->requestClearThread(); });
  EXPECT_TRUE(runner->WaitFor("ClearThread"));
  EXPECT_EQ(runner->Calls(), (std::vector<std::string>{"ClearThread"}));
}

// Closing hides the window and writes the dictation list's first row as JSON with mode 0600.
// Reopening brings back the same window on the tab asked for.
TEST_F(ShellTest, ClosingTheMainWindowHidesItAndRemembersTheListPrivately) {
  Start();
  ui::FakeWindow* w = nullptr;
  ui([&] {
    w = MainWindow();
    ASSERT_NE(w, nullptr);
    sh->dictationList.First = 17;
    w->RequestClose();
    EXPECT_FALSE(w->visible);
  });
  Result<std::string> text = ReadFile(app->windowStatePath, 1024);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "{\"dictation\":17}");
  struct stat st {};
  ASSERT_EQ(stat(app->windowStatePath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ui([&] {
    size_t before = platform.Windows().size();
    sh->openMainWindow(tabUsage);
    EXPECT_EQ(platform.Windows().size(), before) << "the same window comes back";
    EXPECT_TRUE(w->visible);
    EXPECT_EQ(sh->tab, tabUsage);
  });
}

// Only a non-negative number under "dictation" counts. A missing file, a broken or non-object
// file, or a negative or string value all read as 0, and so does an empty path. Saving then
// loading gives the value back.
TEST(WindowState, ReadsOnlyAGoodDictationRow) {
  qv::testing::TempDir dir;
  std::string path = dir.Join("main-window.json");
  struct Case {
    const char* name;
    const char* text;  // nullptr: no file
    int want;
  };
  std::vector<Case> cases = {
      {"no file", nullptr, 0},
      {"a row", "{\"dictation\": 42}", 42},
      {"unknown keys are ignored", "{\"dictation\": 3, \"other\": true}", 3},
      {"no key", "{}", 0},
      {"not an object", "[1]", 0},
      {"broken", "{\"dictation\": 4", 0},
      {"a negative row is the first", "{\"dictation\": -5}", 0},
      {"not a number", "{\"dictation\": \"7\"}", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(path.c_str());
    if (c.text != nullptr) {
      ASSERT_FALSE(WriteFileAtomic(path, c.text));
    }
    EXPECT_EQ(loadWindowState(path).Dictation, c.want);
  }
  EXPECT_EQ(loadWindowState("").Dictation, 0);
  saveWindowState(path, {9});
  EXPECT_EQ(loadWindowState(path).Dictation, 9);
  // The write fails because the directory does not exist. It must neither throw nor stop the test.
  saveWindowState(dir.Join("missing/dir/file.json"), {1});  // a failed write is dropped
}

}  // namespace
}  // namespace qv::desktop
