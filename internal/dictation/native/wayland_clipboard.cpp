// The Wayland clipboard through the compositor's data-control protocol, served and read by a
// connection and thread of our own.

#include "internal/dictation/native/wayland_clipboard.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <thread>
#include <utility>

#include "internal/dictation/native/data_control.h"
#include "internal/dictation/native/worker_tasks.h"

namespace qv::dictation::native {

namespace {

using Steady = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A transfer to a reader that stops reading is dropped after this pause.
constexpr milliseconds transferIdleLimit{5000};
constexpr size_t pieceSize = size_t{64} << 10;

// The MIME types a dictated text is offered as: the Wayland names and the X11 ones that
// XWayland's clients ask for.
constexpr std::string_view textTypes[] = {"text/plain;charset=utf-8", "text/plain", "UTF8_STRING",
                                          "STRING", "TEXT"};

// Data being written to a reader's pipe.
struct Transfer {
  int fd;
  std::shared_ptr<const std::string> data;
  size_t offset = 0;
  Steady::time_point last;
};

void destroyProxy(wl_proxy* p, uint32_t destroyOp) {
  wl_proxy_marshal(p, destroyOp);
  wl_proxy_destroy(p);
}

}  // namespace

class WaylandClipboard::Worker {
 public:
  static std::unique_ptr<Worker> Connect();
  ~Worker();

  // Runs `fn` on the worker and returns its answer; `fallback` once the worker has stopped.
  template <class R>
  R Call(std::function<R()> fn, R fallback) {
    return tasks_.Call<R>(std::move(fn), std::move(fallback));
  }

  void Start() {
    thread_ = std::thread([this] { run(); });
  }
  void Stop();

  // Worker-thread operations.
  std::optional<MimeContents> save(Steady::time_point until);
  bool own(MimeContents contents);
  int64_t change();
  bool restoreIf(int64_t change, MimeContents contents);

 private:
  Worker() = default;
  void run();
  // One turn of the connection: sends what is queued, waits up to `timeout` for the
  // compositor, the transfers, `readFd` (a pipe being read; -1 for none) and, when `wakeable`,
  // new tasks, then moves the transfers on and handles the events that came.
  void pump(milliseconds timeout, int readFd, bool wakeable);
  bool roundtrip();
  void moveTransfer(Transfer& t, bool* done);
  void dropOffer(wl_proxy* offer);

  // Event handlers (the listeners' entries, in the order of the protocol's events).
  static void onDataOffer(void* data, wl_proxy* device, wl_proxy* offer);
  static void onSelection(void* data, wl_proxy* device, wl_proxy* offer);
  static void onFinished(void* data, wl_proxy* device);
  static void onPrimarySelection(void* data, wl_proxy* device, wl_proxy* offer);
  static void onOfferMime(void* data, wl_proxy* offer, const char* mime);
  static void onSend(void* data, wl_proxy* source, const char* mime, int32_t fd);
  static void onCancelled(void* data, wl_proxy* source);

  static void onGlobal(void* data, wl_registry* r, uint32_t name, const char* iface, uint32_t);
  static void onGlobalRemove(void*, wl_registry*, uint32_t) {}

  const Protocol* proto_ = nullptr;
  wl_display* display_ = nullptr;
  wl_registry* registry_ = nullptr;
  wl_seat* seat_ = nullptr;
  wl_proxy* manager_ = nullptr;
  wl_proxy* device_ = nullptr;
  uint32_t standardName_ = 0, wlrootsName_ = 0;  // the managers' globals, 0 when absent
  WorkerTasks tasks_;
  std::thread thread_;

  // Worker-thread state.
  std::map<wl_proxy*, std::vector<std::string>> offers_;  // live offers and their types
  wl_proxy* selection_ = nullptr;                         // the current selection's offer
  int64_t count_ = 0;
  bool broken_ = false;
  std::map<wl_proxy*, std::shared_ptr<const MimeContents>> sources_;  // ours, until cancelled
  std::vector<Transfer> transfers_;
};

void WaylandClipboard::Worker::onGlobal(void* data, wl_registry* r, uint32_t name,
                                        const char* iface, uint32_t) {
  auto* w = static_cast<Worker*>(data);
  std::string_view i(iface);
  if (i == "wl_seat" && w->seat_ == nullptr) {
    w->seat_ = static_cast<wl_seat*>(wl_registry_bind(r, name, &wl_seat_interface, 1));
  } else if (i == standardProtocol().managerName) {
    w->standardName_ = name;
  } else if (i == wlrootsProtocol().managerName) {
    w->wlrootsName_ = name;
  }
}

std::unique_ptr<WaylandClipboard::Worker> WaylandClipboard::Worker::Connect() {
  const char* name = std::getenv("WAYLAND_DISPLAY");
  if (name == nullptr || *name == 0) return nullptr;
  std::unique_ptr<Worker> w(new Worker());
  w->display_ = wl_display_connect(nullptr);
  if (w->display_ == nullptr) return nullptr;
  static const wl_registry_listener registryListener = {&onGlobal, &onGlobalRemove};
  w->registry_ = wl_display_get_registry(w->display_);
  wl_registry_add_listener(w->registry_, &registryListener, w.get());
  if (wl_display_roundtrip(w->display_) < 0 || w->seat_ == nullptr) return nullptr;
  uint32_t global = w->standardName_ ? w->standardName_ : w->wlrootsName_;
  if (global == 0) return nullptr;
  w->proto_ = w->standardName_ ? &standardProtocol() : &wlrootsProtocol();
  w->manager_ =
      static_cast<wl_proxy*>(wl_registry_bind(w->registry_, global, &w->proto_->manager, 1));
  w->device_ = wl_proxy_marshal_constructor(w->manager_, opGetDataDevice, &w->proto_->device,
                                            nullptr, w->seat_);
  if (w->device_ == nullptr) return nullptr;
  using Fn = void (*)(void);
  static const Fn deviceListener[] = {
      reinterpret_cast<Fn>(&onDataOffer), reinterpret_cast<Fn>(&onSelection),
      reinterpret_cast<Fn>(&onFinished), reinterpret_cast<Fn>(&onPrimarySelection)};
  wl_proxy_add_listener(w->device_, const_cast<Fn*>(deviceListener), w.get());
  // The first selection event tells the clipboard as it is; changes count from there.
  if (wl_display_roundtrip(w->display_) < 0 || w->broken_) return nullptr;
  w->count_ = 0;
  if (!w->tasks_.Ok()) return nullptr;
  return w;
}

WaylandClipboard::Worker::~Worker() {
  Stop();
  for (Transfer& t : transfers_) close(t.fd);
  for (auto& [offer, types] : offers_) destroyProxy(offer, opOfferDestroy);
  for (auto& [source, contents] : sources_) destroyProxy(source, opSourceDestroy);
  if (device_) destroyProxy(device_, opDeviceDestroy);
  if (manager_) destroyProxy(manager_, opManagerDestroy);
  if (seat_) wl_seat_destroy(seat_);
  if (registry_) wl_registry_destroy(registry_);
  if (display_) {
    wl_display_flush(display_);
    wl_display_disconnect(display_);
  }
}

void WaylandClipboard::Worker::Stop() {
  tasks_.RequestStop();
  if (thread_.joinable()) thread_.join();
}

void WaylandClipboard::Worker::run() {
  // A reader that closes its pipe early must not end the program: its write fails with EPIPE.
  // The signal is directed at the writing thread, so blocking it here is enough.
  sigset_t pipeSignal;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
  for (;;) {
    tasks_.RunAll();
    if (tasks_.Done()) break;
    pump(transfers_.empty() ? milliseconds(-1) : milliseconds(500), -1, true);
    tasks_.Drain();
  }
  tasks_.Finish();
}

void WaylandClipboard::Worker::pump(milliseconds timeout, int readFd, bool wakeable) {
  std::vector<pollfd> fds;
  if (wakeable) fds.push_back({tasks_.WakeFd(), POLLIN, 0});
  const size_t displayAt = fds.size();
  bool reading = false;
  if (!broken_) {
    while (wl_display_prepare_read(display_) != 0) {
      if (wl_display_dispatch_pending(display_) < 0) {
        broken_ = true;
        break;
      }
    }
    reading = !broken_;
    if (reading) {
      wl_display_flush(display_);  // what does not fit now goes with the next turn
      fds.push_back({wl_display_get_fd(display_), POLLIN, 0});
    }
  }
  if (readFd >= 0) fds.push_back({readFd, POLLIN, 0});
  const size_t transfersAt = fds.size();
  for (const Transfer& t : transfers_) fds.push_back({t.fd, POLLOUT, 0});
  int ready = poll(fds.data(), fds.size(), static_cast<int>(timeout.count()));

  // The transfers first: the events handled below may add more.
  const auto now = Steady::now();
  std::vector<Transfer> kept;
  for (size_t i = 0; i < transfers_.size(); ++i) {
    Transfer& t = transfers_[i];
    bool done = false;
    if (ready > 0 && fds[transfersAt + i].revents != 0) {
      moveTransfer(t, &done);
      t.last = now;
    } else if (now - t.last > transferIdleLimit) {
      done = true;
    }
    if (done) {
      close(t.fd);
    } else {
      kept.push_back(std::move(t));
    }
  }
  transfers_ = std::move(kept);

  if (reading) {
    if (ready > 0 && fds[displayAt].revents != 0) {
      if (wl_display_read_events(display_) < 0) broken_ = true;
    } else {
      wl_display_cancel_read(display_);
    }
    if (!broken_ && wl_display_dispatch_pending(display_) < 0) broken_ = true;
  }
}

void WaylandClipboard::Worker::moveTransfer(Transfer& t, bool* done) {
  size_t left = t.data->size() - t.offset;
  ssize_t n = write(t.fd, t.data->data() + t.offset, std::min(left, pieceSize));
  if (n > 0) {
    t.offset += static_cast<size_t>(n);
    *done = t.offset == t.data->size();
  } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
    *done = false;
  } else {
    if (errno == EPIPE) {
      // Takes the blocked signal back, so that it is not left pending on this thread.
      sigset_t pipeSignal;
      sigemptyset(&pipeSignal);
      sigaddset(&pipeSignal, SIGPIPE);
      timespec zero{};
      sigtimedwait(&pipeSignal, nullptr, &zero);
    }
    *done = true;
  }
}

bool WaylandClipboard::Worker::roundtrip() {
  if (!broken_ && wl_display_roundtrip(display_) < 0) broken_ = true;
  return !broken_;
}

void WaylandClipboard::Worker::dropOffer(wl_proxy* offer) {
  if (offer == nullptr) return;
  offers_.erase(offer);
  if (selection_ == offer) selection_ = nullptr;
  destroyProxy(offer, opOfferDestroy);
}

// ---- Events ----

void WaylandClipboard::Worker::onDataOffer(void* data, wl_proxy*, wl_proxy* offer) {
  auto* w = static_cast<Worker*>(data);
  using Fn = void (*)(void);
  static const Fn offerListener[] = {reinterpret_cast<Fn>(&onOfferMime)};
  wl_proxy_add_listener(offer, const_cast<Fn*>(offerListener), w);
  w->offers_[offer];
}

void WaylandClipboard::Worker::onOfferMime(void* data, wl_proxy* offer, const char* mime) {
  auto* w = static_cast<Worker*>(data);
  auto it = w->offers_.find(offer);
  if (it != w->offers_.end()) it->second.emplace_back(mime);
}

void WaylandClipboard::Worker::onSelection(void* data, wl_proxy*, wl_proxy* offer) {
  auto* w = static_cast<Worker*>(data);
  if (w->selection_ != offer) w->dropOffer(w->selection_);
  w->selection_ = offer;
  ++w->count_;
}

void WaylandClipboard::Worker::onPrimarySelection(void* data, wl_proxy*, wl_proxy* offer) {
  // Only the clipboard is ours to keep; the primary selection's offers are let go at once.
  static_cast<Worker*>(data)->dropOffer(offer);
}

void WaylandClipboard::Worker::onFinished(void* data, wl_proxy*) {
  // The seat went away: the device is inert, and so is every answer from now on.
  static_cast<Worker*>(data)->broken_ = true;
}

void WaylandClipboard::Worker::onSend(void* data, wl_proxy* source, const char* mime, int32_t fd) {
  auto* w = static_cast<Worker*>(data);
  auto it = w->sources_.find(source);
  if (it != w->sources_.end()) {
    for (const MimeItem& item : *it->second) {
      if (item.Mime != mime) continue;
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
      fcntl(fd, F_SETFD, FD_CLOEXEC);
      w->transfers_.push_back({fd, item.Data, 0, Steady::now()});
      return;
    }
  }
  close(fd);  // a type we do not have: the reader sees an empty transfer
}

void WaylandClipboard::Worker::onCancelled(void* data, wl_proxy* source) {
  auto* w = static_cast<Worker*>(data);
  w->sources_.erase(source);
  destroyProxy(source, opSourceDestroy);
}

// ---- Operations ----

std::optional<MimeContents> WaylandClipboard::Worker::save(Steady::time_point until) {
  MimeContents out;
  if (!roundtrip()) return std::nullopt;
  if (selection_ == nullptr) return out;
  wl_proxy* const offer = selection_;
  const int64_t at = count_;
  const std::vector<std::string> types = offers_[offer];
  size_t total = 0;
  char buf[pieceSize];
  for (const std::string& type : types) {
    // A new selection while reading ends the save: its offer is gone.
    if (broken_ || count_ != at) return std::nullopt;
    int p[2];
    if (pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) return std::nullopt;
    wl_proxy_marshal(offer, opReceive, type.c_str(), p[1]);
    close(p[1]);  // the request carries its own copy; the owner's end is the only writer left
    // Each byte that arrives gives the owner another stall's time: a large type from a slow
    // owner takes as long as it keeps coming, a stalled one ends.
    Steady::time_point stallAt = Steady::now() + saveStallLimit;
    std::string got;
    bool complete = false;
    for (;;) {
      ssize_t n = read(p[0], buf, sizeof buf);
      if (n > 0) {
        got.append(buf, static_cast<size_t>(n));
        if (total + got.size() > saveBytesLimit) break;
        stallAt = Steady::now() + saveStallLimit;
        continue;
      }
      if (n == 0) {
        complete = true;
        break;
      }
      if (errno != EAGAIN && errno != EINTR) break;
      auto left =
          std::chrono::duration_cast<milliseconds>(std::min(stallAt, until) - Steady::now());
      if (left.count() <= 0 || broken_) break;
      // The owner may be this very connection: its send events are served while waiting.
      pump(std::min(left, milliseconds(200)), p[0], false);
    }
    close(p[0]);
    if (!complete) return std::nullopt;
    total += got.size();
    out.push_back({type, std::make_shared<const std::string>(std::move(got))});
  }
  if (broken_ || count_ != at) return std::nullopt;
  return out;
}

bool WaylandClipboard::Worker::own(MimeContents contents) {
  if (broken_) return false;
  wl_proxy* source =
      wl_proxy_marshal_constructor(manager_, opCreateDataSource, &proto_->source, nullptr);
  if (source == nullptr) return false;
  using Fn = void (*)(void);
  static const Fn sourceListener[] = {reinterpret_cast<Fn>(&onSend),
                                      reinterpret_cast<Fn>(&onCancelled)};
  wl_proxy_add_listener(source, const_cast<Fn*>(sourceListener), this);
  for (const MimeItem& item : contents) wl_proxy_marshal(source, opOffer, item.Mime.c_str());
  sources_[source] = std::make_shared<const MimeContents>(std::move(contents));
  wl_proxy_marshal(device_, opSetSelection, source);
  // The compositor answers with the new selection before the round trip ends, so the change
  // count has moved past it when this returns.
  return roundtrip() && sources_.count(source) != 0;
}

int64_t WaylandClipboard::Worker::change() { return roundtrip() ? count_ : -1; }

bool WaylandClipboard::Worker::restoreIf(int64_t change, MimeContents contents) {
  if (!roundtrip() || count_ != change) return false;
  return own(std::move(contents));
}

// ---- Public side ----

std::unique_ptr<WaylandClipboard> WaylandClipboard::Open() {
  std::unique_ptr<Worker> w = Worker::Connect();
  if (!w) return nullptr;
  w->Start();
  return std::unique_ptr<WaylandClipboard>(new WaylandClipboard(std::move(w)));
}

WaylandClipboard::WaylandClipboard(std::unique_ptr<Worker> w) : w_(std::move(w)) {}

WaylandClipboard::~WaylandClipboard() = default;

std::optional<MimeContents> WaylandClipboard::Save(Steady::time_point until) {
  return w_->Call<std::optional<MimeContents>>([this, until] { return w_->save(until); },
                                               std::nullopt);
}

bool WaylandClipboard::SetText(std::string_view text) {
  auto data = std::make_shared<const std::string>(text);
  MimeContents contents;
  for (std::string_view type : textTypes) contents.push_back({std::string(type), data});
  return w_->Call<bool>([this, c = std::move(contents)]() mutable { return w_->own(std::move(c)); },
                        false);
}

int64_t WaylandClipboard::Change() {
  return w_->Call<int64_t>([this] { return w_->change(); }, -1);
}

bool WaylandClipboard::RestoreIf(int64_t change, MimeContents contents) {
  return w_->Call<bool>(
      [this, change, c = std::move(contents)]() mutable {
        return w_->restoreIf(change, std::move(c));
      },
      false);
}

}  // namespace qv::dictation::native
