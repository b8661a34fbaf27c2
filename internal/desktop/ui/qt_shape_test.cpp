// See-through windows on a real X server (Xvfb with openbox, started by scripts/with-services.sh)
// without and with a compositing manager (xcompmgr, which the test starts and stops itself): the
// corners of a round window like the orb and of a pill like the voice strip show the window
// behind them, never black. The loop runs on the test's main thread; the steps on a second one.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "internal/desktop/ui/desktop_picture_test.h"
#include "internal/desktop/ui/platform.h"
#include "internal/testing/command.h"
#include "internal/testing/eventually.h"
#include "internal/testing/services.h"

extern char** environ;

namespace qv::desktop::ui {
namespace {

using qv::testing::RunCommand;
using qv::testing::ShellQuote;

constexpr Color backdrop = Color::RGB(255, 0, 255);
constexpr Color orbFill = Color::RGB(40, 120, 220);

// A compositing manager in a process of its own; stopped when this goes.
class compositor {
 public:
  explicit compositor(const char* program) {
    char* argv[] = {const_cast<char*>(program), nullptr};
    if (posix_spawnp(&pid_, program, nullptr, nullptr, argv, environ) != 0) pid_ = 0;
  }
  ~compositor() { Stop(); }
  bool Running() const { return pid_ > 0; }
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }

 private:
  pid_t pid_ = 0;
};

TEST(QtShape, SeeThroughCornersShowTheDesktopWithAndWithoutACompositor) {
  QV_NEED_SERVICES("QV_TEST_DISPLAY", "QV_TEST_WINDOW_MANAGER", "QV_TEST_COMPOSITOR");
  qv::testing::ServiceLock desktopLock("desktop");
  Result<std::unique_ptr<Platform>> made = NewQtPlatform({});
  ASSERT_TRUE(made.has_value()) << made.error().Text();
  Platform& p = **made;
  const char* program = "xcompmgr";
  std::atomic<int> frames{0};
  std::unique_ptr<Window> back, orb, strip;
  std::thread steps;
  auto floating = [](int w, int h, bool transparent) {
    WindowOptions o;
    o.Width = w;
    o.Height = h;
    o.Frameless = true;
    o.Focusable = false;
    o.AlwaysOnTop = transparent;
    o.Transparent = transparent;
    o.Shadow = false;
    return o;
  };
  // Where to look: a corner of each window, and the middle of each as the control.
  struct probe {
    const char* what;
    int x, y;
    Color want;
  };
  const probe probes[] = {
      {"the orb's top-left corner", 102, 102, backdrop},
      {"the orb's bottom-right corner", 245, 245, backdrop},
      {"the orb's middle", 174, 174, orbFill},
      {"the strip's top-left corner", 301, 101, backdrop},
      {"the strip's bottom-right corner", 538, 142, backdrop},
      {"the strip's middle", 420, 122, orbFill},
  };
  auto look = [&](const std::string& phase) {
    for (const probe& pr : probes) {
      std::string got;
      bool ok = qv::testing::Eventually(
          [&] {
            got = PixelAt(pr.x, pr.y);
            return got == RGBText(pr.want);
          },
          std::chrono::seconds(5), std::chrono::milliseconds(200));
      EXPECT_TRUE(ok) << phase << ": " << pr.what << " is " << got << ", not " << RGBText(pr.want);
    }
    RunCommand("import -window root -crop 560x260+80+80 " +
               ShellQuote(qv::testing::ArtifactPath("shape-" + phase + ".png")));
  };
  Error err = p.Run([&] {
    WindowOptions b = floating(560, 260, false);
    b.View = [](Ctx& c) { c.Root().Background(backdrop); };
    back = p.NewWindow(b);
    back->Move(80, 80);
    back->Show(false);
    WindowOptions o = floating(148, 148, true);
    o.View = [&](Ctx& c) {
      ++frames;
      c.Root().Center();
      c.Column().Size(140, 140).Radius(70).Background(orbFill);
    };
    orb = p.NewWindow(o);
    orb->Move(100, 100);
    orb->Show(false);
    WindowOptions s = floating(240, 44, true);
    s.View = [&](Ctx& c) { c.Root().Radius(22).Background(orbFill); };
    strip = p.NewWindow(s);
    strip->Move(300, 100);
    strip->Show(false);
    steps = std::thread([&] {
      qv::testing::Eventually([&] { return frames > 0; });
      look("without-compositor");
      {
        compositor cm(program);
        EXPECT_TRUE(cm.Running()) << program;
        look("with-compositor");
        cm.Stop();
      }
      look("compositor-stopped");
      p.RunOnMain([&] {
        strip.reset();
        orb.reset();
        back.reset();
      });
      p.Quit();
    });
  });
  if (steps.joinable()) steps.join();
  EXPECT_FALSE(err) << err.Text();
}

}  // namespace
}  // namespace qv::desktop::ui
