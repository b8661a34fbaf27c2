#pragma once
// The voice strip, the orb and the panel with their windows on the fake platform and the window
// seams replaced, for tests. The shell is not started: the test is the UI thread.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/desktop/app/english_app_test.h"
#include "internal/desktop/app/fake_runner_test.h"
#include "internal/desktop/shell.h"
#include "internal/desktop/ui/fake_platform.h"
#include "internal/desktop/voice/strip.h"
#include "internal/testing/fake_clock.h"

namespace qv::desktop {

class VoiceWindowsTest : public ::testing::Test {
 protected:
  // Builds the shell around an English App on the fake clock and the state the test may have
  // prepared, and its voice windows. Showing and hiding a window is logged by `name`; the screens
  // are `areas` with the pointer at `cursor`; the focused field is `field` when `hasField`.
  void BuildShell() {
    runner = std::make_shared<FakeRunner>();
    app = EnglishApp(runner, state.get());
    app->clock = &clock;
    sh = std::make_unique<shell>(app.get(), &platform, clock);
    sh->ops.show = [this](ui::Window* w) {
      log.push_back("show " + name(w));
      w->Show(false);
    };
    sh->ops.hide = [this](ui::Window* w) {
      log.push_back("hide " + name(w));
      w->Hide();
    };
    sh->ops.screens = [this] { return std::make_pair(areas, cursor); };
    sh->ops.pointer = [this] { return cursor; };
    sh->ops.focused = [this] { return std::make_pair(field, hasField); };
    ASSERT_FALSE(sh->newVoiceStrip());
    ASSERT_FALSE(sh->newVoiceVisual());
    ASSERT_FALSE(sh->newPanelAnchor());
    ASSERT_FALSE(sh->newPanel());
  }

  // An open session with a conversation going on (voice 1 at revision 1).
  void Conversation() {
    state->OpenSession();
    core::VoiceState v;
    v.ID = 1;
    v.Revision = 1;
    v.Mode = core::VoiceMode::VoiceConversation;
    state->SetVoice(v);
  }

  // The name a window has in `log`.
  virtual std::string name(ui::Window* w) const = 0;

  qv::testing::FakeClock clock;
  ui::FakePlatform platform;
  std::unique_ptr<core::State> state = core::NewState();
  std::shared_ptr<FakeRunner> runner;
  std::unique_ptr<App> app;
  std::unique_ptr<shell> sh;
  std::vector<std::string> log;
  std::vector<ui::Rect> areas = {{0, 24, 1280, 776}};
  ui::Point cursor{640, 400};
  ui::Rect field;
  bool hasField = false;
};

}  // namespace qv::desktop
