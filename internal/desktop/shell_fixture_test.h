#pragma once
// The shell on the fake platform for tests: its loop runs on a thread of its own; a test reaches
// the UI thread with `ui()`. Also a gate that holds a worker job until the test opens it.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal/desktop/app/english_app_test.h"
#include "internal/desktop/app/fake_runner_test.h"
#include "internal/desktop/shell.h"
#include "internal/desktop/ui/fake_platform.h"
#include "internal/testing/eventually.h"
#include "internal/testing/fake_clock.h"
#include "internal/testing/temp_dir.h"

namespace qv::desktop {

// A voice state of `mode` at revision `rev` (id 1).
inline core::VoiceState voiceState(core::VoiceMode mode, uint64_t rev, bool busy = false) {
  core::VoiceState v;
  v.ID = 1;
  v.Revision = rev;
  v.Mode = mode;
  v.Busy = busy;
  return v;
}

// A gate a job waits at until the test opens it.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false, reached = false;
  void Wait() {
    std::unique_lock<std::mutex> lock(mu);
    reached = true;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
  }
  void AwaitReached() {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return reached; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mu);
    open = true;
    cv.notify_all();
  }
};

// The shell on the fake platform: its loop runs on a thread of its own; the test reaches the UI
// thread with `ui()`.
class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state = core::NewState();
    runner = std::make_shared<FakeRunner>();
    app = EnglishApp(runner, state.get());
    app->SetHotkey("Alt+V");
    app->SetDictationKey("Ctrl+Alt+D");
    app->windowStatePath = dir.Join("main-window.json");
    sh = std::make_unique<shell>(app.get(), &platform, clock);
  }
  void TearDown() override { Stop(); }

  void Start() {
    loop = std::thread([this] { runErr = sh->run(); });
    ASSERT_TRUE(Eventually([&] { return platform.Running(); }));
    ASSERT_TRUE(Eventually([&] {
      bool built = false;
      platform.RunOnMain([&] { built = sh->tray != nullptr || sh->startupErr; });
      return built;
    }));
  }
  void Stop() {
    if (!loop.joinable()) return;
    platform.Quit();
    loop.join();
  }
  // Runs `fn` on the UI thread and waits for it.
  void ui(const std::function<void()>& fn) { ASSERT_TRUE(platform.RunOnMain(fn)); }
  template <class F>
  bool Eventually(F done) {
    return qv::testing::Eventually(std::move(done));
  }
  std::string ErrText() {
    std::string t;
    ui([&] { t = sh->errText; });
    return t;
  }
  i18n::Messages En() { return i18n::En(); }
  // The main window; opened on the home tab when the first surface was the voice panel (as it
  // is while nothing can start yet). UI thread.
  ui::FakeWindow* MainWindow() {
    ui::FakeWindow* w = platform.WindowTitled(std::string(En().Settings.Title));
    if (w != nullptr) return w;
    sh->openMainWindow(tabHome);
    return platform.WindowTitled(std::string(En().Settings.Title));
  }

  qv::testing::TempDir dir;
  qv::testing::FakeClock clock;
  ui::FakePlatform platform;
  std::unique_ptr<core::State> state;
  std::shared_ptr<FakeRunner> runner;
  std::unique_ptr<App> app;
  std::unique_ptr<shell> sh;
  std::thread loop;
  Error runErr;
};

}  // namespace qv::desktop
