// Global shortcuts of a Wayland session: the desktop's shortcut portal, and the Press method on
// the session bus for a shortcut of the desktop's own.

#include "internal/desktop/ui/bus_shortcuts.h"

#include <dbus/dbus.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include "internal/desktop/ui/accelerator.h"

namespace qv::desktop::ui {

namespace {

constexpr char portalName[] = "org.freedesktop.portal.Desktop";
constexpr char portalPath[] = "/org/freedesktop/portal/desktop";
constexpr char portalShortcuts[] = "org.freedesktop.portal.GlobalShortcuts";
constexpr char portalRequest[] = "org.freedesktop.portal.Request";
constexpr int callTimeoutMillis = 5000;
constexpr int dispatchMillis = 50;

using SteadyClock = std::chrono::steady_clock;
using Kind = ShortcutState::Kind;

struct Entry {
  std::string id;
  std::string description;
  std::string accelerator;
  std::string trigger;  // the portal's form of the accelerator
  std::function<void()> handler;
};

// What the registry and the notices it posts to the UI thread share; the notices may run after
// the registry is gone, and then find it closed.
struct Shared {
  std::mutex mu;
  bool closed = false;                             // guarded by mu
  std::vector<Entry> entries;                      // guarded by mu
  std::map<std::string, ShortcutState> states;     // guarded by mu: by id, as the desktop said
  std::map<std::string, std::string> askedFor;     // guarded by mu: the trigger each state
                                                   // answers; it does not hold for other keys
  Kind unanswered = Kind::Pending;                 // guarded by mu: a shortcut without a state
  bool pressOffered = false;                       // guarded by mu: the Press method is ours
  uint64_t version = 0;                            // guarded by mu: bumped by each change
  SteadyClock::time_point changedAt;               // guarded by mu
  std::map<int, std::function<void()>> listeners;  // guarded by mu
  int nextListener = 0;                            // guarded by mu
};

std::string pressCommand(std::string_view id) {
  return "dbus-send --session --type=method_call --dest=" + std::string(hotkeyBusName) + " " +
         std::string(hotkeyObjectPath) + " " + std::string(hotkeyInterface) +
         ".Press string:" + std::string(id);
}

// --- Message building and reading.

void appendString(DBusMessageIter* it, const std::string& s) {
  const char* p = s.c_str();
  dbus_message_iter_append_basic(it, DBUS_TYPE_STRING, &p);
}

// An a{sv} whose values are all strings.
void appendStringDict(DBusMessageIter* it,
                      const std::vector<std::pair<std::string, std::string>>& items) {
  DBusMessageIter dict;
  dbus_message_iter_open_container(it, DBUS_TYPE_ARRAY, "{sv}", &dict);
  for (const auto& [key, value] : items) {
    DBusMessageIter entry, variant;
    dbus_message_iter_open_container(&dict, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
    appendString(&entry, key);
    dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, "s", &variant);
    appendString(&variant, value);
    dbus_message_iter_close_container(&entry, &variant);
    dbus_message_iter_close_container(&dict, &entry);
  }
  dbus_message_iter_close_container(it, &dict);
}

// The string (or object path) at `it`, or empty.
std::string readString(DBusMessageIter* it) {
  int t = dbus_message_iter_get_arg_type(it);
  if (t != DBUS_TYPE_STRING && t != DBUS_TYPE_OBJECT_PATH) return "";
  const char* s = nullptr;
  dbus_message_iter_get_basic(it, &s);
  return s ? s : "";
}

// Calls `fn(key, valueIter)` for each entry of the a{sv} at `it`, with the variant opened.
template <class F>
void forEachDictEntry(DBusMessageIter* it, F fn) {
  if (dbus_message_iter_get_arg_type(it) != DBUS_TYPE_ARRAY) return;
  DBusMessageIter dict;
  dbus_message_iter_recurse(it, &dict);
  while (dbus_message_iter_get_arg_type(&dict) == DBUS_TYPE_DICT_ENTRY) {
    DBusMessageIter entry, variant;
    dbus_message_iter_recurse(&dict, &entry);
    std::string key = readString(&entry);
    if (dbus_message_iter_next(&entry) &&
        dbus_message_iter_get_arg_type(&entry) == DBUS_TYPE_VARIANT) {
      dbus_message_iter_recurse(&entry, &variant);
      fn(key, &variant);
    }
    dbus_message_iter_next(&dict);
  }
}

// The shortcuts of an a(sa{sv}): each id with its "trigger_description" (empty when absent).
std::map<std::string, std::string> readShortcuts(DBusMessageIter* it) {
  std::map<std::string, std::string> out;
  if (dbus_message_iter_get_arg_type(it) != DBUS_TYPE_ARRAY) return out;
  DBusMessageIter list;
  dbus_message_iter_recurse(it, &list);
  while (dbus_message_iter_get_arg_type(&list) == DBUS_TYPE_STRUCT) {
    DBusMessageIter s;
    dbus_message_iter_recurse(&list, &s);
    std::string id = readString(&s);
    std::string trigger;
    if (dbus_message_iter_next(&s)) {
      forEachDictEntry(&s, [&](const std::string& key, DBusMessageIter* v) {
        if (key == "trigger_description") trigger = readString(v);
      });
    }
    if (!id.empty()) out[id] = trigger;
    dbus_message_iter_next(&list);
  }
  return out;
}

struct MessageFree {
  void operator()(DBusMessage* m) const { dbus_message_unref(m); }
};
using Message = std::unique_ptr<DBusMessage, MessageFree>;

// --- The worker: owns the connection and the portal session.

class Worker {
 public:
  Worker(BusShortcutsOptions opts, std::shared_ptr<Shared> shared)
      : opts_(std::move(opts)), shared_(std::move(shared)) {}

  void Run(std::stop_token stop) {
    if (!connect()) {
      settle(Kind::Unsupported);
      return;
    }
    offerPress();
    bool portal = probePortal() && watchPortal() && createSession();
    settle(portal ? Kind::Pending : Kind::Unsupported);
    while (!stop.stop_requested() && dbus_connection_read_write_dispatch(conn_, dispatchMillis)) {
      if (!session_.empty() && bindPath_.empty()) bindWhenSettled();
    }
    if (!session_.empty()) {
      Message close(dbus_message_new_method_call(portalName, session_.c_str(),
                                                 "org.freedesktop.portal.Session", "Close"));
      if (close) {
        dbus_message_set_no_reply(close.get(), TRUE);
        dbus_connection_send(conn_, close.get(), nullptr);
        dbus_connection_flush(conn_);
      }
    }
    dbus_connection_close(conn_);
    dbus_connection_unref(conn_);
    conn_ = nullptr;
  }

 private:
  bool connect() {
    DBusError err;
    dbus_error_init(&err);
    if (opts_.Address.empty()) {
      conn_ = dbus_bus_get_private(DBUS_BUS_SESSION, &err);
    } else {
      conn_ = dbus_connection_open_private(opts_.Address.c_str(), &err);
      if (conn_ != nullptr && !dbus_bus_register(conn_, &err)) {
        dbus_connection_close(conn_);
        dbus_connection_unref(conn_);
        conn_ = nullptr;
      }
    }
    dbus_error_free(&err);
    if (conn_ == nullptr) return false;
    dbus_connection_set_exit_on_disconnect(conn_, FALSE);
    dbus_connection_add_filter(conn_, &Worker::filterThunk, this, nullptr);
    return true;
  }

  void offerPress() {
    DBusError err;
    dbus_error_init(&err);
    std::string name(hotkeyBusName);
    int r = dbus_bus_request_name(conn_, name.c_str(), DBUS_NAME_FLAG_DO_NOT_QUEUE, &err);
    dbus_error_free(&err);
    if (r != DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) return;  // another copy of the program
    static const DBusObjectPathVTable vtable = {
        nullptr, &Worker::pressThunk, nullptr, nullptr, nullptr, nullptr};
    std::string path(hotkeyObjectPath);
    if (!dbus_connection_register_object_path(conn_, path.c_str(), &vtable, this)) return;
    std::lock_guard<std::mutex> lock(shared_->mu);
    shared_->pressOffered = true;
  }

  // Whether the portal answers with its interface's version.
  bool probePortal() {
    Message call(dbus_message_new_method_call(portalName, portalPath,
                                              "org.freedesktop.DBus.Properties", "Get"));
    if (!call) return false;
    const char* iface = portalShortcuts;
    const char* prop = "version";
    dbus_message_append_args(call.get(), DBUS_TYPE_STRING, &iface, DBUS_TYPE_STRING, &prop,
                             DBUS_TYPE_INVALID);
    return static_cast<bool>(callBlocking(call.get()));
  }

  bool watchPortal() {
    DBusError err;
    dbus_error_init(&err);
    std::string rule =
        "type='signal',interface='" + std::string(portalShortcuts) + "',path='" + portalPath + "'";
    dbus_bus_add_match(conn_, rule.c_str(), &err);
    bool ok = !dbus_error_is_set(&err);
    dbus_error_free(&err);
    dbus_error_init(&err);
    rule = "type='signal',interface='" + std::string(portalRequest) + "',member='Response'";
    dbus_bus_add_match(conn_, rule.c_str(), &err);
    ok = ok && !dbus_error_is_set(&err);
    dbus_error_free(&err);
    return ok;
  }

  bool createSession() {
    Message call(
        dbus_message_new_method_call(portalName, portalPath, portalShortcuts, "CreateSession"));
    if (!call) return false;
    std::string token = nextToken();
    DBusMessageIter it;
    dbus_message_iter_init_append(call.get(), &it);
    appendStringDict(&it, {{"handle_token", token}, {"session_handle_token", nextToken()}});
    createPath_ = requestPath(token);
    Message reply = callBlocking(call.get());
    if (!reply) {
      createPath_.clear();
      return false;
    }
    updateRequestPath(reply.get(), createPath_);
    return true;
  }

  void bindWhenSettled() {
    std::vector<Entry> entries;
    {
      std::lock_guard<std::mutex> lock(shared_->mu);
      if (shared_->version == boundVersion_ || shared_->entries.empty()) return;
      auto settle = std::chrono::milliseconds(opts_.SettleMillis);
      if (SteadyClock::now() - shared_->changedAt < settle) return;
      bindVersion_ = shared_->version;
      for (const Entry& e : shared_->entries) {
        entries.push_back({e.id, e.description, "", e.trigger, {}});
      }
    }
    // In a fixed order, so that the same set is seen as the same whatever order it came back in.
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.id < b.id; });
    // The same set as last time (a capture that was cancelled): the desktop is not asked again.
    auto same = [](const Entry& a, const Entry& b) {
      return a.id == b.id && a.description == b.description && a.trigger == b.trigger;
    };
    if (std::equal(entries.begin(), entries.end(), lastBound_.begin(), lastBound_.end(), same)) {
      boundVersion_ = bindVersion_;
      return;
    }
    Message call(
        dbus_message_new_method_call(portalName, portalPath, portalShortcuts, "BindShortcuts"));
    if (!call) return;
    std::string token = nextToken();
    DBusMessageIter it, list;
    dbus_message_iter_init_append(call.get(), &it);
    const char* session = session_.c_str();
    dbus_message_iter_append_basic(&it, DBUS_TYPE_OBJECT_PATH, &session);
    dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "(sa{sv})", &list);
    bindIDs_.clear();
    bindTriggers_.clear();
    for (const Entry& e : entries) {
      DBusMessageIter s;
      dbus_message_iter_open_container(&list, DBUS_TYPE_STRUCT, nullptr, &s);
      appendString(&s, e.id);
      appendStringDict(&s, {{"description", e.description}, {"preferred_trigger", e.trigger}});
      dbus_message_iter_close_container(&list, &s);
      bindIDs_.push_back(e.id);
      bindTriggers_.push_back(e.trigger);
    }
    dbus_message_iter_close_container(&it, &list);
    appendString(&it, "");  // no parent window
    appendStringDict(&it, {{"handle_token", token}});
    bindPath_ = requestPath(token);
    Message reply = callBlocking(call.get());
    if (!reply) {
      bindPath_.clear();
      boundVersion_ = bindVersion_;  // a failed call is not retried until the next change
      answer({}, false);
      return;
    }
    updateRequestPath(reply.get(), bindPath_);
    lastBound_ = std::move(entries);
  }

  static DBusHandlerResult filterThunk(DBusConnection*, DBusMessage* m, void* self) {
    return static_cast<Worker*>(self)->filter(m);
  }

  DBusHandlerResult filter(DBusMessage* m) {
    if (dbus_message_get_type(m) != DBUS_MESSAGE_TYPE_SIGNAL) {
      return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    }
    const char* path = dbus_message_get_path(m);
    std::string where = path ? path : "";
    DBusMessageIter it;
    bool args = dbus_message_iter_init(m, &it);
    if (dbus_message_is_signal(m, portalRequest, "Response") && args &&
        dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_UINT32) {
      if (where != createPath_ && where != bindPath_) return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
      dbus_uint32_t code = 1;
      dbus_message_iter_get_basic(&it, &code);
      std::string session;
      std::map<std::string, std::string> bound;
      if (dbus_message_iter_next(&it)) {
        forEachDictEntry(&it, [&](const std::string& key, DBusMessageIter* v) {
          if (key == "session_handle") session = readString(v);
          if (key == "shortcuts") bound = readShortcuts(v);
        });
      }
      if (where == createPath_) {
        createPath_.clear();
        if (code == 0 && !session.empty()) {
          session_ = session;
        } else {
          settle(Kind::Refused);
        }
      } else {
        bindPath_.clear();
        boundVersion_ = bindVersion_;
        if (code != 0) lastBound_.clear();  // asked again with the next change
        answer(bound, code == 0);
      }
      return DBUS_HANDLER_RESULT_HANDLED;
    }
    if (!dbus_message_has_interface(m, portalShortcuts) || !args || session_.empty() ||
        readString(&it) != session_ || !dbus_message_iter_next(&it)) {
      return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    }
    if (dbus_message_is_signal(m, portalShortcuts, "Activated")) {
      std::string id = readString(&it);
      if (!down_[id]) {
        down_[id] = true;
        press(id);
      }
    } else if (dbus_message_is_signal(m, portalShortcuts, "Deactivated")) {
      down_[readString(&it)] = false;
    } else if (dbus_message_is_signal(m, portalShortcuts, "ShortcutsChanged")) {
      answer(readShortcuts(&it), true, /*onlyListed=*/true);
    }
    return DBUS_HANDLER_RESULT_HANDLED;
  }

  static DBusHandlerResult pressThunk(DBusConnection*, DBusMessage* m, void* self) {
    return static_cast<Worker*>(self)->pressCall(m);
  }

  // The Press method: for callers of our own user only.
  DBusHandlerResult pressCall(DBusMessage* m) {
    std::string iface(hotkeyInterface);
    if (!dbus_message_is_method_call(m, iface.c_str(), "Press")) {
      return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    }
    DBusError err;
    dbus_error_init(&err);
    const char* sender = dbus_message_get_sender(m);
    unsigned long uid =
        sender ? dbus_bus_get_unix_user(conn_, sender, &err) : static_cast<unsigned long>(-1);
    dbus_error_free(&err);
    int64_t own = opts_.OwnUID >= 0 ? opts_.OwnUID : static_cast<int64_t>(getuid());
    Message reply;
    const char* id = nullptr;
    if (sender == nullptr || uid == static_cast<unsigned long>(-1) ||
        static_cast<int64_t>(uid) != own) {
      reply.reset(dbus_message_new_error(
          m, DBUS_ERROR_ACCESS_DENIED, "only the user running the program may press its hotkeys"));
    } else if (!dbus_message_get_args(m, &err, DBUS_TYPE_STRING, &id, DBUS_TYPE_INVALID)) {
      reply.reset(dbus_message_new_error(m, DBUS_ERROR_INVALID_ARGS, "Press takes one string"));
    } else if (!registered(id)) {
      std::string text = "no shortcut is registered as \"" + std::string(id) + "\"";
      reply.reset(dbus_message_new_error(m, DBUS_ERROR_INVALID_ARGS, text.c_str()));
    } else {
      press(id);
      reply.reset(dbus_message_new_method_return(m));
    }
    dbus_error_free(&err);
    if (reply) dbus_connection_send(conn_, reply.get(), nullptr);
    return DBUS_HANDLER_RESULT_HANDLED;
  }

  bool registered(const std::string& id) {
    std::lock_guard<std::mutex> lock(shared_->mu);
    for (const Entry& e : shared_->entries) {
      if (e.id == id) return true;
    }
    return false;
  }

  // Runs the handler registered as `id` on the UI thread.
  void press(const std::string& id) {
    opts_.Post([shared = shared_, id] {
      std::function<void()> fn;
      {
        std::lock_guard<std::mutex> lock(shared->mu);
        if (shared->closed) return;
        for (const Entry& e : shared->entries) {
          if (e.id == id) fn = e.handler;
        }
      }
      if (fn) fn();
    });
  }

  // The desktop's answer to a bind (or its own change of the bindings): each id asked for is
  // bound to its trigger, or refused. With `onlyListed`, ids the answer leaves out keep theirs.
  void answer(const std::map<std::string, std::string>& bound, bool ok, bool onlyListed = false) {
    {
      std::lock_guard<std::mutex> lock(shared_->mu);
      const std::vector<std::string> ids = onlyListed ? keys(bound) : bindIDs_;
      for (size_t i = 0; i < ids.size(); ++i) {
        const std::string& id = ids[i];
        auto it = bound.find(id);
        if (!onlyListed) shared_->askedFor[id] = bindTriggers_[i];
        ShortcutState& st = shared_->states[id];
        st = {};
        if (ok && it != bound.end() && !it->second.empty()) {
          st.How = Kind::Bound;
          st.Trigger = it->second;
        } else {
          st.How = Kind::Refused;
        }
      }
    }
    notify();
  }

  static std::vector<std::string> keys(const std::map<std::string, std::string>& m) {
    std::vector<std::string> out;
    for (const auto& [k, v] : m) out.push_back(k);
    return out;
  }

  // What a shortcut the desktop has not answered for is from now on.
  void settle(Kind k) {
    {
      std::lock_guard<std::mutex> lock(shared_->mu);
      shared_->unanswered = k;
    }
    notify();
  }

  void notify() {
    opts_.Post([shared = shared_] {
      std::vector<std::function<void()>> fns;
      {
        std::lock_guard<std::mutex> lock(shared->mu);
        if (shared->closed) return;
        for (const auto& [n, fn] : shared->listeners) fns.push_back(fn);
      }
      for (const auto& fn : fns) fn();
    });
  }

  Message callBlocking(DBusMessage* call) {
    DBusError err;
    dbus_error_init(&err);
    Message reply(dbus_connection_send_with_reply_and_block(conn_, call, callTimeoutMillis, &err));
    dbus_error_free(&err);
    return reply;
  }

  std::string nextToken() {
    return "quenlith" + std::to_string(getpid()) + "_" + std::to_string(++tokens_);
  }

  // Where the portal answers a request made with `token`: it names the request after the
  // caller's unique name.
  std::string requestPath(const std::string& token) {
    std::string sender = dbus_bus_get_unique_name(conn_);
    if (!sender.empty() && sender[0] == ':') sender.erase(0, 1);
    for (char& ch : sender) {
      if (ch == '.') ch = '_';
    }
    return std::string(portalPath) + "/request/" + sender + "/" + token;
  }

  // An older portal may answer with a request path of its own.
  static void updateRequestPath(DBusMessage* reply, std::string& path) {
    const char* handle = nullptr;
    DBusError err;
    dbus_error_init(&err);
    if (dbus_message_get_args(reply, &err, DBUS_TYPE_OBJECT_PATH, &handle, DBUS_TYPE_INVALID) &&
        handle != nullptr) {
      path = handle;
    }
    dbus_error_free(&err);
  }

  const BusShortcutsOptions opts_;
  const std::shared_ptr<Shared> shared_;
  DBusConnection* conn_ = nullptr;
  std::string session_;                    // the portal session's handle once created
  std::string createPath_;                 // the pending CreateSession request
  std::string bindPath_;                   // the pending BindShortcuts request
  std::vector<std::string> bindIDs_;       // the ids of the last bind
  std::vector<std::string> bindTriggers_;  // and the triggers it asked for
  std::vector<Entry> lastBound_;           // what the last bind asked for
  uint64_t bindVersion_ = 0;               // the version the pending bind carries
  uint64_t boundVersion_ = 0;              // the version last answered
  std::map<std::string, bool> down_;       // activated and not yet deactivated, by id
  int tokens_ = 0;
};

class BusShortcuts final : public ShortcutRegistry {
 public:
  explicit BusShortcuts(BusShortcutsOptions opts) : shared_(std::make_shared<Shared>()) {
    worker_ = std::jthread([w = std::make_shared<Worker>(std::move(opts), shared_)](
                               std::stop_token st) { w->Run(st); });
  }

  ~BusShortcuts() override {
    {
      std::lock_guard<std::mutex> lock(shared_->mu);
      shared_->closed = true;
      shared_->listeners.clear();
    }
    worker_.request_stop();
    worker_.join();
  }

  Error Register(std::string_view accelerator, std::function<void()> handler) override {
    return RegisterNamed(accelerator, accelerator, accelerator, std::move(handler));
  }

  Error RegisterNamed(std::string_view id, std::string_view description,
                      std::string_view accelerator, std::function<void()> handler) override {
    Result<Accelerator> a = ParseAccelerator(accelerator);
    if (!a) return a.error();
    std::string trigger = PortalTrigger(*a);
    std::lock_guard<std::mutex> lock(shared_->mu);
    std::vector<Entry>& entries = shared_->entries;
    // Keys registered already, under any spelling, keep their shortcut: the caller unregisters
    // a text before registering its new one, so these are two shortcuts set alike.
    for (const Entry& e : entries) {
      if (e.trigger == trigger) {
        return WrapText(
            "desktop: " + std::string(accelerator) + " is already registered as " + e.id,
            ErrShortcutTwice);
      }
    }
    // A name asked for again under other keys moves there: the desktop knows a name once.
    std::erase_if(entries, [&](const Entry& e) { return e.id == id; });
    entries.push_back({std::string(id), std::string(description), std::string(accelerator),
                       std::move(trigger), std::move(handler)});
    changed();
    return nullptr;
  }

  void Unregister(std::string_view accelerator) override {
    std::lock_guard<std::mutex> lock(shared_->mu);
    if (std::erase_if(shared_->entries,
                      [&](const Entry& e) { return e.accelerator == accelerator; }) > 0) {
      changed();
    }
  }

  ShortcutState State(std::string_view accelerator) override {
    std::lock_guard<std::mutex> lock(shared_->mu);
    for (const Entry& e : shared_->entries) {
      if (e.accelerator != accelerator) continue;
      auto it = shared_->states.find(e.id);
      if (it != shared_->states.end() && shared_->askedFor[e.id] != e.trigger) {
        it = shared_->states.end();
      }
      ShortcutState st;
      st.How = it != shared_->states.end() ? it->second.How : shared_->unanswered;
      if (it != shared_->states.end()) st.Trigger = it->second.Trigger;
      if ((st.How == Kind::Refused || st.How == Kind::Unsupported) && shared_->pressOffered) {
        st.Command = pressCommand(e.id);
      }
      return st;
    }
    return {};
  }

  std::function<void()> OnChanged(std::function<void()> fn) override {
    std::lock_guard<std::mutex> lock(shared_->mu);
    int n = shared_->nextListener++;
    shared_->listeners[n] = std::move(fn);
    return [shared = shared_, n] {
      std::lock_guard<std::mutex> lock(shared->mu);
      shared->listeners.erase(n);
    };
  }

 private:
  // Called with mu held.
  void changed() {
    ++shared_->version;
    shared_->changedAt = SteadyClock::now();
  }

  const std::shared_ptr<Shared> shared_;
  std::jthread worker_;
};

}  // namespace

std::unique_ptr<ShortcutRegistry> NewBusShortcuts(BusShortcutsOptions opts) {
  if (!opts.Post) opts.Post = [](std::function<void()> fn) { fn(); };
  return std::make_unique<BusShortcuts>(std::move(opts));
}

bool WaylandSession() {
  const char* type = std::getenv("XDG_SESSION_TYPE");
  const char* display = std::getenv("WAYLAND_DISPLAY");
  return (type != nullptr && std::string_view(type) == "wayland") ||
         (display != nullptr && *display != 0);
}

}  // namespace qv::desktop::ui
