#pragma once
// A settings page's shell for tests: an English App with a configured settings record and a
// shell that is built but not running. Jobs wait in the queue until the test runs them, and what
// they post to the UI thread runs at once on the test's thread.

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "internal/desktop/shell.h"
#include "internal/desktop/ui/fake_platform.h"
#include "internal/desktop/ui/recorder.h"
#include "internal/testing/fake_clock.h"

namespace qv::desktop {

class SettingsPageTest : public ::testing::Test {
 protected:
  // The App with `c` committed; the test installs its hooks before `MakeShell`.
  void MakeApp(const settings::Config& c) {
    state = core::NewState();
    app = New(nullptr, state.get());
    auto loc = std::make_shared<localization>();
    loc->current = i18n::NewCurrent("en");
    app->localization = loc;
    app->ConfigureSettings({}, nullptr, c);
  }
  void MakeShell() {
    sh = std::make_unique<shell>(app.get(), &platform, clock);
    sh->postMain = [](std::function<void()> fn) { fn(); };
    sh->buildSettingsWindow();
  }
  // An OpenAI configuration.
  static settings::Config OpenAI() {
    settings::Config c;
    c.Provider = "openai";
    c.Endpoint = "https://api.openai.com/v1";
    c.Model = "gpt-4o";
    return c;
  }
  // A page 560 wide drawn by `fn` inside a full-width column.
  static ui::Recorder Page(std::function<void(ui::Ctx&)> fn) {
    return ui::Recorder([fn](ui::Ctx& c) { c.Column([&] { fn(c); }).FillWidth(); }, 560, 900);
  }
  // Runs the next waiting job as the worker would; false when none waits.
  bool RunJob() {
    std::optional<job> j = sh->jobs.TryRecv();
    if (!j) return false;
    (*j)();
    return true;
  }
  const i18n::Messages& En() { return i18n::En(); }

  ui::FakePlatform platform;
  qv::testing::FakeClock clock;
  std::unique_ptr<core::State> state;
  std::unique_ptr<App> app;
  std::unique_ptr<shell> sh;
};

}  // namespace qv::desktop
