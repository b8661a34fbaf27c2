// A window of the toolkit in a process of its own, for the tests that look at it from outside
// (assistive technology). It prints "ready" once painted, then one line per action it sees
// ("clicked NAME", "switch on|off", "typed TEXT"), and ends when its standard input closes.
// Never part of the product.

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include "internal/desktop/ui/platform.h"

using namespace qv::desktop::ui;

int main() {
  auto p = NewQtPlatform({"qv-ui-demo", "", false});
  if (!p) {
    std::fprintf(stderr, "%s\n", p.error().Text().c_str());
    return 2;
  }
  Platform& platform = **p;
  bool dark = false;
  std::string email;
  bool announced = false;
  std::unique_ptr<Window> win;
  std::thread stdinWatch;
  auto say = [](const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  };
  qv::Error err = platform.Run([&] {
    WindowOptions o;
    o.Title = "qv ui demo";
    o.Width = 360;
    o.Height = 240;
    o.View = [&](Ctx& c) {
      c.Root().Padding(16).Gap(10);
      c.Text("Demo").FontSize(18).Bold();
      c.Button("Press me").OnClick([&] { say("clicked Press me"); });
      if (c.Switch(&dark, "Dark mode").Changed())
        say(std::string("switch ") + (dark ? "on" : "off"));
      if (c.TextField(&email, "Email").Changed()) say("typed " + email);
      c.Button("Disabled action").Disabled();
      if (!announced) {
        announced = true;
        platform.Post([&] { say("ready"); });
      }
    };
    win = platform.NewWindow(o);
    win->Show(true);
    stdinWatch = std::thread([&] {
      char buf[64];
      while (read(0, buf, sizeof buf) > 0) {
      }
      platform.Quit();
    });
  });
  win.reset();
  if (stdinWatch.joinable()) stdinWatch.join();
  if (err) {
    std::fprintf(stderr, "%s\n", err.Text().c_str());
    return 1;
  }
  return 0;
}
