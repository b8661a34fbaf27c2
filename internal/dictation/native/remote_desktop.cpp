// The remote-desktop portal's keyboard, for Ctrl+V in a Wayland session.

#include "internal/dictation/native/remote_desktop.h"

#include <dbus/dbus.h>
#include <unistd.h>

#include <chrono>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::dictation::native {

namespace {

// The portal's well-known bus name and object path; request and session objects are created under
// this path, and `request` relies on that when it builds the request path.
constexpr char portalName[] = "org.freedesktop.portal.Desktop";
constexpr char portalPath[] = "/org/freedesktop/portal/desktop";
constexpr char remoteDesktop[] = "org.freedesktop.portal.RemoteDesktop";
// How long each method call may wait for its reply. This does not cover the wait for the user's
// answer, which `opts.AnswerMillis` bounds.
constexpr int callMillis = 5000;
// The keyboard bit of the portal's device-type bitmask. It is sent in `SelectDevices` and checked
// against the `devices` that `Start` grants.
constexpr uint32_t deviceKeyboard = 1;
// X keysyms, which NotifyKeyboardKeysym takes as 32-bit signed integers. In decimal they are 65507
// and 118, as the test expects.
constexpr int32_t keysymControlL = 0xffe3;
constexpr int32_t keysymV = 0x76;

// Deleter so that `Message` drops its reference on each exit path, including the early returns.
struct MessageFree {
  void operator()(DBusMessage* m) const { dbus_message_unref(m); }
};
using Message = std::unique_ptr<DBusMessage, MessageFree>;

// An option of an a{sv}: a string or a 32-bit unsigned number.
struct Option {
  // When `isNumber` is false, only `key` and `text` are used. A two-member brace initializer
  // therefore makes a string option.
  std::string key;
  std::string text;
  uint32_t number = 0;
  bool isNumber = false;
};

// Builds an `a{sv}` dictionary in which each value is a variant of signature "u" or "s". An empty
// vector still appends an empty array, which `key` needs because NotifyKeyboardKeysym always takes
// an options argument.
void appendOptions(DBusMessageIter* it, const std::vector<Option>& options) {
  DBusMessageIter dict;
  dbus_message_iter_open_container(it, DBUS_TYPE_ARRAY, "{sv}", &dict);
  for (const Option& o : options) {
    DBusMessageIter entry, variant;
    dbus_message_iter_open_container(&dict, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
    const char* key = o.key.c_str();
    dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &key);
    dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, o.isNumber ? "u" : "s", &variant);
    if (o.isNumber) {
      dbus_message_iter_append_basic(&variant, DBUS_TYPE_UINT32, &o.number);
    } else {
      const char* text = o.text.c_str();
      dbus_message_iter_append_basic(&variant, DBUS_TYPE_STRING, &text);
    }
    dbus_message_iter_close_container(&entry, &variant);
    dbus_message_iter_close_container(&dict, &entry);
  }
  dbus_message_iter_close_container(it, &dict);
}

}  // namespace

struct RemoteDesktopKeyboard::Impl {
  Options opts;
  // This is a private connection, so closing it in the destructor leaves any shared session-bus
  // connection in the process alone.
  DBusConnection* conn = nullptr;
  std::string session;   // the portal session, once the desktop granted a keyboard
  bool refused = false;  // asked and refused (or failed): not asked again
  // Counts requests so that each handle token is unique within the process. For example, with pid
  // 4242 the third request gets "quenlith4242_3".
  int tokens = 0;

  ~Impl() {
    if (conn == nullptr) return;
    // The portal session is closed with a no-reply call. The flush pushes the call out before the
    // connection is closed on the next lines; otherwise it could be dropped while still queued.
    if (!session.empty()) {
      Message close(dbus_message_new_method_call(portalName, session.c_str(),
                                                 "org.freedesktop.portal.Session", "Close"));
      if (close) {
        dbus_message_set_no_reply(close.get(), TRUE);
        dbus_connection_send(conn, close.get(), nullptr);
        dbus_connection_flush(conn);
      }
    }
    dbus_connection_close(conn);
    dbus_connection_unref(conn);
  }

  // Connects lazily and is kept for later pastes. An explicit address needs `dbus_bus_register` to
  // get a unique name, which `request` uses to build the request path. A failed registration
  // leaves `conn` null, so the next paste tries again.
  bool connect() {
    if (conn != nullptr) return true;
    DBusError err;
    dbus_error_init(&err);
    if (opts.Address.empty()) {
      conn = dbus_bus_get_private(DBUS_BUS_SESSION, &err);
    } else {
      conn = dbus_connection_open_private(opts.Address.c_str(), &err);
      if (conn != nullptr && !dbus_bus_register(conn, &err)) {
        dbus_connection_close(conn);
        dbus_connection_unref(conn);
        conn = nullptr;
      }
    }
    dbus_error_free(&err);
    // Stops libdbus from exiting the process if the bus goes away.
    if (conn != nullptr) dbus_connection_set_exit_on_disconnect(conn, FALSE);
    return conn != nullptr;
  }

  // Blocks up to `callMillis`. It returns null on an error reply, a timeout or a disconnect, and
  // the error itself is discarded.
  Message call(DBusMessage* m) {
    DBusError err;
    dbus_error_init(&err);
    Message reply(dbus_connection_send_with_reply_and_block(conn, m, callMillis, &err));
    dbus_error_free(&err);
    return reply;
  }

  // Calls `method` with its leading arguments added by `fill` and the options (a handle token
  // added), and waits for the request's Response: true for response 0, with `results` read by
  // `read(key, variant)`.
  template <class Fill, class Read>
  bool request(const char* method, Fill fill, std::vector<Option> options, Read read) {
    Message m(dbus_message_new_method_call(portalName, portalPath, remoteDesktop, method));
    if (!m) return false;
    std::string token = "quenlith" + std::to_string(getpid()) + "_" + std::to_string(++tokens);
    options.push_back({"handle_token", token});
    DBusMessageIter it;
    dbus_message_iter_init_append(m.get(), &it);
    fill(&it);
    appendOptions(&it, options);
    // Builds the request path the portal will use before the call is made. For example, the unique
    // name ":1.42" becomes "1_42", giving ".../request/1_42/quenlith4242_1".
    std::string sender = dbus_bus_get_unique_name(conn);
    if (!sender.empty() && sender[0] == ':') sender.erase(0, 1);
    for (char& c : sender) {
      if (c == '.') c = '_';
    }
    std::string path = std::string(portalPath) + "/request/" + sender + "/" + token;
    std::string rule =
        "type='signal',interface='org.freedesktop.portal.Request',"
        "member='Response',path='" +
        path + "'";
    // The match is added before the call so that a Response sent right after the reply is not
    // missed.
    dbus_bus_add_match(conn, rule.c_str(), nullptr);
    Message reply = call(m.get());
    const char* handle = nullptr;
    if (reply &&
        dbus_message_get_args(reply.get(), nullptr, DBUS_TYPE_OBJECT_PATH, &handle,
                              DBUS_TYPE_INVALID) &&
        handle != nullptr) {
      // A handle returned by the portal takes precedence over the predicted path.
      path = handle;
    }
    bool ok = false, answered = false;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(opts.AnswerMillis);
    // Pumps the connection in 100 ms steps until the answer arrives, the deadline passes or the
    // connection drops. A failed call skips the wait, and `ok` stays false.
    while (reply && !answered && std::chrono::steady_clock::now() < deadline &&
           dbus_connection_read_write(conn, 100)) {
      // Popped messages that are not the awaited Response are simply released.
      while (Message msg{dbus_connection_pop_message(conn)}) {
        if (!dbus_message_is_signal(msg.get(), "org.freedesktop.portal.Request", "Response") ||
            path != (dbus_message_get_path(msg.get()) ? dbus_message_get_path(msg.get()) : "")) {
          continue;
        }
        answered = true;
        DBusMessageIter args;
        // Starts at 1 so that a Response without a numeric code counts as not granted.
        dbus_uint32_t code = 1;
        if (dbus_message_iter_init(msg.get(), &args) &&
            dbus_message_iter_get_arg_type(&args) == DBUS_TYPE_UINT32) {
          dbus_message_iter_get_basic(&args, &code);
        }
        ok = code == 0;
        if (ok && dbus_message_iter_next(&args) &&
            dbus_message_iter_get_arg_type(&args) == DBUS_TYPE_ARRAY) {
          DBusMessageIter dict;
          dbus_message_iter_recurse(&args, &dict);
          while (dbus_message_iter_get_arg_type(&dict) == DBUS_TYPE_DICT_ENTRY) {
            DBusMessageIter entry, variant;
            dbus_message_iter_recurse(&dict, &entry);
            const char* key = "";
            dbus_message_iter_get_basic(&entry, &key);
            dbus_message_iter_next(&entry);
            dbus_message_iter_recurse(&entry, &variant);
            read(std::string_view(key), &variant);
            dbus_message_iter_next(&dict);
          }
        }
        // Only the first matching Response is read. `answered` then ends the outer loop.
        break;
      }
    }
    // The match is removed on every outcome, so repeated requests leave no rules behind.
    dbus_bus_remove_match(conn, rule.c_str(), nullptr);
    return ok;
  }

  // Asks for a session with a keyboard: CreateSession, SelectDevices, Start.
  bool start() {
    auto none = [](DBusMessageIter*) {};
    auto withSession = [&](DBusMessageIter* it) {
      const char* s = session.c_str();
      dbus_message_iter_append_basic(it, DBUS_TYPE_OBJECT_PATH, &s);
    };
    std::string handle;
    bool created = request(
        "CreateSession", none, {{"session_handle_token", "quenlith" + std::to_string(getpid())}},
        [&](std::string_view key, DBusMessageIter* v) {
          int t = dbus_message_iter_get_arg_type(v);
          // Accepts both the string and the object-path forms of `session_handle`; the scripted
          // portal sends a string.
          if (key == "session_handle" && (t == DBUS_TYPE_STRING || t == DBUS_TYPE_OBJECT_PATH)) {
            const char* s = nullptr;
            dbus_message_iter_get_basic(v, &s);
            handle = s ? s : "";
          }
        });
    if (!created || handle.empty()) return false;
    // Stored before `SelectDevices` because `withSession` reads `session`. If a later step fails,
    // the destructor still closes this session.
    session = handle;
    auto ignore = [](std::string_view, DBusMessageIter*) {};
    Option types{"types", "", deviceKeyboard, true};
    if (!request("SelectDevices", withSession, {types}, ignore)) return false;
    uint32_t devices = 0;
    bool started = request(
        "Start",
        [&](DBusMessageIter* it) {
          withSession(it);
          // An empty parent window handle.
          const char* parent = "";
          dbus_message_iter_append_basic(it, DBUS_TYPE_STRING, &parent);
        },
        {},
        [&](std::string_view key, DBusMessageIter* v) {
          if (key == "devices" && dbus_message_iter_get_arg_type(v) == DBUS_TYPE_UINT32) {
            dbus_message_iter_get_basic(v, &devices);
          }
        });
    // A successful `Start` that did not grant the keyboard still counts as a failure.
    return started && (devices & deviceKeyboard) != 0;
  }

  // Arguments are the session, empty options, the keysym and the state (1 press, 0 release). It
  // returns true once the method reply arrives.
  bool key(int32_t keysym, bool down) {
    Message m(dbus_message_new_method_call(portalName, portalPath, remoteDesktop,
                                           "NotifyKeyboardKeysym"));
    if (!m) return false;
    DBusMessageIter it;
    dbus_message_iter_init_append(m.get(), &it);
    const char* s = session.c_str();
    dbus_message_iter_append_basic(&it, DBUS_TYPE_OBJECT_PATH, &s);
    appendOptions(&it, {});
    dbus_message_iter_append_basic(&it, DBUS_TYPE_INT32, &keysym);
    dbus_uint32_t state = down ? 1 : 0;
    dbus_message_iter_append_basic(&it, DBUS_TYPE_UINT32, &state);
    return static_cast<bool>(call(m.get()));
  }
};

RemoteDesktopKeyboard::RemoteDesktopKeyboard(Options opts) : impl_(std::make_unique<Impl>()) {
  impl_->opts = std::move(opts);
}

RemoteDesktopKeyboard::~RemoteDesktopKeyboard() = default;

bool RemoteDesktopKeyboard::PasteKeys() {
  std::lock_guard<std::mutex> lock(mu_);
  Impl& p = *impl_;
  // `refused` is checked before connecting, so after a refusal nothing is sent at all. A failed
  // connection does not set `refused`, so the next paste tries again.
  if (p.refused || !p.connect()) return false;
  if (p.session.empty() || p.refused) {
    // Any failure in starting, including the user's refusal, marks the keyboard refused for the
    // rest of this object's life.
    if (!p.start()) {
      p.refused = true;
      return false;
    }
  }
  // Sends press Ctrl, press V, release V, release Ctrl, in that order, and stops at the first call
  // that fails.
  return p.key(keysymControlL, true) && p.key(keysymV, true) && p.key(keysymV, false) &&
         p.key(keysymControlL, false);
}

}  // namespace qv::dictation::native
