#include "internal/dictation/native/x11_desktop.h"

#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string_view>
#include <thread>

#include "internal/base/strings.h"
#include "internal/base/utf8.h"
#include "internal/dictation/native/xcb_util.h"

namespace qv::dictation::native {

namespace {

// Keysyms of the keys a paste needs.
constexpr uint32_t keysymV = 0x0076;
constexpr uint32_t keysymUpperV = 0x0056;
constexpr uint32_t keysymControlL = 0xffe3;
constexpr uint32_t keysymControlR = 0xffe4;

// Index of the Lock and Control rows of the modifier map.
constexpr int modLock = 1;
constexpr int modControl = 2;

// Window types a user types into; others (docks, desktops, menus, tooltips,
// notifications) are never the front application.
constexpr std::array<const char*, 3> typableTypes = {
    "_NET_WM_WINDOW_TYPE_NORMAL", "_NET_WM_WINDOW_TYPE_DIALOG", "_NET_WM_WINDOW_TYPE_UTILITY"};

// One property's raw value, or nothing when the window or the property is missing.
std::optional<std::string> property(xcb_connection_t* c, uint32_t window, uint32_t atom,
                                    uint32_t type) {
  if (atom == XCB_ATOM_NONE) return std::nullopt;
  Reply<xcb_get_property_reply_t> r(
      xcb_get_property_reply(c, xcb_get_property(c, 0, window, atom, type, 0, 1 << 16), nullptr));
  if (!r || r->type == XCB_ATOM_NONE) return std::nullopt;
  const char* v = static_cast<const char*>(xcb_get_property_value(r.get()));
  return std::string(v, static_cast<size_t>(xcb_get_property_value_length(r.get())));
}

std::vector<uint32_t> card32s(xcb_connection_t* c, uint32_t window, uint32_t atom, uint32_t type) {
  std::optional<std::string> v = property(c, window, atom, type);
  std::vector<uint32_t> out;
  if (!v) return out;
  out.resize(v->size() / 4);
  if (!out.empty()) std::memcpy(out.data(), v->data(), out.size() * 4);
  return out;
}

bool check(xcb_connection_t* c, xcb_void_cookie_t cookie) {
  xcb_generic_error_t* e = xcb_request_check(c, cookie);
  if (!e) return true;
  std::free(e);
  return false;
}

std::string hostName() {
  std::array<char, HOST_NAME_MAX + 1> buf{};
  if (gethostname(buf.data(), buf.size() - 1) != 0) return "";
  return buf.data();
}

}  // namespace

std::string ExecutableName(int pid) {
  if (pid <= 0) return "";
  std::string base = "/proc/" + std::to_string(pid);
  std::array<char, PATH_MAX> buf{};
  ssize_t n = readlink((base + "/exe").c_str(), buf.data(), buf.size() - 1);
  std::string name;
  if (n > 0) {
    std::string_view path(buf.data(), static_cast<size_t>(n));
    constexpr std::string_view deleted = " (deleted)";
    if (path.ends_with(deleted)) path.remove_suffix(deleted.size());
    size_t slash = path.rfind('/');
    name = std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
  } else {
    // Another user's process: its short name is still readable.
    std::ifstream comm(base + "/comm");
    std::getline(comm, name);
  }
  return CleanAppID(name);
}

std::string CleanAppID(std::string_view id) {
  id = TrimSpace(id);
  while (!id.empty() && id.back() == '\0') id.remove_suffix(1);
  constexpr std::string_view suffix = ".desktop";
  if (id.ends_with(suffix)) id.remove_suffix(suffix.size());
  if (id.empty() || id.size() > 255 || !ValidUTF8(id)) return "";
  for (unsigned char ch : id) {
    if (ch < 0x20 || ch == 0x7f) return "";
  }
  return std::string(id);
}

std::unique_ptr<X11Desktop> X11Desktop::Open() {
  XcbDisplay d = ConnectDisplay();
  if (!d.conn) return nullptr;
  std::unique_ptr<X11Desktop> x(new X11Desktop());
  x->conn_ = d.conn;
  x->root_ = d.screen->root;
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(d.conn, &xcb_test_id);
  x->hasXTest_ = ext && ext->present;
  return x;
}

X11Desktop::~X11Desktop() {
  if (conn_) xcb_disconnect(conn_);
}

uint32_t X11Desktop::atom(const char* name) { return InternAtom(conn_, name, true); }

std::vector<WindowOwner> X11Desktop::FrontCandidates(int ownPid) {
  const uint32_t activeAtom = atom("_NET_ACTIVE_WINDOW");
  const uint32_t stackingAtom = atom("_NET_CLIENT_LIST_STACKING");
  const uint32_t pidAtom = atom("_NET_WM_PID");
  const uint32_t stateAtom = atom("_NET_WM_STATE");
  const uint32_t hiddenAtom = atom("_NET_WM_STATE_HIDDEN");
  const uint32_t typeAtom = atom("_NET_WM_WINDOW_TYPE");
  std::vector<uint32_t> typable;
  for (const char* t : typableTypes) typable.push_back(atom(t));
  const std::string host = hostName();

  std::vector<uint32_t> order;
  std::vector<uint32_t> active = card32s(conn_, root_, activeAtom, XCB_ATOM_WINDOW);
  if (!active.empty() && active[0] != XCB_WINDOW_NONE) order.push_back(active[0]);
  std::vector<uint32_t> stacking = card32s(conn_, root_, stackingAtom, XCB_ATOM_WINDOW);
  for (auto it = stacking.rbegin(); it != stacking.rend(); ++it) {  // listed bottom to top
    if (std::find(order.begin(), order.end(), *it) == order.end()) order.push_back(*it);
  }

  std::vector<WindowOwner> out;
  for (uint32_t w : order) {
    std::vector<uint32_t> types = card32s(conn_, w, typeAtom, XCB_ATOM_ATOM);
    if (!types.empty() && std::find(typable.begin(), typable.end(), types[0]) == typable.end()) {
      continue;
    }
    std::vector<uint32_t> states = card32s(conn_, w, stateAtom, XCB_ATOM_ATOM);
    if (std::find(states.begin(), states.end(), hiddenAtom) != states.end()) continue;
    std::vector<uint32_t> pids = card32s(conn_, w, pidAtom, XCB_ATOM_CARDINAL);
    int pid = pids.empty() ? 0 : static_cast<int>(pids[0]);
    // A process id is only meaningful on this machine.
    std::optional<std::string> machine =
        property(conn_, w, XCB_ATOM_WM_CLIENT_MACHINE, XCB_ATOM_STRING);
    if (machine && !host.empty() && std::string_view(machine->c_str()) != host) pid = 0;
    if (pid != 0 && pid == ownPid) continue;
    out.push_back({w, pid});
  }
  return out;
}

std::string X11Desktop::AppID(const WindowOwner& w) {
  const uint32_t utf8 = atom("UTF8_STRING");
  for (const char* name : {"_GTK_APPLICATION_ID", "_KDE_NET_WM_DESKTOP_FILE"}) {
    std::optional<std::string> v = property(conn_, w.Window, atom(name), utf8);
    if (!v) continue;
    std::string id = CleanAppID(*v);
    if (!id.empty()) return id;
  }
  return ExecutableName(w.Pid);
}

bool X11Desktop::KeyboardGrabbed() {
  // A shortcut's passive key grab turns active while its keys are held: the dictation hotkey
  // itself, pressed to end the dictation, is still down when the text is ready. That grab ends
  // with the key, a prompt's or a locker's does not; so while keys are down, look again until
  // they are released (for a second at most, then it counts as held). The keys are read before
  // and after the grab is tried: a key released between a failed grab and a single read would
  // leave the shortcut's grab looking like one that outlives its keys.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  for (;;) {
    const bool keysBefore = anyKeyDown();
    Reply<xcb_grab_keyboard_reply_t> r(
        xcb_grab_keyboard_reply(conn_,
                                xcb_grab_keyboard(conn_, 0, root_, XCB_CURRENT_TIME,
                                                  XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC),
                                nullptr));
    if (!r) return false;
    if (r->status == XCB_GRAB_STATUS_SUCCESS) {
      // Nobody else holds it: let go at once, so no key the user types is swallowed.
      xcb_ungrab_keyboard(conn_, XCB_CURRENT_TIME);
      xcb_flush(conn_);
      return false;
    }
    if (r->status != XCB_GRAB_STATUS_ALREADY_GRABBED && r->status != XCB_GRAB_STATUS_FROZEN) {
      return false;
    }
    if (!keysBefore && !anyKeyDown()) return true;
    if (std::chrono::steady_clock::now() >= giveUp) return true;
    // Looked at again soon: the text waits for the keys to come up, and should follow them at
    // once (each look is three short round trips to the server).
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

bool X11Desktop::anyKeyDown() {
  Reply<xcb_query_keymap_reply_t> keys(
      xcb_query_keymap_reply(conn_, xcb_query_keymap(conn_), nullptr));
  if (!keys) return false;
  return std::any_of(std::begin(keys->keys), std::end(keys->keys),
                     [](uint8_t bits) { return bits != 0; });
}

bool X11Desktop::PasteKeys() {
  if (!hasXTest_) return false;
  const xcb_setup_t* setup = xcb_get_setup(conn_);
  const uint8_t minKey = setup->min_keycode;
  const uint8_t maxKey = setup->max_keycode;
  Reply<xcb_get_keyboard_mapping_reply_t> map(xcb_get_keyboard_mapping_reply(
      conn_, xcb_get_keyboard_mapping(conn_, minKey, static_cast<uint8_t>(maxKey - minKey + 1)),
      nullptr));
  if (!map || map->keysyms_per_keycode == 0) return false;
  const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map.get());
  const int per = map->keysyms_per_keycode;
  const int count = xcb_get_keyboard_mapping_keysyms_length(map.get()) / per;
  // The key that gives the keysym without modifiers in the first group, else anywhere.
  auto find = [&](uint32_t keysym) -> uint8_t {
    for (int column : {0, -1}) {
      for (int k = 0; k < count; ++k) {
        for (int j = 0; j < per; ++j) {
          if ((column < 0 || j == column) && syms[k * per + j] == keysym) {
            return static_cast<uint8_t>(minKey + k);
          }
        }
      }
    }
    return 0;
  };
  uint8_t vKey = find(keysymV);
  if (!vKey) vKey = find(keysymUpperV);
  uint8_t ctrlKey = find(keysymControlL);
  if (!ctrlKey) ctrlKey = find(keysymControlR);
  if (!vKey || !ctrlKey) return false;

  auto fake = [&](uint8_t type, uint8_t key) {
    return check(conn_, xcb_test_fake_input_checked(conn_, type, key, XCB_CURRENT_TIME,
                                                    XCB_WINDOW_NONE, 0, 0, 0));
  };

  // Modifiers still held (say, from the dictation hotkey) would turn the paste into another
  // shortcut.
  Reply<xcb_get_modifier_mapping_reply_t> mods(
      xcb_get_modifier_mapping_reply(conn_, xcb_get_modifier_mapping(conn_), nullptr));
  Reply<xcb_query_keymap_reply_t> keys(
      xcb_query_keymap_reply(conn_, xcb_query_keymap(conn_), nullptr));
  if (mods && keys) {
    const xcb_keycode_t* modKeys = xcb_get_modifier_mapping_keycodes(mods.get());
    const int perMod = mods->keycodes_per_modifier;
    for (int m = 0; m < 8; ++m) {
      if (m == modLock || m == modControl) continue;
      for (int i = 0; i < perMod; ++i) {
        xcb_keycode_t k = modKeys[m * perMod + i];
        if (k != 0 && (keys->keys[k / 8] & (1u << (k % 8)))) fake(XCB_KEY_RELEASE, k);
      }
    }
  }

  bool ok = fake(XCB_KEY_PRESS, ctrlKey);
  ok = ok && fake(XCB_KEY_PRESS, vKey);
  // Whatever happened, leave no key pressed.
  bool released = fake(XCB_KEY_RELEASE, vKey);
  released = fake(XCB_KEY_RELEASE, ctrlKey) && released;
  return ok && released;
}

void X11Desktop::MakeNonKeyWindow(uint32_t window) {
  if (window == 0) return;
  // WM_HINTS: flags, input, initial state, icon pixmap, icon window, icon x, icon y, icon mask,
  // window group; bit 0 of the flags says the input field is set.
  std::vector<uint32_t> hints = card32s(conn_, window, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS);
  hints.resize(9, 0);
  hints[0] |= 1;
  hints[1] = 0;
  check(conn_, xcb_change_property_checked(conn_, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_HINTS,
                                           XCB_ATOM_WM_HINTS, 32,
                                           static_cast<uint32_t>(hints.size()), hints.data()));
  const uint32_t protocolsAtom = atom("WM_PROTOCOLS");
  const uint32_t takeFocus = atom("WM_TAKE_FOCUS");
  std::vector<uint32_t> protocols = card32s(conn_, window, protocolsAtom, XCB_ATOM_ATOM);
  auto end = std::remove(protocols.begin(), protocols.end(), takeFocus);
  if (end == protocols.end()) return;
  protocols.erase(end, protocols.end());
  check(conn_, xcb_change_property_checked(
                   conn_, XCB_PROP_MODE_REPLACE, window, protocolsAtom, XCB_ATOM_ATOM, 32,
                   static_cast<uint32_t>(protocols.size()), protocols.data()));
}

std::optional<std::string> X11Desktop::RootText(const char* atomName) {
  std::optional<std::string> v = property(conn_, root_, atom(atomName), XCB_GET_PROPERTY_TYPE_ANY);
  if (v) {
    while (!v->empty() && v->back() == '\0') v->pop_back();
  }
  return v;
}

}  // namespace qv::dictation::native
