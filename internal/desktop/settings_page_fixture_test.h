#pragma once
// A settings page's shell for tests: an English App with a configured settings record and a
// shell that is built but not running. Jobs wait in the queue until the test runs them, and what
// they post to the UI thread runs at once on the test's thread. Also finding a row's control by
// role, since a settings row's label text carries the same accessible name as its control.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/desktop/app/english_app_test.h"
#include "internal/desktop/shell.h"
#include "internal/desktop/ui/fake_platform.h"
#include "internal/desktop/ui/recorder.h"
#include "internal/testing/fake_clock.h"

namespace qv::desktop {

// The guide's services as the page tests play them: the pack reports the test sets, and the
// downloads the page asks for, recorded under `mu` (the page may ask from a download thread).
struct guideStandIn {
  using Names = std::vector<std::string>;

  std::mutex mu;
  std::vector<ModelReport> reports;  // guarded by mu
  std::vector<Names> features;       // guarded by mu
  Names singles;                     // guarded by mu

  // The hooks: the reports when `withReports`, a feature's download when `withFeature`, and a
  // single pack's download when `withSingle`.
  GuideDeps Deps(bool withReports, bool withFeature, bool withSingle) {
    GuideDeps g;
    if (withReports) {
      g.Reports = [this] {
        std::lock_guard lock(mu);
        return reports;
      };
    }
    if (withFeature) {
      g.DownloadFeature = [this](const Context& ctx, Names ids) -> Error {
        std::lock_guard lock(mu);
        features.push_back(ids);
        return ctx.Err();
      };
    }
    if (withSingle) {
      g.Download = [this](const Context& ctx, std::string id) -> Error {
        std::lock_guard lock(mu);
        singles.push_back(id);
        return ctx.Err();
      };
    }
    return g;
  }
};

class SettingsPageTest : public ::testing::Test {
 protected:
  // The App with `c` committed; the test installs its hooks before `MakeShell`.
  void MakeApp(const settings::Config& c, std::shared_ptr<runnerActions> runner = nullptr) {
    state = core::NewState();
    app = EnglishApp(std::move(runner), state.get());
    app->ConfigureSettings({}, nullptr, c);
  }
  // The shell around the App; what is posted to the UI thread goes through `post`, which runs it
  // at once unless the test says otherwise.
  void MakeShell(std::function<void(std::function<void()>)> post = nullptr) {
    sh = std::make_unique<shell>(app.get(), &platform, clock);
    sh->postMain = post ? std::move(post) : [](std::function<void()> fn) { fn(); };
    sh->buildSettingsWindow();
  }
  // (Re)builds the App with `c` committed and the shell around it.
  void Build(const settings::Config& c = {}) {
    sh.reset();
    app.reset();
    MakeApp(c);
    MakeShell();
  }
  // A recorder drawing the shell's tab `page`, 560 wide.
  ui::Recorder TabPage(void (shell::*page)(ui::Ctx&, const instrumentPalette&),
                       float height = 1200) {
    return ui::Recorder([this, page](ui::Ctx& c) { (sh.get()->*page)(c, sh->palette()); }, 560,
                        height);
  }
  // The element of that name with that role (a switch, a text area, a combo box…).
  static ui::Recorder::Found Control(const ui::Recorder& r, std::string_view name, ui::Role role) {
    for (const ui::Recorder::Found& f : r.FindAll(name)) {
      if (f.role == role) return f;
    }
    return {};
  }
  // Clicks the middle of an element found before; false when it was not found.
  static bool ClickOn(ui::Recorder& r, const ui::Recorder::Found& f) {
    if (!f) return false;
    r.ClickAt({f.bounds.X + f.bounds.W / 2, f.bounds.Y + f.bounds.H / 2});
    return true;
  }
  // Clicks the switch of a row.
  static bool Flip(ui::Recorder& r, std::string_view row) {
    return ClickOn(r, Control(r, row, ui::Role::Switch));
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
  // Runs the next waiting job as the worker would, its error into `out` when given; false when
  // none waits.
  bool RunJob(Error* out = nullptr) {
    std::optional<job> j = sh->jobs.TryRecv();
    if (!j) return false;
    Error err = (*j)();
    if (out != nullptr) *out = err;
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
