// The Wayland shortcut registry against a real bus daemon of its own, with a scripted
// global-shortcut portal on it (as network clients are tested against loopback servers).

#include "internal/desktop/ui/bus_shortcuts.h"

#include <dbus/dbus.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/desktop/ui/accelerator.h"
#include "internal/testing/child_process.h"
#include "internal/testing/eventually.h"
#include "internal/testing/private_bus.h"
#include "internal/testing/services.h"

namespace qv::desktop::ui {
namespace {

using Kind = ShortcutState::Kind;

// One shortcut as a BindShortcuts call asked for it.
struct Asked {
  std::string id, description, trigger;
};

// The desktop's global-shortcut portal, played from a script: it binds what it is asked (each
// trigger described as "<preferred trigger> (desktop)", or as `describe` says), or refuses.
class ScriptedPortal {
 public:
  struct Script {
    bool refuseSession = false;
    bool refuseBind = false;
    std::map<std::string, std::string> describe;  // id → trigger description
  };

  ScriptedPortal(const std::string& address, Script script)
      : script_(std::move(script)),
        peer_(address, "org.freedesktop.portal.Desktop",
              [this](DBusMessage* m) { return handle(m) == DBUS_HANDLER_RESULT_HANDLED; }) {}

  std::vector<std::vector<Asked>> Binds() {
    std::lock_guard<std::mutex> lock(mu_);
    return binds_;
  }

  // The user presses the shortcut: Activated, optionally once more while held, then Deactivated.
  void Press(const std::string& id, bool heldTwice = false) {
    std::string session;
    {
      std::lock_guard<std::mutex> lock(mu_);
      session = session_;
    }
    signal("Activated", session, id);
    if (heldTwice) signal("Activated", session, id);
    signal("Deactivated", session, id);
    peer_.Flush();
  }

 private:
  // Answers three kinds of method call: Properties.Get, and the GlobalShortcuts calls
  // CreateSession and BindShortcuts. Each of the two portal calls is answered twice: first a
  // method return carrying a request object path, then a Response signal on that path that carries
  // the outcome.
  DBusHandlerResult handle(DBusMessage* m) {
    if (dbus_message_get_type(m) != DBUS_MESSAGE_TYPE_METHOD_CALL) {
      return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    }
    const char* path = "/org/freedesktop/portal/desktop";
    // Any Properties.Get is answered with a uint32 1 inside a variant, whatever interface or
    // property it names; this serves as the portal's version.
    if (dbus_message_is_method_call(m, "org.freedesktop.DBus.Properties", "Get")) {
      DBusMessage* r = dbus_message_new_method_return(m);
      DBusMessageIter it, v;
      dbus_message_iter_init_append(r, &it);
      dbus_message_iter_open_container(&it, DBUS_TYPE_VARIANT, "u", &v);
      dbus_uint32_t version = 1;
      dbus_message_iter_append_basic(&v, DBUS_TYPE_UINT32, &version);
      dbus_message_iter_close_container(&it, &v);
      send(r);
      return DBUS_HANDLER_RESULT_HANDLED;
    }
    const char* iface = "org.freedesktop.portal.GlobalShortcuts";
    bool create = dbus_message_is_method_call(m, iface, "CreateSession");
    bool bind = dbus_message_is_method_call(m, iface, "BindShortcuts");
    // Only method calls the peer does not recognise are left unhandled.
    if (!create && !bind) return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    // The sender is the caller's unique bus name, such as ":1.42"; it is reshaped below into a
    // path element.
    std::string sender = dbus_message_get_sender(m);
    DBusMessageIter it;
    dbus_message_iter_init(m, &it);
    std::vector<Asked> asked;
    std::string session;
    // BindShortcuts carries four arguments: the session handle, an a(sa{sv}) of shortcuts, the
    // parent window, and the options. CreateSession carries only the options, so for it `it`
    // already points at them.
    if (bind) {
      session = str(&it);
      dbus_message_iter_next(&it);
      DBusMessageIter list;
      dbus_message_iter_recurse(&it, &list);
      while (dbus_message_iter_get_arg_type(&list) == DBUS_TYPE_STRUCT) {
        DBusMessageIter s;
        dbus_message_iter_recurse(&list, &s);
        Asked a;
        a.id = str(&s);
        dbus_message_iter_next(&s);
        dict(&s, [&](const std::string& k, const std::string& v) {
          if (k == "description") a.description = v;
          if (k == "preferred_trigger") a.trigger = v;
        });
        asked.push_back(a);
        dbus_message_iter_next(&list);
      }
      dbus_message_iter_next(&it);  // parent window
      // `dict` does not advance the iterator, so the caller must step past both the list and the
      // parent window to reach the options.
      dbus_message_iter_next(&it);
    }
    std::string token;
    dict(&it, [&](const std::string& k, const std::string& v) {
      if (k == "handle_token") token = v;
    });
    std::string unique = sender.substr(1);
    for (char& c : unique) {
      if (c == '.') c = '_';
    }
    // Builds the path from the cleaned sender name and the caller's handle_token. For example,
    // sender ":1.42" with token "t7" gives "/org/freedesktop/portal/desktop/request/1_42/t7".
    std::string request = std::string(path) + "/request/" + unique + "/" + token;
    DBusMessage* r = dbus_message_new_method_return(m);
    const char* rp = request.c_str();
    dbus_message_append_args(r, DBUS_TYPE_OBJECT_PATH, &rp, DBUS_TYPE_INVALID);
    send(r);

    DBusMessage* response =
        dbus_message_new_signal(request.c_str(), "org.freedesktop.portal.Request", "Response");
    // Setting a destination on the Response makes it a unicast signal, delivered only to the
    // caller that made the request.
    dbus_message_set_destination(response, sender.c_str());
    DBusMessageIter out, results;
    dbus_message_iter_init_append(response, &out);
    dbus_uint32_t code = 0;
    // Refused session calls answer with code 2 and refused binds with code 1. A nonzero code
    // leaves the results dict empty.
    if (create && script_.refuseSession) code = 2;
    if (bind && script_.refuseBind) code = 1;
    dbus_message_iter_append_basic(&out, DBUS_TYPE_UINT32, &code);
    dbus_message_iter_open_container(&out, DBUS_TYPE_ARRAY, "{sv}", &results);
    if (code == 0 && create) {
      std::lock_guard<std::mutex> lock(mu_);
      // Session handles are numbered from 1 and never reused within one portal. For example, the
      // first session opened by ":1.42" is ".../session/1_42/s1". The handle is stored so that
      // `Press` can signal on the latest session.
      session_ = std::string(path) + "/session/" + unique + "/s" + std::to_string(++sessions_);
      entry(&results, "session_handle", "s", [&](DBusMessageIter* v) { put(v, session_); });
    }
    if (code == 0 && bind) {
      entry(&results, "shortcuts", "a(sa{sv})", [&](DBusMessageIter* v) {
        DBusMessageIter list;
        dbus_message_iter_open_container(v, DBUS_TYPE_ARRAY, "(sa{sv})", &list);
        for (const Asked& a : asked) {
          DBusMessageIter s, d;
          dbus_message_iter_open_container(&list, DBUS_TYPE_STRUCT, nullptr, &s);
          put(&s, a.id);
          dbus_message_iter_open_container(&s, DBUS_TYPE_ARRAY, "{sv}", &d);
          auto it2 = script_.describe.find(a.id);
          // Each asked shortcut is returned in the order it was asked. Its trigger_description is
          // taken from `describe`, or else built from the preferred trigger, so "CTRL+ALT+d" comes
          // back as "CTRL+ALT+d (desktop)". An empty `describe` entry returns an empty
          // description.
          std::string text = it2 != script_.describe.end() ? it2->second : a.trigger + " (desktop)";
          entry(&d, "trigger_description", "s", [&](DBusMessageIter* x) { put(x, text); });
          dbus_message_iter_close_container(&s, &d);
          dbus_message_iter_close_container(&list, &s);
        }
        dbus_message_iter_close_container(v, &list);
      });
    }
    dbus_message_iter_close_container(&out, &results);
    if (bind) {
      std::lock_guard<std::mutex> lock(mu_);
      // Refused binds are recorded as well.
      binds_.push_back(asked);
    }
    // The bind is recorded before the Response leaves, so any registry state that follows from the
    // Response can already be seen in Binds().
    send(response);
    return DBUS_HANDLER_RESULT_HANDLED;
  }

  void signal(const char* member, const std::string& session, const std::string& id) {
    // Activated and Deactivated are broadcast from the portal path with four arguments: the
    // session handle, the shortcut id, a fixed timestamp of 1, and empty options.
    DBusMessage* s = dbus_message_new_signal("/org/freedesktop/portal/desktop",
                                             "org.freedesktop.portal.GlobalShortcuts", member);
    DBusMessageIter it, opts;
    dbus_message_iter_init_append(s, &it);
    const char* sp = session.c_str();
    dbus_message_iter_append_basic(&it, DBUS_TYPE_OBJECT_PATH, &sp);
    put(&it, id);
    dbus_uint64_t ts = 1;
    dbus_message_iter_append_basic(&it, DBUS_TYPE_UINT64, &ts);
    dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "{sv}", &opts);
    dbus_message_iter_close_container(&it, &opts);
    send(s);
  }

  void send(DBusMessage* m) { peer_.Send(m); }
  static void put(DBusMessageIter* it, const std::string& s) {
    const char* p = s.c_str();
    dbus_message_iter_append_basic(it, DBUS_TYPE_STRING, &p);
  }
  template <class F>
  static void entry(DBusMessageIter* dict, const char* key, const char* sig, F fill) {
    DBusMessageIter e, v;
    dbus_message_iter_open_container(dict, DBUS_TYPE_DICT_ENTRY, nullptr, &e);
    put(&e, key);
    dbus_message_iter_open_container(&e, DBUS_TYPE_VARIANT, sig, &v);
    fill(&v);
    dbus_message_iter_close_container(&e, &v);
    dbus_message_iter_close_container(dict, &e);
  }
  static std::string str(DBusMessageIter* it) {
    // Only string and object-path arguments are read; any other type yields "".
    const char* s = "";
    int t = dbus_message_iter_get_arg_type(it);
    if (t == DBUS_TYPE_STRING || t == DBUS_TYPE_OBJECT_PATH) dbus_message_iter_get_basic(it, &s);
    return s;
  }
  // Each string entry of the a{sv} at `it`.
  template <class F>
  static void dict(DBusMessageIter* it, F fn) {
    // If the argument is not an array, `fn` is never called. Values that are not strings reach
    // `fn` as "".
    if (dbus_message_iter_get_arg_type(it) != DBUS_TYPE_ARRAY) return;
    DBusMessageIter d;
    dbus_message_iter_recurse(it, &d);
    while (dbus_message_iter_get_arg_type(&d) == DBUS_TYPE_DICT_ENTRY) {
      DBusMessageIter e, v;
      dbus_message_iter_recurse(&d, &e);
      std::string k = str(&e);
      dbus_message_iter_next(&e);
      dbus_message_iter_recurse(&e, &v);
      fn(k, str(&v));
      dbus_message_iter_next(&d);
    }
  }

  const Script script_;
  std::mutex mu_;
  std::string session_;                    // guarded by mu_
  // Counts the sessions created successfully; it forms the "s<n>" part of each handle.
  int sessions_ = 0;                       // guarded by mu_
  // Holds one entry per BindShortcuts call, in arrival order. Each entry lists the shortcuts in
  // the order the call carried them.
  std::vector<std::vector<Asked>> binds_;  // guarded by mu_
  // Last: it starts dispatching once everything it hands messages to is there, and stops first.
  qv::testing::BusPeer peer_;
};

class BusShortcutsTest : public ::testing::Test {
 protected:
  // Every test needs the private bus daemon. Without it the test fails where services are required
  // and is skipped elsewhere.
  void SetUp() override {
    if (bus.Address().empty()) {
      if (testing::ServicesRequired()) FAIL() << "dbus-daemon did not start";
      GTEST_SKIP() << "needs dbus-daemon (package dbus)";
    }
  }

  std::unique_ptr<ShortcutRegistry> registry(int64_t uid = -1) {
    BusShortcutsOptions o;
    o.Address = bus.Address();
    // Post runs the function at once on whichever thread posts it, which is the registry's worker.
    // Handlers and change notices therefore run off the test thread, so the counters are atomics.
    o.Post = [this](std::function<void()> fn) {
      ++posted;
      fn();
    };
    o.OwnUID = uid;
    // A short settle time keeps the tests fast. The sleeps below are set against this 50 ms.
    o.SettleMillis = 50;
    auto r = NewBusShortcuts(std::move(o));
    // The value OnChanged returns is kept in `changes`; each call of `registry` overwrites the
    // previous one.
    changes = r->OnChanged([this] { ++changed; });
    return r;
  }

  // Calls Press as the documented command does, with dbus-send; its exit status.
  int pressWithCommand(const ShortcutState& st) {
    std::vector<std::string> argv;
    std::string word;
    // Splits the command at spaces, with no quoting, so `Command` must not depend on quoted words.
    for (char c : st.Command + " ") {
      if (c != ' ') {
        word += c;
      } else if (!word.empty()) {
        argv.push_back(word);
        word.clear();
      }
    }
    if (argv.empty()) return -1;
    argv[0] = "/usr/bin/" + argv[0];
    // The program path is made absolute, and --print-reply is inserted after it. For example,
    // "dbus-send --session …" becomes "/usr/bin/dbus-send --print-reply --session …". dbus-send
    // then waits for the reply, and an error reply shows up as a nonzero exit.
    argv.insert(argv.begin() + 1, "--print-reply");
    // Pointing DBUS_SESSION_BUS_ADDRESS at the private bus makes the command's --session reach the
    // test's daemon.
    auto p = testing::ChildProcess::Start(argv, {"DBUS_SESSION_BUS_ADDRESS=" + bus.Address()});
    if (!p) return -1;
    // Drains the child's output until it ends or a read waits 5 s, and only then collects its
    // status.
    while ((*p)->ReadLine(std::chrono::seconds(5))) {
    }
    int status = (*p)->Stop(std::chrono::seconds(5));
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  testing::PrivateBus bus;
  std::atomic<int> posted{0}, changed{0};
  std::function<void()> changes;
};

TEST_F(BusShortcutsTest, PortalBindsActivatesAndRebindsOnChange) {
  ScriptedPortal portal(bus.Address(), {.describe = {{"conversation", "Super+T"}}});
  std::atomic<int> dictated{0}, talked{0};
  auto r = registry();
  ASSERT_FALSE(r->RegisterNamed("dictation", "Dictate", "Ctrl+Alt+D", [&] { ++dictated; }));
  ASSERT_FALSE(r->RegisterNamed("conversation", "Talk", "Alt+Space", [&] { ++talked; }));
  // The first bind waits for SettleMillis, so right after registering, the state is still Pending.
  EXPECT_EQ(r->State("Ctrl+Alt+D").How, Kind::Pending);
  ASSERT_TRUE(testing::Eventually([&] { return r->State("Alt+Space").How == Kind::Bound; }));

  // Both asked in one bind, by name, with the accelerators as preferred triggers; the settings
  // show what the desktop bound, which need not be what was asked.
  auto binds = portal.Binds();
  ASSERT_EQ(binds.size(), 1u);
  ASSERT_EQ(binds[0].size(), 2u);
  // Conversation is expected first although it was registered second. The test thus fixes the
  // order of the shortcuts inside the bind.
  EXPECT_EQ(binds[0][1].id, "dictation");
  EXPECT_EQ(binds[0][1].description, "Dictate");
  // The accelerator reaches the portal in its form: modifiers upper-cased and the key lower-cased.
  EXPECT_EQ(binds[0][1].trigger, "CTRL+ALT+d");
  EXPECT_EQ(binds[0][0].id, "conversation");
  EXPECT_EQ(binds[0][0].trigger, "ALT+space");
  EXPECT_EQ(r->State("Ctrl+Alt+D").Trigger, "CTRL+ALT+d (desktop)");
  EXPECT_EQ(r->State("Alt+Space").Trigger, "Super+T");
  // A shortcut bound through the portal shows no fallback command.
  EXPECT_TRUE(r->State("Alt+Space").Command.empty());
  EXPECT_GT(changed.load(), 0);

  // Activated runs the handler once, also when the desktop repeats it while the key is held.
  portal.Press("dictation");
  portal.Press("dictation", /*heldTwice=*/true);
  // The held press counts once, so two presses give 2.
  ASSERT_TRUE(testing::Eventually([&] { return dictated.load() == 2; }));
  portal.Press("conversation");
  ASSERT_TRUE(testing::Eventually([&] { return talked.load() == 1; }));
  EXPECT_EQ(dictated.load(), 2);

  // A capture takes both away and puts one back changed: one bind of the new set, and until
  // the desktop answers the new keys are not shown as the old ones' binding.
  r->Unregister("Ctrl+Alt+D");
  r->Unregister("Alt+Space");
  ASSERT_FALSE(r->RegisterNamed("dictation", "Dictate", "Ctrl+Alt+E", [&] { dictated += 10; }));
  ASSERT_FALSE(r->RegisterNamed("conversation", "Talk", "Alt+Space", [&] { ++talked; }));
  // Right after the new set is registered, the new keys must not report the binding the old set
  // got.
  EXPECT_NE(r->State("Ctrl+Alt+E").How, Kind::Bound);
  ASSERT_TRUE(testing::Eventually([&] { return r->State("Ctrl+Alt+E").How == Kind::Bound; }));
  binds = portal.Binds();
  ASSERT_EQ(binds.size(), 2u);
  ASSERT_EQ(binds[1].size(), 2u);
  EXPECT_EQ(binds[1][1].trigger, "CTRL+ALT+e");
  EXPECT_EQ(r->State("Ctrl+Alt+E").Trigger, "CTRL+ALT+e (desktop)");
  EXPECT_EQ(r->State("Ctrl+Alt+D").How, Kind::Grabbed) << "no longer registered";
  portal.Press("dictation");
  // The new handler adds 10 to the earlier 2, giving 12. This shows that the re-registered handler
  // replaced the old one.
  ASSERT_TRUE(testing::Eventually([&] { return dictated.load() == 12; }));

  // The same set again (a capture cancelled) does not ask the desktop again.
  r->Unregister("Ctrl+Alt+E");
  ASSERT_FALSE(r->RegisterNamed("dictation", "Dictate", "Ctrl+Alt+E", [&] { dictated += 10; }));
  // 300 ms is well past the 50 ms settle time, so any rebind would have reached the portal by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(portal.Binds().size(), 2u);
  EXPECT_EQ(r->State("Ctrl+Alt+E").How, Kind::Bound);

  // Bad and clashing accelerators are refused at once.
  EXPECT_TRUE(r->RegisterNamed("other", "Other", "Ctrl+Alt+Nope", [] {}));
  // "Control+Alt+E" is another spelling of the registered Ctrl+Alt+E, so it is refused as a clash.
  EXPECT_TRUE(r->RegisterNamed("other", "Other", "Control+Alt+E", [] {}));
}

// Both shortcuts set to the same keys: the second is refused at once, under the same text or
// another spelling; the desktop is asked for the first alone and its keys keep starting it.
TEST_F(BusShortcutsTest, KeysRegisteredAlreadyAreRefusedAndKeepTheirShortcut) {
  ScriptedPortal portal(bus.Address(), ScriptedPortal::Script{});
  std::atomic<int> talked{0}, dictated{0};
  auto r = registry();
  ASSERT_FALSE(r->RegisterNamed("conversation", "Talk", "Ctrl+Alt+D", [&] { ++talked; }));
  // Both the identical text and a reordered spelling of the same keys must clash.
  for (std::string accelerator : {"Ctrl+Alt+D", "Alt+Ctrl+D"}) {
    SCOPED_TRACE(accelerator);
    Error err = r->RegisterNamed("dictation", "Dictate", accelerator, [&] { ++dictated; });
    EXPECT_EQ(err.Text(), "desktop: " + accelerator + " is already registered as conversation");
    EXPECT_TRUE(Is(err, ErrShortcutTwice));
  }
  ASSERT_TRUE(testing::Eventually([&] { return r->State("Ctrl+Alt+D").How == Kind::Bound; }));
  auto binds = portal.Binds();
  ASSERT_EQ(binds.size(), 1u);
  ASSERT_EQ(binds[0].size(), 1u);
  EXPECT_EQ(binds[0][0].id, "conversation");
  EXPECT_EQ(binds[0][0].trigger, "CTRL+ALT+d");
  // Looking up the other spelling finds nothing, because the refused registration never stored it.
  EXPECT_EQ(r->State("Alt+Ctrl+D").How, Kind::Grabbed) << "nothing is registered under it";
  // In this order: once the conversation has started, the dictation's press was handled.
  portal.Press("dictation");
  portal.Press("conversation");
  ASSERT_TRUE(testing::Eventually([&] { return talked.load() == 1; }));
  EXPECT_EQ(dictated.load(), 0);
}

TEST_F(BusShortcutsTest, DesktopRefusalsLeaveTheCommand) {
  struct Case {
    const char* name;
    ScriptedPortal::Script script;
  };
  const Case cases[] = {
      {"bind refused", {.refuseBind = true, .describe = {}}},
      {"session refused", {.refuseSession = true, .describe = {}}},
      {"no keys given", {.describe = {{"dictation", ""}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own portal and registry, so one case's session and binds cannot leak into
    // the next.
    ScriptedPortal portal(bus.Address(), c.script);
    std::atomic<int> dictated{0};
    auto r = registry();
    ASSERT_FALSE(r->RegisterNamed("dictation", "Dictate", "Ctrl+Alt+D", [&] { ++dictated; }));
    ASSERT_TRUE(testing::Eventually([&] { return r->State("Ctrl+Alt+D").How == Kind::Refused; }));
    ShortcutState st = r->State("Ctrl+Alt+D");
    EXPECT_TRUE(st.Trigger.empty());
    // The refused shortcut offers the Press command in its place, naming the shortcut after
    // "string:".
    EXPECT_NE(st.Command.find("io.quenlith.Voice.Press string:dictation"), std::string::npos)
        << st.Command;
    // The command the settings show presses the hotkey.
    EXPECT_EQ(pressWithCommand(st), 0);
    EXPECT_TRUE(testing::Eventually([&] { return dictated.load() == 1; }));
  }
}

TEST_F(BusShortcutsTest, WithoutAPortalThePressMethodServesOnlyTheSameUser) {
  std::atomic<int> dictated{0};
  {
    auto r = registry();
    ASSERT_FALSE(r->RegisterNamed("dictation", "Dictate", "Ctrl+Alt+D", [&] { ++dictated; }));
    // No portal exists on this bus, so the registry ends as Unsupported but still serves Press.
    ASSERT_TRUE(
        testing::Eventually([&] { return r->State("Ctrl+Alt+D").How == Kind::Unsupported; }));
    ShortcutState st = r->State("Ctrl+Alt+D");
    ASSERT_FALSE(st.Command.empty());
    EXPECT_EQ(pressWithCommand(st), 0);
    ASSERT_TRUE(testing::Eventually([&] { return dictated.load() == 1; }));

    // A name nothing is registered under is an error to the caller.
    st.Command.replace(st.Command.rfind(':') + 1, std::string::npos, "nothing");
    EXPECT_NE(pressWithCommand(st), 0);
    EXPECT_EQ(dictated.load(), 1);
  }
  {
    // The program serves another user than the caller's: refused, nothing pressed.
    auto r = registry(static_cast<int64_t>(getuid()) + 1);
    ASSERT_FALSE(r->RegisterNamed("dictation", "Dictate", "Ctrl+Alt+D", [&] { ++dictated; }));
    // A non-empty Command is taken as the sign that the registry has set up its bus service.
    ASSERT_TRUE(testing::Eventually([&] { return !r->State("Ctrl+Alt+D").Command.empty(); }));
    EXPECT_NE(pressWithCommand(r->State("Ctrl+Alt+D")), 0);
    // The check waits briefly in case a wrongly served press arrives late.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(dictated.load(), 1);
  }
}

}  // namespace
}  // namespace qv::desktop::ui
