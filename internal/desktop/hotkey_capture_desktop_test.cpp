// Hotkey capture on a real X server (Xvfb with openbox, started by scripts/with-services.sh):
// the X server's own key events (keycode, keysym and modifier state, sent with xdotool) reach a
// focused field of a Qt window, and the capture turns them into accelerators while the global
// shortcuts, real key grabs, are suspended and restored afterwards.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "internal/desktop/desktop_fixture_test.h"
#include "internal/desktop/shell.h"
#include "internal/desktop/ui/desktop_keyboard_test.h"
#include "internal/testing/command.h"
#include "internal/testing/eventually.h"
#include "internal/testing/services.h"

namespace qv::desktop {
namespace {

using qv::testing::Eventually;
using qv::testing::RunCommand;

// The platform's registry with every firing counted instead of starting a voice request.
class countingShortcuts final : public ui::ShortcutRegistry {
 public:
  explicit countingShortcuts(ui::ShortcutRegistry& real) : real_(real) {}
  Error Register(std::string_view accelerator, std::function<void()>) override {
    return real_.Register(accelerator, [this] { ++fired; });
  }
  void Unregister(std::string_view accelerator) override { real_.Unregister(accelerator); }
  std::atomic<int> fired{0};

 private:
  ui::ShortcutRegistry& real_;
};

class HotkeyCaptureOnTheDesktop : public DesktopTest {};

TEST_F(HotkeyCaptureOnTheDesktop, RealKeyEventsBecomeAcceleratorsWhileTheGrabsAreSuspended) {
  QV_NEED_SERVICES("QV_TEST_DISPLAY", "QV_TEST_WINDOW_MANAGER");
  ASSERT_NO_FATAL_FAILURE(OpenDesktop());
  ui::Platform& p = *platform;
  MakeApp();
  app->ConfigureSettings({}, nullptr, settings::Config{});
  app->SetHotkey("Ctrl+Alt+K");
  app->SetDictationKey("Ctrl+Alt+L");
  shell sh(app.get(), &p);
  countingShortcuts counting(p.Shortcuts());
  std::unique_ptr<ui::Window> win;

  auto xdo = [](const std::string& args) {
    auto r = RunCommand("xdotool " + args);
    EXPECT_EQ(r.ExitCode(), 0) << r.output;
  };
  auto armed = [&] {
    int a = 0;
    p.RunOnMain([&] { a = sh.hotkeyArmed; });
    return a;
  };
  auto draftOf = [&](int field) {
    std::string s;
    p.RunOnMain([&] { s = field == dictationHotkey ? sh.draft.DictationHotkey : sh.draft.Hotkey; });
    return s;
  };

  auto steps = [&] {
    ui::Rect frame;
    p.RunOnMain([&] {
      sh.buildSettingsWindow();
      sh.shortcuts = &counting;
      sh.registerHotkey();
      sh.registerDictationHotkey();
      ui::WindowOptions o;
      o.Title = "qv hotkey capture";
      o.Width = 240;
      o.Height = 120;
      o.View = [&sh](ui::Ctx& c) {
        c.Root().Padding(10);
        c.Button("shortcut field")
            .FillWidth()
            .FillHeight()
            .Focusable()
            .OnKey([&sh](const ui::KeyEvent& e) { return sh.hotkeyPress(e); });
      };
      win = p.NewWindow(o);
      win->Move(200, 200);
      win->Show(true);
    });
    ASSERT_EQ(app->HotkeyStatus(), "") << "the grab itself must work";
    uint64_t id = 0;
    ASSERT_TRUE(Eventually([&] {
      p.RunOnMain([&] {
        frame = win->Frame();
        id = win->NativeHandle();
      });
      return !frame.Empty() && id != 0;
    }));
    // Keys go to the window that holds the focus: the field's window, once the window manager
    // has given it.
    ASSERT_TRUE(ui::AwaitFocus(id)) << ui::DesktopReport();
    // A modifier left down would change every combination sent here (Alt with Escape is the
    // window manager's own shortcut), so each case starts with every modifier up.
    auto modifiersUp = [&] { xdo("keyup ctrl alt shift super"); };
    modifiersUp();
    // Idle, the combination is the global shortcut.
    xdo("key ctrl+alt+k");
    ASSERT_TRUE(Eventually([&] { return counting.fired.load() == 1; }));
    // The field takes the keyboard focus.
    xdo("mousemove " + std::to_string(frame.X + frame.Width / 2) + " " +
        std::to_string(frame.Y + frame.Height / 2) + " click 1");

    struct Case {
      std::string name;
      int field;
      std::vector<std::string> keys;  // xdotool key specs, in order
      std::string want;               // the field's draft once the capture ended
    };
    std::vector<Case> cases = {
        {"the old conversation hotkey is captured, not fired",
         toggleHotkey,
         {"ctrl+alt+k"},
         "Ctrl+Alt+K"},
        {"the logo key is Cmd; the order of the words is fixed",
         toggleHotkey,
         {"shift+super+k"},
         "Cmd+Shift+K"},
        {"a shifted key is named by its place: the colon key is ;",
         dictationHotkey,
         {"ctrl+shift+semicolon"},
         "Ctrl+Shift+;"},
        {"named keys (the window manager keeps Alt+Space)",
         toggleHotkey,
         {"alt+Return"},
         "Alt+Enter"},
        {"function keys", dictationHotkey, {"ctrl+F5"}, "Ctrl+F5"},
        {"no modifier, a modifier alone and three modifiers are swallowed",
         toggleHotkey,
         {"k", "shift", "ctrl+alt+super+k", "ctrl+j"},
         "Ctrl+J"},
        {"escape leaves the draft as it was", dictationHotkey, {"Escape"}, "Ctrl+F5"},
        {"backspace empties the field's draft", dictationHotkey, {"BackSpace"}, ""},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      p.RunOnMain([&] { sh.armHotkey(c.field); });
      modifiersUp();
      for (const std::string& k : c.keys) xdo("key " + k);
      // The server has routed the keys by now (xdotool waits for it).
      const std::string routed = ui::DesktopReport();
      EXPECT_TRUE(Eventually([&] { return armed() == noHotkey; }, std::chrono::seconds(60)))
          << "still listening; as the keys went, " << routed << "\nnow, " << ui::DesktopReport();
      EXPECT_EQ(draftOf(c.field), c.want);
      EXPECT_EQ(counting.fired.load(), 1) << "a shortcut fired while the capture listened";
    }
    // Back to idle, the accelerators in effect are grabbed again.
    xdo("key ctrl+alt+k");
    EXPECT_TRUE(Eventually([&] { return counting.fired.load() == 2; }));
    xdo("key ctrl+alt+l");
    EXPECT_TRUE(Eventually([&] { return counting.fired.load() == 3; }));
    // Every key went up again: one left down would be repeated into the windows that follow.
    EXPECT_TRUE(Eventually([] { return ui::KeysDown().empty(); })) << ui::DesktopReport();
    p.RunOnMain([&] {
      sh.shortcuts->Unregister(sh.hotkey);
      sh.shortcuts->Unregister(sh.dictationHotkey);
      win.reset();
    });
  };

  Error err = RunLoop(steps);
  EXPECT_FALSE(err) << err.Text();
}

}  // namespace
}  // namespace qv::desktop
