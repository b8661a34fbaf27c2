// The remote-desktop portal's keyboard against a scripted portal on a bus daemon of the test's
// own: granted, the paste's keys reach the portal; refused, nothing is sent and the user is not
// asked again.

#include "internal/dictation/native/remote_desktop.h"

#include <dbus/dbus.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/testing/private_bus.h"
#include "internal/testing/services.h"

namespace qv::dictation::native {
namespace {

// The desktop's remote-desktop portal, played from a script: it grants a keyboard or the user
// refuses at Start, and records what it is asked.
class ScriptedRemoteDesktop {
 public:
  // The handler runs on the peer's dispatching thread. A false return leaves the message to other
  // handlers.
  ScriptedRemoteDesktop(const std::string& address, bool grant)
      : grant_(grant), peer_(address, "org.freedesktop.portal.Desktop", [this](DBusMessage* m) {
          return handle(m) == DBUS_HANDLER_RESULT_HANDLED;
        }) {}

  // The methods called, in order ("Start", "key 65507 1", ...).
  std::vector<std::string> Calls() {
    // Returns a copy, so the test compares it without holding the lock the handler takes.
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }

 private:
  DBusHandlerResult handle(DBusMessage* m) {
    const char* iface = "org.freedesktop.portal.RemoteDesktop";
    // Anything other than a RemoteDesktop method call is passed on unhandled.
    if (dbus_message_get_type(m) != DBUS_MESSAGE_TYPE_METHOD_CALL ||
        !dbus_message_has_interface(m, iface)) {
      return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    }
    std::string member = dbus_message_get_member(m);
    if (member == "NotifyKeyboardKeysym") {
      DBusMessageIter it;
      dbus_message_iter_init(m, &it);
      // NotifyKeyboardKeysym's keysym and state are its third and fourth arguments. For example, a
      // Ctrl press is recorded as "key 65507 1".
      dbus_message_iter_next(&it);  // session
      dbus_message_iter_next(&it);  // options
      dbus_int32_t keysym = 0;
      dbus_uint32_t state = 0;
      dbus_message_iter_get_basic(&it, &keysym);
      dbus_message_iter_next(&it);
      dbus_message_iter_get_basic(&it, &state);
      record("key " + std::to_string(keysym) + " " + std::to_string(state));
      send(dbus_message_new_method_return(m));
      return DBUS_HANDLER_RESULT_HANDLED;
    }
    // Recorded before replying, so `Calls` follows the order the client's requests arrived in.
    record(member);
    // The last argument is the options, with the handle token.
    DBusMessageIter it;
    dbus_message_iter_init(m, &it);
    // Advances to the first array argument, the options. For CreateSession that is the first
    // argument; for SelectDevices and Start it comes after the session path (and the parent
    // string).
    while (dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_ARRAY && dbus_message_iter_next(&it)) {
    }
    std::string token;
    DBusMessageIter dict;
    dbus_message_iter_recurse(&it, &dict);
    while (dbus_message_iter_get_arg_type(&dict) == DBUS_TYPE_DICT_ENTRY) {
      DBusMessageIter e, v;
      dbus_message_iter_recurse(&dict, &e);
      const char* k = "";
      dbus_message_iter_get_basic(&e, &k);
      dbus_message_iter_next(&e);
      dbus_message_iter_recurse(&e, &v);
      if (std::string(k) == "handle_token") {
        const char* s = "";
        dbus_message_iter_get_basic(&v, &s);
        token = s;
      }
      dbus_message_iter_next(&dict);
    }
    // Builds the same path the client predicts: the unique name without its ':' and with dots
    // turned into underscores, followed by the handle token.
    std::string sender = std::string(dbus_message_get_sender(m)).substr(1);
    for (char& c : sender) {
      if (c == '.') c = '_';
    }
    std::string request = "/org/freedesktop/portal/desktop/request/" + sender + "/" + token;
    DBusMessage* r = dbus_message_new_method_return(m);
    const char* rp = request.c_str();
    dbus_message_append_args(r, DBUS_TYPE_OBJECT_PATH, &rp, DBUS_TYPE_INVALID);
    // The reply carrying the request handle goes out before the Response, as the client expects.
    // The client has already added its match, so the signal is not lost.
    send(r);

    DBusMessage* response =
        dbus_message_new_signal(request.c_str(), "org.freedesktop.portal.Request", "Response");
    // Addressed to the caller only.
    dbus_message_set_destination(response, dbus_message_get_sender(m));
    DBusMessageIter out, results;
    dbus_message_iter_init_append(response, &out);
    // Only `Start` is refused. CreateSession and SelectDevices still succeed, so a refusal shows
    // up as exactly those three calls.
    dbus_uint32_t code = member == "Start" && !grant_ ? 1 : 0;
    dbus_message_iter_append_basic(&out, DBUS_TYPE_UINT32, &code);
    dbus_message_iter_open_container(&out, DBUS_TYPE_ARRAY, "{sv}", &results);
    // CreateSession answers with a session handle and Start with the granted devices.
    // SelectDevices and refused calls get empty results.
    if (code == 0 && (member == "CreateSession" || member == "Start")) {
      DBusMessageIter e, v;
      dbus_message_iter_open_container(&results, DBUS_TYPE_DICT_ENTRY, nullptr, &e);
      bool create = member == "CreateSession";
      const char* key = create ? "session_handle" : "devices";
      dbus_message_iter_append_basic(&e, DBUS_TYPE_STRING, &key);
      dbus_message_iter_open_container(&e, DBUS_TYPE_VARIANT, create ? "s" : "u", &v);
      if (create) {
        const char* s = "/org/freedesktop/portal/desktop/session/test/s1";
        dbus_message_iter_append_basic(&v, DBUS_TYPE_STRING, &s);
      } else {
        // Matches `deviceKeyboard` in the client, which checks this bit.
        dbus_uint32_t devices = 1;  // the keyboard
        dbus_message_iter_append_basic(&v, DBUS_TYPE_UINT32, &devices);
      }
      dbus_message_iter_close_container(&e, &v);
      dbus_message_iter_close_container(&results, &e);
    }
    dbus_message_iter_close_container(&out, &results);
    send(response);
    return DBUS_HANDLER_RESULT_HANDLED;
  }

  void record(std::string s) {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back(std::move(s));
  }
  void send(DBusMessage* m) { peer_.Send(m); }

  const bool grant_;
  std::mutex mu_;
  std::vector<std::string> calls_;  // guarded by mu_
  // Last: it starts dispatching once everything it hands messages to is there, and stops first.
  qv::testing::BusPeer peer_;
};

TEST(RemoteDesktopKeyboardTest, GrantedOncePastesRefusedIsNotAskedAgain) {
  qv::testing::PrivateBus bus;
  // Without a dbus-daemon the test is skipped, unless services are required, in which case it
  // fails.
  if (bus.Address().empty()) {
    if (qv::testing::ServicesRequired()) FAIL() << "dbus-daemon did not start";
    GTEST_SKIP() << "needs dbus-daemon (package dbus)";
  }
  using Calls = std::vector<std::string>;
  // The keys of one paste in the order the client sends them: 65507 is 0xffe3 (Control_L), 118 is
  // 0x76 (v).
  const Calls paste = {"key 65507 1", "key 118 1", "key 118 0", "key 65507 0"};
  {
    ScriptedRemoteDesktop portal(bus.Address(), /*grant=*/true);
    // A shorter answer limit keeps a wait for a missing Response brief.
    RemoteDesktopKeyboard k({.Address = bus.Address(), .AnswerMillis = 5000});
    // The second paste reuses the session, so the portal records only three more-or-less setup
    // calls once, followed by both pastes' keys.
    ASSERT_TRUE(k.PasteKeys());
    ASSERT_TRUE(k.PasteKeys());
    Calls want = {"CreateSession", "SelectDevices", "Start"};
    want.insert(want.end(), paste.begin(), paste.end());
    want.insert(want.end(), paste.begin(), paste.end());
    EXPECT_EQ(portal.Calls(), want) << "asked once, the grant kept";
  }
  {
    ScriptedRemoteDesktop portal(bus.Address(), /*grant=*/false);
    RemoteDesktopKeyboard k({.Address = bus.Address(), .AnswerMillis = 5000});
    // The second call returns before connecting, so the portal records nothing more.
    EXPECT_FALSE(k.PasteKeys());
    EXPECT_FALSE(k.PasteKeys());
    EXPECT_EQ(portal.Calls(), (Calls{"CreateSession", "SelectDevices", "Start"}))
        << "refused: no keys, and not asked again";
  }
  // No portal on the bus at all.
  RemoteDesktopKeyboard k({.Address = bus.Address(), .AnswerMillis = 5000});
  // Both scripted portals have left the bus, so the CreateSession call gets an error reply and the
  // paste fails.
  EXPECT_FALSE(k.PasteKeys());
}

}  // namespace
}  // namespace qv::dictation::native
