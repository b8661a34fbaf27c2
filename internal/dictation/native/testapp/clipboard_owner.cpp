// Another Wayland client that owns the clipboard, for the desktop tests: it takes the seat's
// selection through the data-control protocol with the types and data it is given, and serves
// each reader at the pace it is told, the way a busy or slow application does. It never is part
// of the product.
//
//   qv_dictation_native_clipowner [--delay MS] [--chunk BYTES] [--every MS] [--stall MIME]
//                                 MIME=FILE...   (split at the last "=")
//
// Each transfer waits --delay before its first byte, then writes --chunk bytes every --every
// milliseconds (at once, whole, without them). A type named by --stall is never sent: its reader
// gets no byte and no end. It prints "ready" once its selection is the seat's, "cancelled" when
// another client took the clipboard (and then exits 0), and exits when its standard input ends.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/dictation/native/data_control.h"

namespace {

using qv::dictation::native::Protocol;
using Steady = std::chrono::steady_clock;
using std::chrono::milliseconds;

struct Settings {
  milliseconds delay{0};
  size_t chunk = 0;  // 0: all at once
  milliseconds every{0};
  std::string stall;
  std::map<std::string, std::string> types;  // MIME type -> data
};

struct Transfer {
  int fd;
  const std::string* data;
  size_t offset = 0;
  Steady::time_point due;
  bool stalled;
};

struct Owner {
  const Settings* settings = nullptr;
  const Protocol* proto = nullptr;
  wl_seat* seat = nullptr;
  uint32_t standard = 0, wlroots = 0;
  wl_proxy* source = nullptr;
  bool cancelled = false;
  bool selected = false;  // the seat's selection is ours (seen through our own device)
  std::vector<Transfer> transfers;
};

void onGlobal(void* data, wl_registry* r, uint32_t name, const char* iface, uint32_t) {
  auto* o = static_cast<Owner*>(data);
  std::string_view i(iface);
  if (i == "wl_seat" && o->seat == nullptr) {
    o->seat = static_cast<wl_seat*>(wl_registry_bind(r, name, &wl_seat_interface, 1));
  } else if (i == qv::dictation::native::standardProtocol().managerName) {
    o->standard = name;
  } else if (i == qv::dictation::native::wlrootsProtocol().managerName) {
    o->wlroots = name;
  }
}
void onGlobalRemove(void*, wl_registry*, uint32_t) {}

void onSend(void* data, wl_proxy*, const char* mime, int32_t fd) {
  auto* o = static_cast<Owner*>(data);
  auto it = o->settings->types.find(mime);
  if (it == o->settings->types.end()) {
    close(fd);
    return;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  o->transfers.push_back(
      {fd, &it->second, 0, Steady::now() + o->settings->delay, it->first == o->settings->stall});
}

void onCancelled(void* data, wl_proxy*) { static_cast<Owner*>(data)->cancelled = true; }

// Our own device's events: only whether the selection is ours matters, told by an offer of
// exactly our types arriving as the selection after we set it.
void onDataOffer(void*, wl_proxy*, wl_proxy*) {}
void onSelection(void* data, wl_proxy*, wl_proxy* offer) {
  auto* o = static_cast<Owner*>(data);
  if (o->source != nullptr && offer != nullptr) o->selected = true;
}
void onFinished(void*, wl_proxy*) {}
void onPrimary(void*, wl_proxy*, wl_proxy*) {}

// Moves each transfer that is due on by one piece; closes those that are done or whose reader
// went away.
void moveTransfers(Owner& o) {
  const auto now = Steady::now();
  std::vector<Transfer> kept;
  for (Transfer& t : o.transfers) {
    if (t.stalled || now < t.due) {
      kept.push_back(t);
      continue;
    }
    const size_t left = t.data->size() - t.offset;
    const size_t piece = o.settings->chunk == 0 ? left : std::min(left, o.settings->chunk);
    ssize_t n = piece == 0 ? 0 : write(t.fd, t.data->data() + t.offset, piece);
    if (n < 0 && errno == EAGAIN) {
      kept.push_back(t);
      continue;
    }
    if (n > 0) t.offset += static_cast<size_t>(n);
    if (n < 0 || t.offset == t.data->size()) {
      close(t.fd);
      continue;
    }
    t.due = now + (o.settings->chunk == 0 ? milliseconds(0) : o.settings->every);
    kept.push_back(t);
  }
  o.transfers = std::move(kept);
}

int usage() {
  std::fprintf(stderr,
               "usage: qv_dictation_native_clipowner [--delay MS] [--chunk BYTES] [--every MS] "
               "[--stall MIME] MIME=FILE...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  Settings settings;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--delay") {
      settings.delay = milliseconds(std::atoi(value().c_str()));
    } else if (a == "--chunk") {
      settings.chunk = static_cast<size_t>(std::atol(value().c_str()));
    } else if (a == "--every") {
      settings.every = milliseconds(std::atoi(value().c_str()));
    } else if (a == "--stall") {
      settings.stall = value();
    } else if (size_t eq = a.rfind('='); eq != std::string_view::npos && eq > 0) {
      std::ifstream in(std::string(a.substr(eq + 1)), std::ios::binary);
      if (!in) return usage();
      settings.types[std::string(a.substr(0, eq))] =
          std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } else {
      return usage();
    }
  }
  if (settings.types.empty()) return usage();

  wl_display* display = wl_display_connect(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "clipowner: no compositor\n");
    return 1;
  }
  Owner o;
  o.settings = &settings;
  static const wl_registry_listener registryListener = {&onGlobal, &onGlobalRemove};
  wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &registryListener, &o);
  if (wl_display_roundtrip(display) < 0 || o.seat == nullptr ||
      (o.standard == 0 && o.wlroots == 0)) {
    std::fprintf(stderr, "clipowner: the compositor offers no data-control protocol\n");
    return 1;
  }
  o.proto = o.standard ? &qv::dictation::native::standardProtocol()
                       : &qv::dictation::native::wlrootsProtocol();
  auto* manager = static_cast<wl_proxy*>(
      wl_registry_bind(registry, o.standard ? o.standard : o.wlroots, &o.proto->manager, 1));
  using qv::dictation::native::opCreateDataSource;
  using qv::dictation::native::opGetDataDevice;
  using qv::dictation::native::opOffer;
  using qv::dictation::native::opSetSelection;
  using Fn = void (*)(void);
  wl_proxy* device =
      wl_proxy_marshal_constructor(manager, opGetDataDevice, &o.proto->device, nullptr, o.seat);
  static const Fn deviceListener[] = {
      reinterpret_cast<Fn>(&onDataOffer), reinterpret_cast<Fn>(&onSelection),
      reinterpret_cast<Fn>(&onFinished), reinterpret_cast<Fn>(&onPrimary)};
  wl_proxy_add_listener(device, const_cast<Fn*>(deviceListener), &o);
  if (wl_display_roundtrip(display) < 0) return 1;

  o.source = wl_proxy_marshal_constructor(manager, opCreateDataSource, &o.proto->source, nullptr);
  static const Fn sourceListener[] = {reinterpret_cast<Fn>(&onSend),
                                      reinterpret_cast<Fn>(&onCancelled)};
  wl_proxy_add_listener(o.source, const_cast<Fn*>(sourceListener), &o);
  for (const auto& [mime, data] : settings.types) wl_proxy_marshal(o.source, opOffer, mime.c_str());
  wl_proxy_marshal(device, opSetSelection, o.source);
  while (!o.selected && !o.cancelled) {
    if (wl_display_roundtrip(display) < 0) return 1;
  }
  if (o.cancelled) {
    std::printf("cancelled\n");
    return 0;
  }
  std::printf("ready\n");
  std::fflush(stdout);

  while (!o.cancelled) {
    while (wl_display_prepare_read(display) != 0) wl_display_dispatch_pending(display);
    wl_display_flush(display);
    std::vector<pollfd> fds = {{wl_display_get_fd(display), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    int timeout = -1;
    const auto now = Steady::now();
    for (const Transfer& t : o.transfers) {
      if (t.stalled) continue;
      const auto wait = std::chrono::duration_cast<milliseconds>(t.due - now).count();
      timeout = timeout < 0 ? static_cast<int>(std::max<int64_t>(wait, 0))
                            : std::min(timeout, static_cast<int>(std::max<int64_t>(wait, 0)));
    }
    poll(fds.data(), fds.size(), timeout);
    if (fds[0].revents != 0) {
      if (wl_display_read_events(display) < 0) break;
    } else {
      wl_display_cancel_read(display);
    }
    if (wl_display_dispatch_pending(display) < 0) break;
    if (fds[1].revents != 0) {
      char buf[256];
      if (read(STDIN_FILENO, buf, sizeof buf) <= 0) break;
    }
    moveTransfers(o);
  }
  for (const Transfer& t : o.transfers) close(t.fd);
  if (o.cancelled) {
    std::printf("cancelled\n");
    std::fflush(stdout);
  }
  wl_display_disconnect(display);
  return 0;
}
