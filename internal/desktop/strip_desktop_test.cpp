// The voice strip and its orb on a real desktop: Xvfb with openbox, the accessibility bus and a
// tray, started by scripts/with-services.sh. Without a focused field the strip sits above the
// bottom of the work area with the orb above it; with the text field of another application
// focused, a dictation's strip attaches to that field, and clicking the strip leaves the focus in
// the field. Pictures of the strip and the orb are kept as test artifacts. The loop runs on this
// test's main thread; the checks run on a second thread.

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "internal/desktop/app/fake_runner_test.h"
#include "internal/desktop/desktop_fixture_test.h"
#include "internal/desktop/shell.h"
#include "internal/desktop/ui/desktop_picture_test.h"
#include "internal/desktop/voice/strip.h"
#include "internal/testing/command.h"
#include "internal/testing/services.h"

#ifdef QV_HAVE_TEXTFIELD_APP
#include "internal/dictation/native/desktop_harness.h"
#endif

namespace qv::desktop {
namespace {

#ifdef QV_HAVE_TEXTFIELD_APP

using qv::testing::RunCommand;
namespace native = qv::dictation::native;

using native::desktoptest::Eventually;
// Long enough for a loaded machine; only a hang runs into it.
constexpr Duration patience = std::chrono::seconds(15);

// What the UI thread knows of the strip and the orb.
struct Seen {
  bool shown = false, orbShown = false;
  ui::Rect rect, frame, orbFrame, work;
};

class StripOnTheDesktop : public DesktopTest {};

TEST_F(StripOnTheDesktop, PlacedAboveTheWorkAreaOrTheFocusedFieldAndNeverTakesTheFocus) {
  QV_NEED_SERVICES("QV_TEST_DISPLAY", "QV_TEST_WINDOW_MANAGER", "QV_TEST_TRAY",
                   "QV_TEST_ACCESSIBILITY");
  setenv("QV_DESKTOP_REDUCED_MOTION", "0", 1);
  TakeDesktop(/*dark=*/true);
  std::shared_ptr<native::Shims> shims = native::NewSystemShims();
  ASSERT_NO_FATAL_FAILURE(OpenPlatform());
  ui::Platform& p = *platform;
  state->SetReady(true);
  MakeApp(std::make_shared<FakeRunner>());
  core::Meter meter;
  meter.Set(0.6f);
  app->meter = &meter;
  shell sh(app.get(), &p);
  sh.focusedFrame = [shims]() -> std::optional<ui::Rect> {
    native::Frame f = shims->FocusedFrame();
    if (!f.OK) return std::nullopt;
    return ui::Rect{static_cast<int>(std::lround(f.X)), static_cast<int>(std::lround(f.Y)),
                    static_cast<int>(std::lround(f.W)), static_cast<int>(std::lround(f.H))};
  };
  sh.makeNonKeyWindow = [shims](uint64_t id) { shims->MakeNonKeyWindow(id); };

  auto seen = [&] {
    Seen s;
    p.RunOnMain([&] {
      if (!sh.strip) return;
      s.shown = sh.strip->shown;
      s.rect = sh.strip->rect;
      s.work = sh.strip->targetWork;
      s.frame = sh.strip->win->Frame();
      if (sh.strip->visual) {
        s.orbShown = sh.strip->visual->shown;
        s.orbFrame = sh.strip->visual->win->Frame();
      }
    });
    return s;
  };
  auto setVoice = [&](core::VoiceMode mode, bool busy, std::string phase) {
    core::VoiceState v = state->Snapshot().Voice;
    v.ID++;
    v.Revision++;
    v.Mode = mode;
    v.Busy = busy;
    state->SetVoicePhase(v, std::move(phase));
  };

  std::string stripShot = qv::testing::ArtifactPath("strip-conversation.png");
  std::string dictationShot = qv::testing::ArtifactPath("strip-dictation.png");
  auto check = [&] {
    // A conversation with nothing focused: centred 96 points above the work area's bottom,
    // the orb 8 points above the strip.
    state->OpenSession();
    setVoice(core::VoiceMode::VoiceConversation, false, "");
    Seen s;
    ASSERT_TRUE(Eventually(
        [&] {
          s = seen();
          return s.shown && s.orbShown && s.frame == s.rect && s.orbFrame.Width == 148 &&
                 s.orbFrame.Y + 148 + 8 == s.rect.Y;
        },
        patience))
        << "strip " << s.frame.X << "," << s.frame.Y << " " << s.frame.Width << "x"
        << s.frame.Height << " wanted " << s.rect.X << "," << s.rect.Y << "; orb " << s.orbFrame.X
        << "," << s.orbFrame.Y;
    EXPECT_EQ(s.rect.Y + s.rect.Height, s.work.Y + s.work.Height - dictBarLift);
    EXPECT_EQ(s.rect.X + s.rect.Width / 2, s.work.X + s.work.Width / 2);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    ui::Rect both = s.rect.Union(s.orbFrame);
    ASSERT_TRUE(Photograph({both.X - 8, both.Y - 8, both.Width + 16, both.Height + 16}, stripShot));

    state->EndSession();
    setVoice(core::VoiceMode::VoiceNone, false, "");
    ASSERT_TRUE(Eventually([&] { return !seen().shown && !seen().orbShown; }, patience));

    // Another application's text field has the focus: a dictation's strip attaches to it.
    auto field = native::desktoptest::TextFieldApp::Start(*shims, {"--a11y"});
    ASSERT_TRUE(field) << field.error().Text();
    native::Frame f;
    ASSERT_TRUE(Eventually(
        [&] {
          f = shims->FocusedFrame();
          return f.OK;
        },
        patience))
        << "accessibility never saw the focused field";
    std::string front = shims->FrontApp();
    p.RunOnMain([&] { sh.requestVoice(core::VoiceAction::VoiceToggleDictation); });
    state->OpenSession();
    setVoice(core::VoiceMode::VoiceDictation, true, "listening");
    ASSERT_TRUE(Eventually(
        [&] {
          s = seen();
          return s.shown && s.frame == s.rect;
        },
        patience));
    int fieldTop = static_cast<int>(std::lround(f.Y));
    int fieldBottom = static_cast<int>(std::lround(f.Y + f.H));
    bool above = s.rect.Y + s.rect.Height + dictBarGap == fieldTop;
    bool below = s.rect.Y == fieldBottom + dictBarGap;
    EXPECT_TRUE(above || below) << "strip at y " << s.rect.Y << ", field " << fieldTop << ".."
                                << fieldBottom;
    EXPECT_NEAR(s.rect.X + s.rect.Width / 2.0, f.X + f.W / 2, 1.5);

    // Clicking the strip leaves the focus in the field.
    RunCommand("xdotool mousemove " + std::to_string(s.rect.X + s.rect.Width / 2) + " " +
               std::to_string(s.rect.Y + s.rect.Height / 2) + " click 1");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(shims->FrontApp(), front);
    native::Frame after = shims->FocusedFrame();
    EXPECT_TRUE(after.OK) << "the field lost the focus";
    EXPECT_EQ(after.Y, f.Y);
    RunCommand("xdotool mousemove 5 5");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(Photograph({s.rect.X - 8, std::min(s.rect.Y, fieldTop) - 8, s.rect.Width + 16,
                            std::abs(fieldBottom - s.rect.Y) + s.rect.Height + 16},
                           dictationShot));
  };
  Error runErr = RunShell(sh, check);
  EXPECT_FALSE(runErr) << runErr.Text();
  EXPECT_GT(Measure(stripShot).colours, 20) << "the strip's picture is blank";
  EXPECT_GT(Measure(dictationShot).colours, 20) << "the dictation strip's picture is blank";
}

#endif  // QV_HAVE_TEXTFIELD_APP

}  // namespace
}  // namespace qv::desktop
