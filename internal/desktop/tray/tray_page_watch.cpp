// Presses anywhere on the screen, for closing the tray page when the user clicks elsewhere.
//
// On the X display this is a connection of its own that selects XInput2 raw button presses on
// the root window: the server reports every press of every pointer device there, whichever
// client the press goes to (another application, our own windows), without grabbing anything.
// A thread waits on the connection and on a wake-up pipe; each press posts the handler to the
// UI thread. Wheel steps arrive as buttons 4 to 7 and are not presses. Where the desktop has no
// such report (Wayland without an X display, a server without XInput 2), nothing is watched
// and only the icon's own click closes the page.
//
// One watcher per process: `pressHandler` is the handler of the running watcher, replaced by a
// second start, cleared by stop. Lock order: watchMu only.

#include "internal/desktop/tray/tray_page_watch.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

namespace qv::desktop {

namespace {

struct pressWatch {
  Display* display = nullptr;
  int wake[2] = {-1, -1};
  std::jthread thread;
};

std::mutex watchMu;
std::function<void()> pressHandler;                    // guarded by watchMu
std::function<void(std::function<void()>)> pressPost;  // guarded by watchMu
std::unique_ptr<pressWatch> running;                   // guarded by watchMu

// A press reported by the watcher thread.
void qlTrayOutsidePress() {
  std::function<void()> handler;
  std::function<void(std::function<void()>)> post;
  {
    std::lock_guard<std::mutex> lock(watchMu);
    handler = pressHandler;
    post = pressPost;
  }
  if (handler && post) post(handler);
}

void watchLoop(Display* d, int wakeFd, int xiOpcode) {
  pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {wakeFd, POLLIN, 0}};
  for (;;) {
    while (XPending(d) > 0) {
      XEvent ev;
      XNextEvent(d, &ev);
      XGenericEventCookie* cookie = &ev.xcookie;
      if (cookie->type != GenericEvent || cookie->extension != xiOpcode) continue;
      if (!XGetEventData(d, cookie)) continue;
      bool press = false;
      if (cookie->evtype == XI_RawButtonPress) {
        auto* raw = static_cast<XIRawEvent*>(cookie->data);
        press = raw->detail < 4 || raw->detail > 7;
      }
      XFreeEventData(d, cookie);
      if (press) qlTrayOutsidePress();
    }
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & (POLLERR | POLLHUP)) != 0) return;
  }
}

// The connection with raw presses selected, or null where there is none to be had.
std::unique_ptr<pressWatch> startWatch() {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') return nullptr;
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return nullptr;
  int opcode = 0, event = 0, error = 0;
  int major = 2, minor = 0;
  if (!XQueryExtension(d, "XInputExtension", &opcode, &event, &error) ||
      XIQueryVersion(d, &major, &minor) != Success) {
    XCloseDisplay(d);
    return nullptr;
  }
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(bits, XI_RawButtonPress);
  XIEventMask mask{XIAllMasterDevices, sizeof(bits), bits};
  XISelectEvents(d, DefaultRootWindow(d), &mask, 1);
  XFlush(d);
  auto w = std::make_unique<pressWatch>();
  if (pipe2(w->wake, O_CLOEXEC) != 0) {
    XCloseDisplay(d);
    return nullptr;
  }
  w->display = d;
  w->thread = std::jthread([d, fd = w->wake[0], opcode] { watchLoop(d, fd, opcode); });
  return w;
}

void stopWatch(std::unique_ptr<pressWatch> w) {
  if (!w) return;
  char b = 1;
  while (write(w->wake[1], &b, 1) < 0 && errno == EINTR) {
  }
  if (w->thread.joinable()) w->thread.join();
  XCloseDisplay(w->display);
  close(w->wake[0]);
  close(w->wake[1]);
}

void stopPresses() {
  std::unique_ptr<pressWatch> w;
  {
    std::lock_guard<std::mutex> lock(watchMu);
    pressHandler = nullptr;
    pressPost = nullptr;
    w = std::move(running);
  }
  stopWatch(std::move(w));
}

}  // namespace

std::function<void()> watchOutsidePresses(std::function<void()> onPress,
                                          std::function<void(std::function<void()>)> post) {
  {
    std::lock_guard<std::mutex> lock(watchMu);
    pressHandler = std::move(onPress);
    pressPost = std::move(post);
    // A second start keeps the one connection; the newest handler is the one called.
    if (!running) running = startWatch();
  }
  return [] { stopPresses(); };
}

}  // namespace qv::desktop
