/*
 * Owns and reads the X11 CLIPBOARD selection through a private xcb connection and a hidden window,
 * all driven from one worker thread. Each public `Clipboard` method packs its work into a task
 * that `Worker::Call` runs on that thread. The thread's loop handles incoming events, runs queued
 * tasks and drops stalled transfers. Selection requests from other clients are served from
 * `owned_`, with large items sent piece by piece (INCR). XFixes owner-change events raise
 * `count_`, so `Save` and `RestoreIf` can tell whether another owner took the clipboard in
 * between. When the worker stops, it offers its contents to a clipboard manager if one is running.
 */
#include "internal/dictation/native/clipboard.h"

#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <thread>
#include <utility>

#include "internal/dictation/native/worker_tasks.h"
#include "internal/dictation/native/xcb_util.h"

namespace qv::dictation::native {

namespace {

using Steady = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How long a round trip of our own (a timestamp, our own change) may take.
constexpr milliseconds targetLimit{1000};
// An INCR transfer to a requestor that stops reading is dropped after this pause.
constexpr milliseconds transferIdleLimit{5000};
// How long a stopping worker waits for a clipboard manager to take the contents.
constexpr milliseconds handOffLimit{2000};
// Largest property written in one piece; larger data goes by INCR.
constexpr size_t chunkLimit = size_t{256} << 10;

using EventPtr = Reply<xcb_generic_event_t>;

// A property's value as read.
struct PropertyValue {
  // `XCB_ATOM_NONE` here means the property did not exist; format 8 is kept when the server
  // reports 0.
  uint32_t type = XCB_ATOM_NONE;
  uint8_t format = 8;
  std::string data;
};

// An INCR transfer in progress to another client.
struct Transfer {
  uint32_t requestor;
  uint32_t property;
  uint32_t type;
  uint8_t format;
  // Shares the item's buffer, so a transfer keeps its data even after `own` replaces `owned_`.
  std::shared_ptr<const std::string> data;
  size_t offset = 0;
  // Time of the last piece sent; `expireTransfers` drops the transfer once this is older than
  // `transferIdleLimit`.
  Steady::time_point last;
};

// Re-encodes UTF-8 as Latin-1 when every character is at most U+00FF; only lead bytes C2 and C3
// encode those as two bytes. Example: "é" is C3 A9, giving ((0xC3 & 3) << 6) | (0xA9 & 0x3F) =
// 0xC0 | 0x29 = 0xE9. On false, `out` holds a partial result that callers ignore.
bool isLatin1(std::string_view utf8, std::string* out) {
  out->clear();
  for (size_t i = 0; i < utf8.size();) {
    auto c = static_cast<unsigned char>(utf8[i]);
    if (c < 0x80) {
      out->push_back(static_cast<char>(c));
      ++i;
    } else if ((c == 0xC2 || c == 0xC3) && i + 1 < utf8.size()) {
      auto c2 = static_cast<unsigned char>(utf8[i + 1]);
      out->push_back(static_cast<char>(((c & 0x03) << 6) | (c2 & 0x3F)));
      i += 2;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

// The worker owns the connection and the hidden window. After `Start`, only its own thread uses
// them; `Connect` sets them up on the caller's thread before that.
class Clipboard::Worker {
 public:
  static std::unique_ptr<Worker> Connect();
  ~Worker();

  // Runs `fn` on the worker and returns its answer; `fallback` once the worker has stopped.
  template <class R>
  R Call(std::function<R()> fn, R fallback) {
    return tasks_.Call<R>(std::move(fn), std::move(fallback));
  }

  void Start() {
    // The thread uses `this`, so the worker must outlive it; `Stop`, which the destructor also
    // calls, joins it.
    thread_ = std::thread([this] { run(); });
  }
  void Stop();

  // Worker-thread operations.
  std::optional<ClipContents> save(Steady::time_point until);
  bool own(ClipContents contents, uint32_t time);
  std::optional<uint32_t> timestamp();
  int64_t change();
  uint32_t atom(std::string_view name);
  std::string atomName(uint32_t atom);
  ClipContents textContents(std::string_view text);

 private:
  Worker() = default;
  void run();
  void drainEvents();
  void drainQueued();
  void handle(const xcb_generic_event_t* ev);
  // Waits for the first event `pred` accepts, handling every event on the way; null at the
  // deadline or when the connection fails.
  EventPtr waitFor(const std::function<bool(const xcb_generic_event_t*)>& pred,
                   Steady::time_point deadline);
  // Used before reading `count_`, so that owner changes the server made before the call are
  // counted.
  void sync();

  void serve(const xcb_selection_request_event_t* req);
  bool serveOne(uint32_t requestor, uint32_t target, uint32_t property);
  void writeProperty(uint32_t window, uint32_t property, uint32_t type, uint8_t format,
                     std::string_view data);
  void advanceTransfer(uint32_t window, uint32_t property);
  void expireTransfers();
  void watchRequestor(uint32_t window, bool on);

  std::optional<PropertyValue> readProperty(uint32_t window, uint32_t property);
  // The owner's data for `target`, read whole by `until`, each piece within `saveStallLimit`
  // of the last; nothing otherwise, with `refused` set when the owner answered that it has
  // no such data.
  std::optional<PropertyValue> convert(uint32_t target, Steady::time_point until, size_t budget,
                                       bool* refused);
  void handOff();

  xcb_connection_t* conn_ = nullptr;
  uint32_t root_ = 0;
  uint32_t win_ = 0;
  // Event code of XFixes SelectionNotify on this connection; it depends on the extension's first
  // event number.
  uint8_t fixesEvent_ = 0;
  // Bytes per property write, at most `chunkLimit`, and smaller when the server's request limit is
  // lower.
  size_t chunk_ = chunkLimit;
  WorkerTasks tasks_;
  std::thread thread_;

  // Atoms used throughout.
  uint32_t clipboard_ = 0, targets_ = 0, multiple_ = 0, timestampAtom_ = 0, incr_ = 0, utf8_ = 0,
           atomPair_ = 0, manager_ = 0, saveTargets_ = 0, recvProp_ = 0, stampProp_ = 0,
           listProp_ = 0;
  // Targets that describe the selection rather than carry data; `save` does not copy them.
  std::vector<uint32_t> metaTargets_;

  // Worker-thread state.
  struct Owned {
    ClipContents items;
    // The timestamp the claim was made with; it is served for the TIMESTAMP target.
    uint32_t since = 0;
  };
  std::optional<Owned> owned_;
  // Number of CLIPBOARD owner changes seen, including our own claims.
  int64_t count_ = 0;
  std::vector<Transfer> transfers_;
};

// Returns null when there is no display, no usable XFixes, a connection error, or a task queue
// that is not Ok. Once `w` holds the connection, returning null lets `~Worker` disconnect it.
std::unique_ptr<Clipboard::Worker> Clipboard::Worker::Connect() {
  XcbDisplay d = ConnectDisplay();
  if (!d.conn) return nullptr;
  xcb_connection_t* c = d.conn;
  std::unique_ptr<Worker> w(new Worker());
  w->conn_ = c;
  w->root_ = d.screen->root;

  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_xfixes_id);
  if (!ext || !ext->present) return nullptr;
  Reply<xcb_xfixes_query_version_reply_t> version(xcb_xfixes_query_version_reply(
      c, xcb_xfixes_query_version(c, XCB_XFIXES_MAJOR_VERSION, XCB_XFIXES_MINOR_VERSION), nullptr));
  if (!version) return nullptr;
  w->fixesEvent_ = static_cast<uint8_t>(ext->first_event + XCB_XFIXES_SELECTION_NOTIFY);

  w->clipboard_ = w->atom("CLIPBOARD");
  w->targets_ = w->atom("TARGETS");
  w->multiple_ = w->atom("MULTIPLE");
  w->timestampAtom_ = w->atom("TIMESTAMP");
  w->incr_ = w->atom("INCR");
  w->utf8_ = w->atom("UTF8_STRING");
  w->atomPair_ = w->atom("ATOM_PAIR");
  w->manager_ = w->atom("CLIPBOARD_MANAGER");
  w->saveTargets_ = w->atom("SAVE_TARGETS");
  // Private properties on our window: where converted data arrives, the timestamp probe, and the
  // target list for the manager.
  w->recvProp_ = w->atom("_QV_CLIPBOARD");
  w->stampProp_ = w->atom("_QV_TIMESTAMP");
  w->listProp_ = w->atom("_QV_SAVE_TARGETS");
  for (std::string_view meta : {"TARGETS", "MULTIPLE", "TIMESTAMP", "SAVE_TARGETS", "DELETE",
                                "INSERT_SELECTION", "INSERT_PROPERTY", "LENGTH"}) {
    w->metaTargets_.push_back(w->atom(meta));
  }

  // A 1×1 override-redirect window off screen. The values must follow the bit order of the mask:
  // override-redirect comes before the event mask. PROPERTY_CHANGE delivers the notifications that
  // `timestamp` and INCR receiving wait for.
  w->win_ = xcb_generate_id(c);
  const uint32_t values[] = {1, XCB_EVENT_MASK_PROPERTY_CHANGE};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, w->win_, w->root_, -10, -10, 1, 1, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, d.screen->root_visual,
                    XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
  // Each of these CLIPBOARD events reaches `handle` and raises `count_`.
  xcb_xfixes_select_selection_input(c, w->root_, w->clipboard_,
                                    XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                                        XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                                        XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
  // Example: 65535 units is 262140 bytes; minus a 256-byte margin for the request's own fields,
  // that gives 261884, below `chunkLimit`. A larger limit stays capped at 262144. Limits of 64
  // units or fewer keep `chunkLimit`.
  uint32_t maxRequest = xcb_get_maximum_request_length(c);  // in 4-byte units
  if (maxRequest > 64) w->chunk_ = std::min<size_t>(chunkLimit, size_t{maxRequest} * 4 - 256);
  xcb_flush(c);
  if (xcb_connection_has_error(c)) return nullptr;
  if (!w->tasks_.Ok()) return nullptr;
  return w;
}

// Stops the thread before disconnecting, since the thread uses `conn_` up to its last `handOff`.
Clipboard::Worker::~Worker() {
  Stop();
  if (conn_) xcb_disconnect(conn_);
}

// Called by both `~Clipboard` and `~Worker`; the joinable check keeps the second call from joining
// again.
void Clipboard::Worker::Stop() {
  tasks_.RequestStop();
  if (thread_.joinable()) thread_.join();
}

// Events are drained before tasks, so pending requests are served first, and again after them, so
// events their requests caused are handled. The loop waits indefinitely unless a transfer is
// pending; then it wakes every 500 ms so an idle transfer is dropped about 5–5.5 s after its last
// piece. Once a connection error is flagged, only the wake descriptor is watched.
void Clipboard::Worker::run() {
  for (;;) {
    drainEvents();
    tasks_.RunAll();
    drainEvents();
    expireTransfers();
    if (tasks_.Done()) break;
    bool broken = xcb_connection_has_error(conn_) != 0;
    pollfd fds[2] = {{tasks_.WakeFd(), POLLIN, 0}, {xcb_get_file_descriptor(conn_), POLLIN, 0}};
    poll(fds, broken ? 1 : 2, transfers_.empty() ? -1 : 500);
    tasks_.Drain();
  }
  // Runs after the loop ends and before `Finish`, so the manager hand-off still runs on this
  // thread.
  handOff();
  tasks_.Finish();
}

void Clipboard::Worker::drainEvents() {
  while (EventPtr ev{xcb_poll_for_event(conn_)}) handle(ev.get());
}

// Handles only events already read from the socket; `sync` uses it after its reply has pulled them
// in.
void Clipboard::Worker::drainQueued() {
  while (EventPtr ev{xcb_poll_for_queued_event(conn_)}) handle(ev.get());
}

void Clipboard::Worker::sync() {
  // A round trip: every event the server sent before its reply is queued once it returns.
  Reply<xcb_get_input_focus_reply_t> r(
      xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
  drainQueued();
}

// Every event is handled while waiting, so selection requests keep being served during a long
// wait. The queue is flushed first so that requests just issued reach the server. Each poll is
// capped at 1 s, and the matching event itself is returned.
EventPtr Clipboard::Worker::waitFor(const std::function<bool(const xcb_generic_event_t*)>& pred,
                                    Steady::time_point deadline) {
  xcb_flush(conn_);
  for (;;) {
    while (EventPtr ev{xcb_poll_for_event(conn_)}) {
      handle(ev.get());
      if (pred(ev.get())) return ev;
    }
    if (xcb_connection_has_error(conn_)) return nullptr;
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Steady::now()).count();
    if (left <= 0) return nullptr;
    pollfd fd{xcb_get_file_descriptor(conn_), POLLIN, 0};
    poll(&fd, 1, static_cast<int>(std::min<int64_t>(left, 1000)));
  }
}

void Clipboard::Worker::handle(const xcb_generic_event_t* ev) {
  // The top bit marks events delivered by SendEvent; masking it lets another client's
  // SelectionNotify match.
  const uint8_t type = ev->response_type & 0x7f;
  switch (type) {
    case 0:  // an error of a request nobody checks (a requestor window that vanished)
      return;
    case XCB_SELECTION_REQUEST:
      serve(reinterpret_cast<const xcb_selection_request_event_t*>(ev));
      return;
    case XCB_SELECTION_CLEAR: {
      auto* e = reinterpret_cast<const xcb_selection_clear_event_t*>(ev);
      // Another client took the clipboard, or our claim was replaced: nothing is served from then
      // on.
      if (e->selection == clipboard_ && e->owner == win_) owned_.reset();
      return;
    }
    case XCB_PROPERTY_NOTIFY: {
      auto* e = reinterpret_cast<const xcb_property_notify_event_t*>(ev);
      // A requestor deleting the property it is reading asks for the next INCR piece. Deletes on
      // our own window come from our own reads and are ignored.
      if (e->state == XCB_PROPERTY_DELETE && e->window != win_) {
        advanceTransfer(e->window, e->atom);
      }
      return;
    }
    default:
      if (type == fixesEvent_) {
        auto* e = reinterpret_cast<const xcb_xfixes_selection_notify_event_t*>(ev);
        // Counts every CLIPBOARD owner change, including our own claims made through `own`.
        if (e->selection == clipboard_) ++count_;
      }
  }
}

uint32_t Clipboard::Worker::atom(std::string_view name) { return InternAtom(conn_, name, false); }

// Returns an empty string when the server gives no reply.
std::string Clipboard::Worker::atomName(uint32_t a) {
  Reply<xcb_get_atom_name_reply_t> r(
      xcb_get_atom_name_reply(conn_, xcb_get_atom_name(conn_, a), nullptr));
  if (!r) return "";
  return std::string(xcb_get_atom_name_name(r.get()),
                     static_cast<size_t>(xcb_get_atom_name_name_length(r.get())));
}

// ---- Serving our contents ----

void Clipboard::Worker::serve(const xcb_selection_request_event_t* req) {
  // Always sends a SelectionNotify. Its property stays None, meaning refused, unless the request
  // is for our current claim and was served.
  xcb_selection_notify_event_t reply{};
  reply.response_type = XCB_SELECTION_NOTIFY;
  reply.time = req->time;
  reply.requestor = req->requestor;
  reply.selection = req->selection;
  reply.target = req->target;
  reply.property = XCB_ATOM_NONE;
  // Obsolete requestors name no property: the target's name is used instead.
  const uint32_t property = req->property != XCB_ATOM_NONE ? req->property : req->target;
  // The request's time is not held against it: toolkits stamp requests with the last event
  // they saw, which can be older than our claim though the request is meant for us.
  bool ours = req->selection == clipboard_ && owned_ && req->owner == win_;
  if (ours) {
    if (req->target == multiple_) {
      // A list of (target, property) pairs; each failed pair gets its property set to None.
      std::optional<PropertyValue> pairs = readProperty(req->requestor, property);
      // The pair list is read and deleted, then written back with failed entries set to None.
      // Example: [TARGETS, p1, foo, p2], where foo is not offered, becomes [TARGETS, p1, foo,
      // None]. A trailing odd atom is left untouched, and a nested MULTIPLE is refused.
      if (pairs && pairs->format == 32) {
        std::vector<uint32_t> list(pairs->data.size() / 4);
        if (!list.empty()) std::memcpy(list.data(), pairs->data.data(), list.size() * 4);
        for (size_t i = 0; i + 1 < list.size(); i += 2) {
          if (list[i] == multiple_ || !serveOne(req->requestor, list[i], list[i + 1])) {
            list[i + 1] = XCB_ATOM_NONE;
          }
        }
        writeProperty(
            req->requestor, property, atomPair_, 32,
            std::string_view(reinterpret_cast<const char*>(list.data()), list.size() * 4));
        reply.property = property;
      }
    } else if (serveOne(req->requestor, req->target, property)) {
      reply.property = property;
    }
  }
  xcb_send_event(conn_, 0, req->requestor, XCB_EVENT_MASK_NO_EVENT,
                 reinterpret_cast<const char*>(&reply));
  xcb_flush(conn_);
}

// Requires `owned_`; it is called only for requests `serve` found to be ours. Returns false when
// the target is neither a meta target nor one of the items.
bool Clipboard::Worker::serveOne(uint32_t requestor, uint32_t target, uint32_t property) {
  if (target == targets_) {
    // TARGETS lists the three meta targets served here, then each item's target.
    std::vector<uint32_t> list = {targets_, timestampAtom_, multiple_};
    for (const ClipItem& item : owned_->items) list.push_back(item.Target);
    writeProperty(requestor, property, XCB_ATOM_ATOM, 32,
                  std::string_view(reinterpret_cast<const char*>(list.data()), list.size() * 4));
    return true;
  }
  if (target == timestampAtom_) {
    uint32_t since = owned_->since;
    writeProperty(requestor, property, XCB_ATOM_INTEGER, 32,
                  std::string_view(reinterpret_cast<const char*>(&since), sizeof since));
    return true;
  }
  for (const ClipItem& item : owned_->items) {
    if (item.Target != target) continue;
    // Fits in one request: the whole item is written at once.
    if (item.Data->size() <= chunk_) {
      writeProperty(requestor, property, item.Type, item.Format, *item.Data);
      return true;
    }
    // Too large for one request: announce the size, then send it piece by piece each time the
    // requestor deletes the property.
    watchRequestor(requestor, true);
    // The announced size is clamped to 32 bits; the pieces still carry all the data.
    uint32_t size = static_cast<uint32_t>(std::min<size_t>(item.Data->size(), UINT32_MAX));
    writeProperty(requestor, property, incr_, 32,
                  std::string_view(reinterpret_cast<const char*>(&size), sizeof size));
    // A repeated request on the same window and property starts over instead of running two
    // transfers.
    std::erase_if(transfers_, [&](const Transfer& t) {
      return t.requestor == requestor && t.property == property;
    });
    transfers_.push_back(
        {requestor, property, item.Type, item.Format, item.Data, 0, Steady::now()});
    return true;
  }
  return false;
}

// The length is counted in format units. Example: 12 bytes at format 32 is 3 items. `format` must
// be 8, 16 or 32.
void Clipboard::Worker::writeProperty(uint32_t window, uint32_t property, uint32_t type,
                                      uint8_t format, std::string_view data) {
  const size_t unit = format / 8;
  xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, window, property, type, format,
                      static_cast<uint32_t>(data.size() / unit), data.data());
}

// Sets this client's event mask on the requestor's window, so only our own selection on it
// changes.
void Clipboard::Worker::watchRequestor(uint32_t window, bool on) {
  const uint32_t mask = on ? XCB_EVENT_MASK_PROPERTY_CHANGE : XCB_EVENT_MASK_NO_EVENT;
  xcb_change_window_attributes(conn_, window, XCB_CW_EVENT_MASK, &mask);
}

// Each call sends the next piece, rounded down to whole format units. Example: 600000 bytes with a
// 262144-byte chunk go as 262144, 262144, 75712, then 0. The zero-length write completes the
// transfer and removes it, and the requestor stops being watched once it has no other transfer.
void Clipboard::Worker::advanceTransfer(uint32_t window, uint32_t property) {
  auto it = std::find_if(transfers_.begin(), transfers_.end(), [&](const Transfer& t) {
    return t.requestor == window && t.property == property;
  });
  if (it == transfers_.end()) return;
  const size_t unit = it->format / 8;
  size_t n = std::min(chunk_ / unit * unit, it->data->size() - it->offset);
  // The last, empty piece tells the requestor the transfer is complete.
  writeProperty(window, property, it->type, it->format,
                std::string_view(*it->data).substr(it->offset, n));
  it->offset += n;
  it->last = Steady::now();
  if (n == 0) {
    transfers_.erase(it);
    bool more = std::any_of(transfers_.begin(), transfers_.end(),
                            [&](const Transfer& t) { return t.requestor == window; });
    if (!more) watchRequestor(window, false);
  }
  xcb_flush(conn_);
}

// Drops transfers whose requestor has not deleted a piece for `transferIdleLimit`, and stops
// watching windows that have no transfer left.
void Clipboard::Worker::expireTransfers() {
  const auto now = Steady::now();
  for (auto it = transfers_.begin(); it != transfers_.end();) {
    if (now - it->last < transferIdleLimit) {
      ++it;
      continue;
    }
    uint32_t window = it->requestor;
    it = transfers_.erase(it);
    bool more = std::any_of(transfers_.begin(), transfers_.end(),
                            [&](const Transfer& t) { return t.requestor == window; });
    if (!more) watchRequestor(window, false);
  }
  xcb_flush(conn_);
}

// ---- Reading another owner's contents ----

std::optional<PropertyValue> Clipboard::Worker::readProperty(uint32_t window, uint32_t property) {
  // Reads with delete set, in blocks of 1<<20 units, appending each block. The server deletes the
  // property only on the read that leaves nothing after it. A missing property returns an empty
  // value with type None. Growing past `saveBytesLimit` gives nothing.
  PropertyValue out;
  uint32_t offset = 0;  // in 4-byte units
  for (;;) {
    Reply<xcb_get_property_reply_t> r(xcb_get_property_reply(
        conn_,
        xcb_get_property(conn_, 1, window, property, XCB_GET_PROPERTY_TYPE_ANY, offset, 1 << 20),
        nullptr));
    if (!r) return std::nullopt;
    if (r->type == XCB_ATOM_NONE) return out;
    out.type = r->type;
    out.format = r->format ? r->format : 8;
    const int len = xcb_get_property_value_length(r.get());
    out.data.append(static_cast<const char*>(xcb_get_property_value(r.get())),
                    static_cast<size_t>(len));
    if (r->bytes_after == 0) return out;  // the property was deleted with this read
    if (out.data.size() > saveBytesLimit) return std::nullopt;
    offset += static_cast<uint32_t>(len / 4);
  }
}

std::optional<PropertyValue> Clipboard::Worker::convert(uint32_t target, Steady::time_point until,
                                                        size_t budget, bool* refused) {
  *refused = false;
  // Every piece that arrives gives the owner another stall's time.
  auto nextPiece = [&] { return std::min(until, Steady::now() + saveStallLimit); };
  // Clears any stale value, so the property read after the notify is the owner's answer.
  xcb_delete_property(conn_, win_, recvProp_);
  xcb_convert_selection(conn_, win_, clipboard_, target, recvProp_, XCB_CURRENT_TIME);
  EventPtr ev = waitFor(
      [&](const xcb_generic_event_t* e) {
        if ((e->response_type & 0x7f) != XCB_SELECTION_NOTIFY) return false;
        auto* n = reinterpret_cast<const xcb_selection_notify_event_t*>(e);
        return n->requestor == win_ && n->selection == clipboard_ && n->target == target;
      },
      nextPiece());
  if (!ev) return std::nullopt;
  // The owner sent a notify with property None: it has no data for this target.
  if (reinterpret_cast<const xcb_selection_notify_event_t*>(ev.get())->property == XCB_ATOM_NONE) {
    *refused = true;
    return std::nullopt;
  }
  std::optional<PropertyValue> first = readProperty(win_, recvProp_);
  // The notify came, but no property was set: treated as a failure, not a refusal.
  if (!first || first->type == XCB_ATOM_NONE) return std::nullopt;
  if (first->type != incr_) {
    // Larger than the remaining budget; for INCR, the same check runs on the running total below.
    if (first->data.size() > budget) return std::nullopt;
    return first;
  }
  // INCR: reading (and deleting) the announcement asked for the first piece; each piece comes
  // as a new value of the property, and an empty one ends the transfer.
  PropertyValue whole;
  for (;;) {
    EventPtr more = waitFor(
        [&](const xcb_generic_event_t* e) {
          if ((e->response_type & 0x7f) != XCB_PROPERTY_NOTIFY) return false;
          auto* p = reinterpret_cast<const xcb_property_notify_event_t*>(e);
          return p->window == win_ && p->atom == recvProp_ && p->state == XCB_PROPERTY_NEW_VALUE;
        },
        nextPiece());
    if (!more) {
      // On time-out or an oversized result, the partial transfer's property is deleted before
      // giving up.
      xcb_delete_property(conn_, win_, recvProp_);
      return std::nullopt;
    }
    std::optional<PropertyValue> piece = readProperty(win_, recvProp_);
    if (!piece) return std::nullopt;
    if (piece->data.empty()) return whole;
    whole.type = piece->type;
    whole.format = piece->format;
    whole.data += piece->data;
    if (whole.data.size() > budget) {
      xcb_delete_property(conn_, win_, recvProp_);
      return std::nullopt;
    }
  }
}

// Returns empty contents when nobody owns CLIPBOARD, and our own items when we do. Otherwise it
// copies every data target the owner offers, within `saveBytesLimit` in total. It returns nothing
// if the owner changes meanwhile, a target other than a refused one fails, or time runs out.
std::optional<ClipContents> Clipboard::Worker::save(Steady::time_point until) {
  Reply<xcb_get_selection_owner_reply_t> owner(
      xcb_get_selection_owner_reply(conn_, xcb_get_selection_owner(conn_, clipboard_), nullptr));
  if (!owner) return std::nullopt;
  if (owner->owner == XCB_WINDOW_NONE) return ClipContents{};
  if (owner->owner == win_) return owned_ ? owned_->items : ClipContents{};

  // Counts every owner change up to now, so `at` marks the owner being read.
  sync();
  const int64_t at = count_;
  bool refused = false;
  std::optional<PropertyValue> list = convert(targets_, until, saveBytesLimit, &refused);
  if (!list || list->format != 32) return std::nullopt;
  std::vector<uint32_t> offered(list->data.size() / 4);
  if (!offered.empty()) std::memcpy(offered.data(), list->data.data(), offered.size() * 4);

  ClipContents out;
  size_t left = saveBytesLimit;
  for (uint32_t target : offered) {
    if (target == XCB_ATOM_NONE ||
        std::find(metaTargets_.begin(), metaTargets_.end(), target) != metaTargets_.end() ||
        std::any_of(out.begin(), out.end(),
                    [&](const ClipItem& i) { return i.Target == target; })) {
      continue;
    }
    // A new owner while reading ends the save: what was read belongs to the old one.
    if (count_ != at) return std::nullopt;
    std::optional<PropertyValue> v = convert(target, until, left, &refused);
    // A target the owner declines is skipped; the rest are still read.
    if (refused) continue;
    if (!v || v->type == XCB_ATOM_NONE || v->type == incr_) return std::nullopt;
    // This cannot go below zero: `convert` rejects data larger than `left`.
    left -= v->data.size();
    out.push_back(
        {target, v->type, v->format, std::make_shared<const std::string>(std::move(v->data))});
  }
  // Catches an owner change that arrived during the last conversion.
  sync();
  if (count_ != at) return std::nullopt;
  return out;
}

std::optional<uint32_t> Clipboard::Worker::timestamp() {
  // A zero-length append changes nothing but brings back the server's time; every event the
  // server sent before it has been handled once it arrives.
  xcb_change_property(conn_, XCB_PROP_MODE_APPEND, win_, stampProp_, XCB_ATOM_STRING, 8, 0,
                      nullptr);
  // The matching PropertyNotify carries the server's time, which `own` needs as a real timestamp.
  // The wait gives up after `targetLimit`.
  EventPtr ev = waitFor(
      [&](const xcb_generic_event_t* e) {
        if ((e->response_type & 0x7f) != XCB_PROPERTY_NOTIFY) return false;
        auto* p = reinterpret_cast<const xcb_property_notify_event_t*>(e);
        return p->window == win_ && p->atom == stampProp_;
      },
      Steady::now() + targetLimit);
  if (!ev) return std::nullopt;
  return reinterpret_cast<const xcb_property_notify_event_t*>(ev.get())->time;
}

bool Clipboard::Worker::own(ClipContents contents, uint32_t time) {
  // The server ignores a claim stamped earlier than the last ownership change, so the owner is
  // read back to see whether it took.
  xcb_set_selection_owner(conn_, win_, clipboard_, time);
  Reply<xcb_get_selection_owner_reply_t> owner(
      xcb_get_selection_owner_reply(conn_, xcb_get_selection_owner(conn_, clipboard_), nullptr));
  if (!owner || owner->owner != win_) return false;
  owned_ = Owned{std::move(contents), time};
  // Count our own change before answering, so the change count a caller reads next includes
  // it.
  waitFor(
      [&](const xcb_generic_event_t* e) {
        if ((e->response_type & 0x7f) != fixesEvent_) return false;
        auto* n = reinterpret_cast<const xcb_xfixes_selection_notify_event_t*>(e);
        return n->selection == clipboard_ && n->owner == win_ && n->selection_timestamp == time;
      },
      Steady::now() + targetLimit);
  return true;
}

// Counts every owner change the server made before the call.
int64_t Clipboard::Worker::change() {
  sync();
  return count_;
}

// UTF8_STRING, text/plain;charset=utf-8 and TEXT (typed UTF8_STRING) share one buffer. STRING is
// added only when the text is Latin-1, and text/plain only when it is pure ASCII. Example: "café"
// gets STRING (4 bytes, the last 0xE9) but no text/plain.
ClipContents Clipboard::Worker::textContents(std::string_view text) {
  auto data = std::make_shared<const std::string>(text);
  ClipContents out = {
      {utf8_, utf8_, 8, data},
      {atom("text/plain;charset=utf-8"), atom("text/plain;charset=utf-8"), 8, data},
      {atom("TEXT"), utf8_, 8, data},
  };
  std::string latin1;
  if (isLatin1(text, &latin1)) {
    out.push_back({XCB_ATOM_STRING, XCB_ATOM_STRING, 8,
                   std::make_shared<const std::string>(std::move(latin1))});
  }
  if (std::all_of(text.begin(), text.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    out.push_back({atom("text/plain"), atom("text/plain"), 8, data});
  }
  return out;
}

// Does nothing without a claim, on a broken connection, or when no CLIPBOARD_MANAGER owner exists.
// The manager reads our list of targets, then requests each one. `waitFor` serves those requests
// from `owned_` until the manager's notify arrives or 2 s pass.
void Clipboard::Worker::handOff() {
  if (xcb_connection_has_error(conn_) || !owned_) return;
  Reply<xcb_get_selection_owner_reply_t> manager(
      xcb_get_selection_owner_reply(conn_, xcb_get_selection_owner(conn_, manager_), nullptr));
  if (!manager || manager->owner == XCB_WINDOW_NONE) return;
  std::vector<uint32_t> list;
  for (const ClipItem& item : owned_->items) list.push_back(item.Target);
  xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, win_, listProp_, XCB_ATOM_ATOM, 32,
                      static_cast<uint32_t>(list.size()), list.data());
  xcb_convert_selection(conn_, win_, manager_, saveTargets_, listProp_, XCB_CURRENT_TIME);
  // The manager now asks for each target; we serve them until it says it is done.
  waitFor(
      [&](const xcb_generic_event_t* e) {
        if ((e->response_type & 0x7f) != XCB_SELECTION_NOTIFY) return false;
        auto* n = reinterpret_cast<const xcb_selection_notify_event_t*>(e);
        return n->requestor == win_ && n->selection == manager_;
      },
      Steady::now() + handOffLimit);
}

// ---- Clipboard ----

std::unique_ptr<Clipboard> Clipboard::Open() {
  // The thread starts only after `Connect` has succeeded, so it never sees a half-made worker.
  std::unique_ptr<Worker> w = Worker::Connect();
  if (!w) return nullptr;
  w->Start();
  return std::unique_ptr<Clipboard>(new Clipboard(std::move(w)));
}

Clipboard::Clipboard(std::unique_ptr<Worker> w) : w_(std::move(w)) {}

// The worker's last `handOff` runs inside this `Stop`, before the join returns.
Clipboard::~Clipboard() { w_->Stop(); }

// Gives `std::nullopt` once the worker has stopped.
std::optional<ClipContents> Clipboard::Save(Steady::time_point until) {
  return w_->Call<std::optional<ClipContents>>([this, until] { return w_->save(until); },
                                               std::nullopt);
}

bool Clipboard::SetText(std::string_view text) {
  return w_->Call<bool>(
      [this, text] {
        // A server time is taken first, so the claim is stamped with a real time rather than
        // CurrentTime.
        std::optional<uint32_t> time = w_->timestamp();
        return time && w_->own(w_->textContents(text), *time);
      },
      false);
}

// -1 once the worker has stopped; a real count is never negative.
int64_t Clipboard::Change() {
  return w_->Call<int64_t>([this] { return w_->change(); }, -1);
}

// Restores only when the owner-change count still equals `change`, meaning nobody touched the
// clipboard since the caller read it. Empty contents are refused without asking the worker.
bool Clipboard::RestoreIf(int64_t change, ClipContents contents) {
  if (contents.empty()) return false;
  return w_->Call<bool>(
      [this, change, &contents] {
        // Take the time first: a later change by anyone makes the server refuse our claim.
        std::optional<uint32_t> time = w_->timestamp();
        if (!time || w_->change() != change) return false;
        return w_->own(std::move(contents), *time);
      },
      false);
}

// Empty when the worker has stopped or the server gives no name.
std::string Clipboard::AtomName(uint32_t atom) {
  return w_->Call<std::string>([this, atom] { return w_->atomName(atom); }, "");
}

}  // namespace qv::dictation::native
