// The Qt platform on a real X server (Xvfb with openbox and a tray host, started by
// scripts/with-services.sh). The loop runs on the test's main thread; each test's steps run on
// a second thread that reaches the UI through RunOnMain, drives the pointer and keyboard with
// xdotool and quits the loop at the end.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "internal/base/atomic_file.h"
#include "internal/desktop/ui/accelerator.h"
#include "internal/desktop/ui/desktop_keyboard_test.h"
#include "internal/desktop/ui/desktop_picture_test.h"
#include "internal/desktop/ui/platform.h"
#include "internal/desktop/ui/render.h"
#include "internal/testing/command.h"
#include "internal/testing/eventually.h"
#include "internal/testing/services.h"
#include "internal/testing/temp_dir.h"

namespace qv::desktop::ui {
namespace {

using qv::testing::RunCommand;
using qv::testing::ShellQuote;

// Skips the test (or fails it where services are required) without them; then holds the
// display for this test alone (the focus, the pointer and the tray are shared).
#define QV_NEED(...)             \
  QV_NEED_SERVICES(__VA_ARGS__); \
  qv::testing::ServiceLock desktopLock("desktop")

using qv::testing::Eventually;

// Runs `body` on a second thread while the loop runs here; quits the loop when it returns.
void OnLoop(Platform& p, const std::function<void()>& body) {
  std::thread t;
  Error err = p.Run([&] {
    t = std::thread([&] {
      body();
      p.Quit();
    });
  });
  if (t.joinable()) t.join();
  EXPECT_FALSE(err) << err.Text();
}

std::unique_ptr<Platform> MustPlatform(QtOptions o = {}) {
  Result<std::unique_ptr<Platform>> p = NewQtPlatform(std::move(o));
  if (!p) {
    ADD_FAILURE() << p.error().Text();
    return nullptr;
  }
  return std::move(*p);
}

std::string Xdo(const std::string& args) {
  return RunCommand("xdotool " + args, {qv::testing::Capture::kOutputAndErrors, true}).output;
}

TEST(QtPlatform, WindowsPaintTakeClicksAndHangFlyoutsFromCarriers) {
  QV_NEED("QV_TEST_DISPLAY", "QV_TEST_WINDOW_MANAGER");
  auto p = MustPlatform();
  ASSERT_TRUE(p);
  std::atomic<int> frames{0}, clicks{0};
  std::unique_ptr<Window> win, carrier, flyout;
  OnLoop(*p, [&] {
    ASSERT_TRUE(p->RunOnMain([&] {
      WindowOptions o;
      o.Title = "qv toolkit test";
      o.Width = 320;
      o.Height = 200;
      o.View = [&](Ctx& c) {
        ++frames;
        c.Root().Background(Color::RGB(30, 30, 30)).Padding(20);
        c.Button("Press me").Width(120).Height(40).OnClick([&] { ++clicks; });
      };
      win = p->NewWindow(o);
      win->Move(100, 100);
      win->Show(true);

      WindowOptions co;
      co.Carrier = true;
      co.Width = co.Height = 1;
      carrier = p->NewWindow(co);
      WindowOptions fo;
      fo.Parent = carrier.get();
      fo.Anchor = {0, 0, 1, 1};
      fo.Placement = FlyoutPlacement::Top;
      fo.Gap = -1;
      fo.Width = 360;
      fo.Height = 44;
      fo.Focusable = false;
      fo.Frameless = true;
      fo.View = [](Ctx& c) { c.Root().Background(Color::RGB(200, 50, 50)); };
      flyout = p->NewWindow(fo);
      // The carrier at (x + width/2, y + height - 1) puts the flyout exactly over (x, y).
      carrier->Move(500 + 180, 600 + 44 - 1);
      flyout->Show(false);
    }));
    EXPECT_TRUE(Eventually([&] { return frames > 0; })) << "the view was never painted";
    Rect f;
    ASSERT_TRUE(Eventually([&] {
      p->RunOnMain([&] { f = flyout->Frame(); });
      return f == Rect{500, 600, 360, 44};
    })) << f.X
        << "," << f.Y << " " << f.Width << "x" << f.Height;

    // A real click: the pointer moved onto the button and pressed by the X server.
    Rect wf;
    p->RunOnMain([&] { wf = win->Frame(); });
    Xdo("mousemove " + std::to_string(wf.X + 60) + " " + std::to_string(wf.Y + 40) + " click 1");
    // A generous limit: on a loaded machine the click can take seconds to reach the icon.
    EXPECT_TRUE(Eventually([&] { return clicks.load() == 1; }, std::chrono::seconds(30)));

    // Pass-through: the click goes to what lies below.
    p->RunOnMain([&] { win->SetIgnoreMouse(true); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    Xdo("mousemove " + std::to_string(wf.X + 60) + " " + std::to_string(wf.Y + 40) + " click 1");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(clicks.load(), 1) << "a window that ignores the mouse took a click";
    p->RunOnMain([&] {
      win.reset();
      flyout.reset();
      carrier.reset();
    });
  });
}

TEST(QtPlatform, ANonFocusableWindowLeavesTheFocusWhereItWas) {
  QV_NEED("QV_TEST_DISPLAY", "QV_TEST_WINDOW_MANAGER");
  auto p = MustPlatform();
  ASSERT_TRUE(p);
  std::unique_ptr<Window> main, strip;
  OnLoop(*p, [&] {
    p->RunOnMain([&] {
      WindowOptions o;
      o.Title = "qv focus owner";
      o.View = [](Ctx& c) { c.Text("owner"); };
      main = p->NewWindow(o);
      main->Show(true);
    });
    uint64_t mainID = 0;
    p->RunOnMain([&] { mainID = main->NativeHandle(); });
    ASSERT_TRUE(Eventually([&] { return Xdo("getactivewindow") == std::to_string(mainID); },
                           std::chrono::seconds(60)))
        << "the main window never became active";
    p->RunOnMain([&] {
      WindowOptions s;
      s.Title = "qv strip";
      s.Focusable = false;
      s.Frameless = true;
      s.AlwaysOnTop = true;
      s.View = [](Ctx& c) { c.Text("strip"); };
      strip = p->NewWindow(s);
      strip->Move(200, 200);
      strip->Show(false);
    });
    // The strip is on the screen before the focus is looked at.
    uint64_t stripID = 0;
    p->RunOnMain([&] { stripID = strip->NativeHandle(); });
    EXPECT_TRUE(Eventually(
        [&] {
          return RunCommand("xwininfo -id " + std::to_string(stripID)).output.find("IsViewable") !=
                 std::string::npos;
        },
        std::chrono::seconds(60), std::chrono::milliseconds(50)))
        << "the strip never showed";
    bool visible = false;
    p->RunOnMain([&] { visible = strip->Visible(); });
    EXPECT_TRUE(visible);
    EXPECT_EQ(Xdo("getactivewindow"), std::to_string(mainID)) << "showing the strip took the focus";
    p->RunOnMain([&] {
      strip.reset();
      main.reset();
    });
  });
}

TEST(QtPlatform, SavedFramesComeBackAndAreWrittenPrivately) {
  QV_NEED("QV_TEST_DISPLAY", "QV_TEST_WINDOW_MANAGER");
  qv::testing::TempDir dir;
  std::string store = dir.Join("frames.json");
  {
    QtOptions o;
    o.FrameStore = store;
    auto p = MustPlatform(o);
    ASSERT_TRUE(p);
    OnLoop(*p, [&] {
      std::unique_ptr<Window> w;
      p->RunOnMain([&] {
        WindowOptions wo;
        wo.Title = "qv frame";
        wo.FrameKey = "main-test";
        wo.Width = 500;
        wo.Height = 400;
        wo.MinWidth = 400;
        wo.MinHeight = 300;
        wo.View = [](Ctx&) {};
        w = p->NewWindow(wo);
        w->Show(true);
      });
      // The window manager places a window as it maps it; the size set after that stays.
      uint64_t id = 0;
      p->RunOnMain([&] { id = w->NativeHandle(); });
      EXPECT_TRUE(AwaitFocus(id)) << DesktopReport();
      p->RunOnMain([&] {
        w->SetSize(640, 480);
        w->Move(150, 120);
      });
      Rect f;
      EXPECT_TRUE(Eventually([&] {
        p->RunOnMain([&] { f = w->Frame(); });
        return f.Width == 640 && f.Height == 480;
      })) << f.X
          << "," << f.Y << " " << f.Width << "x" << f.Height;
      p->RunOnMain([&] { w->Hide(); });
      p->RunOnMain([&] { w.reset(); });
    });
  }
  struct stat st {};
  ASSERT_EQ(stat(store.c_str(), &st), 0) << "no frame file";
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  QtOptions o;
  o.FrameStore = store;
  auto p = MustPlatform(o);
  ASSERT_TRUE(p);
  OnLoop(*p, [&] {
    Rect f;
    p->RunOnMain([&] {
      WindowOptions wo;
      wo.Title = "qv frame";
      wo.FrameKey = "main-test";
      wo.Width = 500;
      wo.Height = 400;
      wo.View = [](Ctx&) {};
      auto w = p->NewWindow(wo);
      f = w->Frame();
    });
    EXPECT_EQ(f.Width, 640);
    EXPECT_EQ(f.Height, 480);
  });
}

TEST(QtPlatform, GlobalShortcutsFireAndRefuseTakenCombinations) {
  QV_NEED("QV_TEST_DISPLAY", "QV_TEST_WINDOW_MANAGER");
  auto p = MustPlatform();
  ASSERT_TRUE(p);
  std::atomic<int> fired{0};
  OnLoop(*p, [&] {
    Error err;
    p->RunOnMain([&] { err = p->Shortcuts().Register("Ctrl+Alt+K", [&] { ++fired; }); });
    ASSERT_FALSE(err) << err.Text();
    Xdo("key ctrl+alt+k");
    EXPECT_TRUE(Eventually([&] { return fired.load() == 1; }));
    // With Num Lock on the combination still fires.
    Xdo("key Num_Lock");
    Xdo("key ctrl+alt+k");
    Xdo("key Num_Lock");
    EXPECT_TRUE(Eventually([&] { return fired.load() == 2; }));
    p->RunOnMain([&] {
      EXPECT_TRUE(p->Shortcuts().Register("Ctrl+Alt+Nope", [] {}));
      EXPECT_TRUE(p->Shortcuts().Register("K", [] {})) << "a shortcut needs a modifier";
      p->Shortcuts().Unregister("Ctrl+Alt+K");
    });
    Xdo("key ctrl+alt+k");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(fired.load(), 2) << "an unregistered shortcut fired";
  });
}

// Both shortcuts set to the same keys: the second registration is refused, under the same text
// or another spelling, and the keys keep starting what they started.
TEST(QtPlatform, KeysRegisteredAlreadyAreRefusedAndKeepTheirHandler) {
  QV_NEED("QV_TEST_DISPLAY", "QV_TEST_WINDOW_MANAGER");
  auto p = MustPlatform();
  ASSERT_TRUE(p);
  std::atomic<int> talked{0}, dictated{0};
  OnLoop(*p, [&] {
    Error err;
    p->RunOnMain([&] {
      err = p->Shortcuts().RegisterNamed("conversation", "Talk", "Ctrl+Alt+K", [&] { ++talked; });
    });
    ASSERT_FALSE(err) << err.Text();
    struct Case {
      const char* name;
      const char* accelerator;
      bool named;
      const char* text;
    };
    const Case cases[] = {
        {"the same text", "Ctrl+Alt+K", true,
         "desktop: Ctrl+Alt+K is already registered as conversation"},
        {"another spelling", "Alt+Ctrl+K", true,
         "desktop: Alt+Ctrl+K is already registered as conversation"},
        {"without a name", "Ctrl+Alt+K", false,
         "desktop: Ctrl+Alt+K is already registered as conversation"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      p->RunOnMain([&] {
        auto dictate = [&] { ++dictated; };
        err = c.named ? p->Shortcuts().RegisterNamed("dictation", "Dictate", c.accelerator, dictate)
                      : p->Shortcuts().Register(c.accelerator, dictate);
      });
      EXPECT_EQ(err.Text(), c.text);
      EXPECT_TRUE(Is(err, ErrShortcutTwice));
    }
    Xdo("key ctrl+alt+k");
    EXPECT_TRUE(Eventually([&] { return talked.load() == 1; }));
    EXPECT_EQ(dictated.load(), 0);

    // Once the first lets the keys go, the other may have them.
    p->RunOnMain([&] {
      p->Shortcuts().Unregister("Alt+Ctrl+K");  // never registered: nothing happens
      p->Shortcuts().Unregister("Ctrl+Alt+K");
      err = p->Shortcuts().RegisterNamed("dictation", "Dictate", "Alt+Ctrl+K", [&] { ++dictated; });
    });
    ASSERT_FALSE(err) << err.Text();
    Xdo("key ctrl+alt+k");
    EXPECT_TRUE(Eventually([&] { return dictated.load() == 1; }));
    EXPECT_EQ(talked.load(), 1);
    p->RunOnMain([&] { p->Shortcuts().Unregister("Alt+Ctrl+K"); });
  });
}

TEST(QtPlatform, ACombinationAnotherProgramHoldsIsRefused) {
  QV_NEED("QV_TEST_DISPLAY");
  // Another client takes Ctrl+Alt+J first.
  xcb_connection_t* other = xcb_connect(nullptr, nullptr);
  ASSERT_EQ(xcb_connection_has_error(other), 0);
  xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(other)).data->root;
  // The keycode whose first keysym is "j" (0x6a).
  const xcb_setup_t* setup = xcb_get_setup(other);
  uint8_t count = setup->max_keycode - setup->min_keycode + 1;
  xcb_get_keyboard_mapping_reply_t* map = xcb_get_keyboard_mapping_reply(
      other, xcb_get_keyboard_mapping(other, setup->min_keycode, count), nullptr);
  ASSERT_NE(map, nullptr);
  xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map);
  xcb_keycode_t code = 0;
  for (int i = 0; i < count && code == 0; ++i) {
    if (syms[i * map->keysyms_per_keycode] == 0x6a)
      code = static_cast<xcb_keycode_t>(setup->min_keycode + i);
  }
  free(map);
  ASSERT_NE(code, 0);
  xcb_grab_key(other, 0, root, XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1, code, XCB_GRAB_MODE_ASYNC,
               XCB_GRAB_MODE_ASYNC);
  free(xcb_get_input_focus_reply(other, xcb_get_input_focus(other), nullptr));  // a round trip
  auto p = MustPlatform();
  ASSERT_TRUE(p);
  OnLoop(*p, [&] {
    Error err;
    p->RunOnMain([&] { err = p->Shortcuts().Register("Ctrl+Alt+J", [] {}); });
    EXPECT_EQ(err.Text(), "desktop: another program already uses Ctrl+Alt+J");
    EXPECT_TRUE(Is(err, ErrShortcutTaken)) << "so the window can say it in its language";
  });
  xcb_disconnect(other);
}

TEST(QtPlatform, TheTrayIconSitsInTheTrayShowsItsTooltipAndTakesClicks) {
  QV_NEED("QV_TEST_DISPLAY", "QV_TEST_TRAY");
  qv::testing::TempDir dir;
  std::string file = dir.Join("icon.png");
  ASSERT_EQ(RunCommand("convert -size 22x22 xc:'#3366ff' png:" + ShellQuote(file)).ExitCode(), 0);
  Result<std::string> png = ReadFile(file, 1 << 20);
  ASSERT_TRUE(png);
  auto p = MustPlatform();
  ASSERT_TRUE(p);
  std::atomic<int> clicks{0};
  std::unique_ptr<TrayIcon> tray;
  OnLoop(*p, [&] {
    p->RunOnMain([&] {
      Result<std::unique_ptr<TrayIcon>> t = p->NewTrayIcon("Quenlith Voice", *png);
      ASSERT_TRUE(t) << t.error().Text();
      tray = std::move(*t);
      tray->SetClickHandler([&] { ++clicks; });
      EXPECT_EQ(tray->SetImagePNG("not a png").Text(),
                "desktop: the tray image is not a PNG image");
    });
    // The host takes the icon in, then settles its own panel (it moves and resizes the panel as
    // icons come): the icon's place is read until it lies whole on the display and has stayed
    // there for a few reads. Empty when it never settled.
    auto settled = [&] {
      Rect g, last;
      int same = 0;
      Eventually(
          [&] {
            Rect screen;
            p->RunOnMain([&] {
              g = tray->Geometry();
              screen = p->Screens().at(0).Bounds;
            });
            const bool whole = !g.Empty() && screen.Intersect(g) == g;
            same = whole && g == last ? same + 1 : 0;
            last = g;
            return same >= 3;
          },
          std::chrono::seconds(60), std::chrono::milliseconds(100));
      return same >= 3 ? g : Rect{};
    };
    Rect g = settled();
    ASSERT_FALSE(g.Empty()) << "the tray host never took the icon in";
    std::string tip;
    p->RunOnMain([&] { tip = tray->Tooltip(); });
    EXPECT_EQ(tip, "Quenlith Voice");
    // A new picture shows in the tray; the same one again leaves it as it is.
    const std::string red = dir.Join("red.png");
    ASSERT_EQ(RunCommand("convert -size 22x22 xc:'#ff0000' png:" + ShellQuote(red)).ExitCode(), 0);
    Result<std::string> redPNG = ReadFile(red, 1 << 20);
    ASSERT_TRUE(redPNG);
    for (int i = 0; i < 2; ++i) {
      p->RunOnMain([&] { EXPECT_FALSE(tray->SetImagePNG(*redPNG)); });
      std::string pixel;
      EXPECT_TRUE(Eventually(
          [&] {
            p->RunOnMain([&] { g = tray->Geometry(); });
            pixel = PixelAt(g.X + g.Width / 2, g.Y + g.Height / 2);
            return pixel == "255,0,0";
          },
          std::chrono::seconds(60)))
          << "the icon at " << g.X << "," << g.Y << " shows " << pixel;
    }
    // A press lands where the icon lay when it went; one the host took while it moved the
    // panel again goes once more, to where the icon settled since.
    Rect pressed;
    for (int i = 0; i < 2 && clicks.load() == 0; ++i) {
      pressed = settled();
      if (i > 0 && pressed == g) break;  // it did not move: the first press is on its way
      g = pressed;
      Xdo("mousemove " + std::to_string(g.X + g.Width / 2) + " " +
          std::to_string(g.Y + g.Height / 2) + " click 1");
      // A generous limit: on a loaded machine the click can take seconds to reach the icon.
      Eventually([&] { return clicks.load() > 0; }, std::chrono::seconds(30));
    }
    EXPECT_TRUE(Eventually([&] { return clicks.load() == 1; }, std::chrono::seconds(30)))
        << "icon at " << g.X << "," << g.Y << " " << g.Width << "x" << g.Height << ", "
        << clicks.load() << " clicks";
    p->RunOnMain([&] { tray.reset(); });
  });
}

// A window of every kind of control, painted and photographed by the X server.
TEST(QtPlatform, AScreenshotOfARealWindowShowsItsContent) {
  QV_NEED("QV_TEST_DISPLAY", "QV_TEST_WINDOW_MANAGER");
  auto p = MustPlatform();
  ASSERT_TRUE(p);
  bool on = true;
  int seg = 1;
  std::string text = "Hello, 世界";
  std::atomic<int> frames{0};
  std::unique_ptr<Window> w;
  std::string shot = qv::testing::ArtifactPath("toolkit-controls.png");
  OnLoop(*p, [&] {
    p->RunOnMain([&] {
      WindowOptions o;
      o.Title = "qv controls";
      o.Width = 420;
      o.Height = 320;
      o.View = [&](Ctx& c) {
        ++frames;
        c.SetTheme(DefaultTheme(false));
        c.Root().Background(c.Theme().Background).Padding(16).Gap(10);
        c.Text("Controls").FontSize(20).Bold();
        c.Row([&] {
           c.Switch(&on, "Switch");
           c.Segmented(&seg, {"One", "Two", "Three"}, "Segments");
         })
            .Gap(12)
            .Align(Align::Center);
        c.TextField(&text, "Text").FillWidth();
        c.Progress(0.6f, "Progress").FillWidth();
        c.Row([&] {
           c.Button("Cancel");
           c.Button("Save").Primary();
           c.Spinner();
         })
            .Gap(8)
            .Align(Align::Center);
        c.Text("A longer paragraph of text that wraps onto more than one line in this window.")
            .Color(c.Theme().MutedText);
      };
      w = p->NewWindow(o);
      w->Move(40, 40);
      w->Show(true);
    });
    ASSERT_TRUE(Eventually([&] { return frames > 0; }));
    uint64_t id = 0;
    p->RunOnMain([&] { id = w->NativeHandle(); });
    // A frame built is not yet a frame on the screen: the picture is taken again until it shows
    // the window's content, for as long as a loaded machine may take to paint it.
    Eventually(
        [&] {
          auto r = RunCommand("import -window " + std::to_string(id) + " " + ShellQuote(shot),
                              {qv::testing::Capture::kOutputAndErrors, true});
          return r.Exited() && r.ExitCode() == 0 && Measure(shot).colours > 50;
        },
        std::chrono::seconds(60), std::chrono::milliseconds(200));
    p->RunOnMain([&] { w.reset(); });
  });
  std::string info = RunCommand("identify -format '%w %h %k' " + ShellQuote(shot),
                                {qv::testing::Capture::kOutputAndErrors, true})
                         .output;
  int width = 0, height = 0, colours = 0;
  ASSERT_EQ(std::sscanf(info.c_str(), "%d %d %d", &width, &height, &colours), 3) << info;
  EXPECT_EQ(width, 420);
  EXPECT_EQ(height, 320);
  EXPECT_GT(colours, 50) << "the screenshot is blank or nearly so";
}

// How wide `text` is drawn in bold at `size` pixels: the last column a pixel of it reaches.
int inkWidth(const std::string& text, float size) {
  Result<Bitmap> b = RenderView(
      [&](Ctx& c) { c.Text(text).FontSize(size).Bold().Color(Color::RGB(0, 0, 0)); }, 1000, 40);
  if (!b) return 0;
  int right = 0;
  for (int y = 0; y < b->Height; ++y) {
    const uint8_t* row = b->Row(y);
    for (int x = 0; x < b->Width; ++x) {
      if (row[x * 4 + 3] != 0) right = std::max(right, x + 1);
    }
  }
  return right;
}

// A message dialog is wide enough for the window manager to show its whole title, which the
// toolkit follows with the program's name ("清空听写记录… — Quenlith Voice"), in both languages.
TEST(QtPlatform, AMessageDialogShowsItsWholeTitle) {
  QV_NEED("QV_TEST_DISPLAY", "QV_TEST_WINDOW_MANAGER");
  auto p = MustPlatform();
  ASSERT_TRUE(p);
  struct Case {
    const char* name;
    MessageDialogOptions opts;
  };
  const Case cases[] = {
      {"zh", {"warning", "清空听写记录…", "清空听写记录…", "", {"取消", "清空"}, 0, 0, nullptr}},
      {"en",
       {"warning",
        "Clear dictation history…",
        "Clear dictation history…",
        "",
        {"Cancel", "Clear"},
        0,
        0,
        nullptr}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<int> answer = -1;
    std::atomic<bool> answered{false};
    std::string shot = qv::testing::ArtifactPath(std::string("toolkit-dialog-") + c.name + ".png");
    std::string geometry;
    OnLoop(*p, [&] {
      std::thread asker([&] {
        answer = p->MessageDialog(c.opts);
        answered = true;
      });
      // The dialog by the id the toolkit holds, once the window manager has framed it and given
      // it the focus: the frame then has its final size, and a key typed goes to the dialog.
      uint64_t id = 0;
      const bool focused = Eventually(
          [&] {
            p->RunOnMain([&] {
              std::vector<uint64_t> ids = p->DialogNativeHandles();
              id = ids.empty() ? 0 : ids.back();
            });
            return id != 0 && FocusedWindow() == id;
          },
          std::chrono::seconds(60), std::chrono::milliseconds(20));
      if (focused) {
        geometry = RunCommand("xwininfo -frame -id " + std::to_string(id),
                              {qv::testing::Capture::kOutputAndErrors, true})
                       .output;
        RunCommand("import -window root " + ShellQuote(shot));
        // Escape answers the dialog, through the server's own keyboard.
        Xdo("key Escape");
      } else {
        ADD_FAILURE() << "the dialog never held the focus; "
                      << (id != 0 ? WindowReport(id) : std::string("no dialog on the screen"))
                      << "\n"
                      << DesktopReport();
      }
      if (!Eventually([&] { return answered.load(); }, std::chrono::seconds(60))) {
        ADD_FAILURE() << "Escape never answered the dialog; " << DesktopReport();
        p->Quit();  // ends the dialog's loop too, so the asker returns
      }
      asker.join();
    });
    ASSERT_TRUE(answered.load());
    // Every key sent went up again: a key left down would be repeated into the windows that
    // follow.
    EXPECT_TRUE(Eventually([] { return KeysDown().empty(); })) << DesktopReport();
    ASSERT_TRUE(answer) << answer.error().Text();
    EXPECT_EQ(*answer, 0) << "Escape answers the cancel button";
    size_t at = geometry.find("Width:");
    ASSERT_NE(at, std::string::npos) << geometry;
    const int width = std::atoi(geometry.c_str() + at + 6);
    // The title as openbox draws it (sans, bold, 8 points: 11 pixels) beside its icon and three
    // buttons of 16 pixels with their margins.
    int title = 0;
    p->RunOnMain([&] { title = inkWidth(c.opts.Title + " — Quenlith Voice", 11); });
    ASSERT_GT(title, 0);
    EXPECT_GE(width, title + 4 * 18 + 16) << "the title bar cuts the title; see " << shot;
  }
}

}  // namespace
}  // namespace qv::desktop::ui
