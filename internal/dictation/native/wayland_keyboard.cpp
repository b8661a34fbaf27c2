// A virtual keyboard of our own on the compositor's seat, for Ctrl+V in a Wayland session.

#include "internal/dictation/native/wayland_keyboard.h"

#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/utf8.h"

namespace qv::dictation::native {

namespace {

// The two interfaces of the virtual-keyboard protocol (version 1), as the compositor declares
// them: the manager's one request makes a keyboard on a seat; the keyboard takes a keymap,
// keys, modifier states, and its destruction.
extern const wl_interface virtualKeyboardInterface;

const wl_interface* managerTypes[] = {&wl_seat_interface, &virtualKeyboardInterface};
const wl_message managerRequests[] = {{"create_virtual_keyboard", "on", managerTypes}};
const wl_interface virtualKeyboardManagerInterface = {
    "zwp_virtual_keyboard_manager_v1", 1, 1, managerRequests, 0, nullptr};

const wl_interface* noTypes[] = {nullptr, nullptr, nullptr, nullptr};
const wl_message keyboardRequests[] = {
    {"keymap", "uhu", noTypes},
    {"key", "uuu", noTypes},
    {"modifiers", "uuuu", noTypes},
    {"destroy", "", noTypes},
};
const wl_interface virtualKeyboardInterface = {"zwp_virtual_keyboard_v1", 1, 4,
                                               keyboardRequests,          0, nullptr};

enum : uint32_t { opKeymap = 0, opKey = 1, opModifiers = 2, opDestroy = 3 };
constexpr uint32_t keymapFormatXKB = 1;  // wl_keyboard's XKB_V1
constexpr uint32_t keyLeftCtrl = 29;     // evdev codes
constexpr uint32_t keyV = 47;
// Keys of a typing keymap: XKB key codes run from 8 and X clients read them up to 255, so the
// evdev codes 1 to 200 (XKB 9 to 208) hold one character each.
constexpr size_t typingKeys = 200;
constexpr uint32_t xkbOffset = 8;

// The keysym that types `r`, or none for a control character other than a line break or tab.
xkb_keysym_t keysymFor(char32_t r) {
  if (r == U'\n') return XKB_KEY_Return;
  if (r == U'\t') return XKB_KEY_Tab;
  if (r < 0x20 || (r >= 0x7f && r < 0xa0)) return XKB_KEY_NoSymbol;
  return xkb_utf32_to_keysym(r);
}

// A keymap whose key `i` (evdev code i + 1) types `keysyms[i]`.
std::string typingKeymap(const std::vector<xkb_keysym_t>& keysyms) {
  std::string codes, symbols;
  char name[64];
  for (size_t i = 0; i < keysyms.size(); ++i) {
    const std::string key = "<K" + std::to_string(i + 1) + ">";
    codes += "  " + key + " = " + std::to_string(i + 1 + xkbOffset) + ";\n";
    if (xkb_keysym_get_name(keysyms[i], name, sizeof name) <= 0) return "";
    symbols += "  key " + key + " { [ " + name + " ] };\n";
  }
  return "xkb_keymap {\nxkb_keycodes \"quenlith\" {\n  minimum = 8;\n  maximum = 255;\n" + codes +
         "};\nxkb_types \"quenlith\" { include \"complete\" };\n"
         "xkb_compatibility \"quenlith\" { include \"complete\" };\n"
         "xkb_symbols \"quenlith\" {\n" +
         symbols + "};\n};\n";
}

uint32_t nowMillis() {
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

}  // namespace

struct WaylandKeyboard::Impl {
  wl_display* display = nullptr;
  wl_registry* registry = nullptr;
  wl_seat* seat = nullptr;
  wl_proxy* manager = nullptr;
  wl_proxy* keyboard = nullptr;
  uint32_t ctrlMask = 0;

  ~Impl() {
    if (keyboard) {
      wl_proxy_marshal(keyboard, opDestroy);
      wl_proxy_destroy(keyboard);
    }
    if (manager) wl_proxy_destroy(manager);
    if (seat) wl_seat_destroy(seat);
    if (registry) wl_registry_destroy(registry);
    if (display) {
      wl_display_flush(display);
      wl_display_disconnect(display);
    }
  }

  static void global(void* data, wl_registry* r, uint32_t name, const char* iface, uint32_t) {
    auto* self = static_cast<Impl*>(data);
    std::string_view i(iface);
    if (i == "wl_seat" && self->seat == nullptr) {
      self->seat = static_cast<wl_seat*>(wl_registry_bind(r, name, &wl_seat_interface, 1));
    } else if (i == virtualKeyboardManagerInterface.name && self->manager == nullptr) {
      self->manager =
          static_cast<wl_proxy*>(wl_registry_bind(r, name, &virtualKeyboardManagerInterface, 1));
    }
  }
  static void globalRemove(void*, wl_registry*, uint32_t) {}

  // Gives the keyboard the US layout; the paste needs only its Ctrl and V.
  bool sendKeymap() { return sendKeymap(nullptr); }

  // Gives the keyboard the keymap `source` describes (the US layout when null), compiled here
  // first, so that every client gets it whole, without includes of its own to resolve.
  bool sendKeymap(const char* source) {
    xkb_context* ctx = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    if (ctx == nullptr) return false;
    xkb_rule_names names{"evdev", "pc105", "us", "", ""};
    xkb_keymap* keymap = source
                             ? xkb_keymap_new_from_string(ctx, source, XKB_KEYMAP_FORMAT_TEXT_V1,
                                                          XKB_KEYMAP_COMPILE_NO_FLAGS)
                             : xkb_keymap_new_from_names(ctx, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
    char* text = keymap ? xkb_keymap_get_as_string(keymap, XKB_KEYMAP_FORMAT_TEXT_V1) : nullptr;
    bool ok = false;
    if (text != nullptr) {
      if (source == nullptr) {
        xkb_mod_index_t ctrl = xkb_keymap_mod_get_index(keymap, XKB_MOD_NAME_CTRL);
        ctrlMask = ctrl == XKB_MOD_INVALID ? 0 : 1u << ctrl;
      }
      size_t size = std::strlen(text) + 1;
      int fd = memfd_create("quenlith-keymap", MFD_CLOEXEC);
      if (fd >= 0 && write(fd, text, size) == static_cast<ssize_t>(size)) {
        wl_proxy_marshal(keyboard, opKeymap, keymapFormatXKB, fd, static_cast<uint32_t>(size));
        ok = source != nullptr || ctrlMask != 0;
      }
      if (fd >= 0) close(fd);  // the request carries its own copy of the descriptor
      std::free(text);
    }
    if (keymap) xkb_keymap_unref(keymap);
    xkb_context_unref(ctx);
    return ok;
  }

  void key(uint32_t code, bool down) {
    wl_proxy_marshal(keyboard, opKey, nowMillis(), code, down ? 1u : 0u);
  }
  void mods(uint32_t depressed) { wl_proxy_marshal(keyboard, opModifiers, depressed, 0u, 0u, 0u); }
};

std::unique_ptr<WaylandKeyboard> WaylandKeyboard::Open() {
  const char* name = std::getenv("WAYLAND_DISPLAY");
  if (name == nullptr || *name == 0) return nullptr;
  auto impl = std::make_unique<Impl>();
  impl->display = wl_display_connect(nullptr);
  if (impl->display == nullptr) return nullptr;
  static const wl_registry_listener listener = {&Impl::global, &Impl::globalRemove};
  impl->registry = wl_display_get_registry(impl->display);
  wl_registry_add_listener(impl->registry, &listener, impl.get());
  if (wl_display_roundtrip(impl->display) < 0 || impl->seat == nullptr ||
      impl->manager == nullptr) {
    return nullptr;
  }
  impl->keyboard = wl_proxy_marshal_constructor(impl->manager, 0, &virtualKeyboardInterface,
                                                impl->seat, nullptr);
  if (impl->keyboard == nullptr || !impl->sendKeymap() || wl_display_roundtrip(impl->display) < 0) {
    return nullptr;
  }
  return std::unique_ptr<WaylandKeyboard>(new WaylandKeyboard(std::move(impl)));
}

WaylandKeyboard::WaylandKeyboard(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WaylandKeyboard::~WaylandKeyboard() = default;

bool WaylandKeyboard::PasteKeys() {
  std::lock_guard<std::mutex> lock(mu_);
  Impl& k = *impl_;
  k.key(keyLeftCtrl, true);
  k.mods(k.ctrlMask);
  k.key(keyV, true);
  k.key(keyV, false);
  k.key(keyLeftCtrl, false);
  k.mods(0);
  return wl_display_roundtrip(k.display) >= 0;
}

bool WaylandKeyboard::TypeKeys(std::string_view text) {
  std::vector<xkb_keysym_t> keys;
  for (size_t i = 0; i < text.size();) {
    DecodedRune r = DecodeRune(text.substr(i));
    if (r.rune == RuneError && r.size <= 1) return false;
    i += r.size;
    if (r.rune == U'\r') continue;  // a line break is typed once, as Return
    xkb_keysym_t sym = keysymFor(r.rune);
    if (sym == XKB_KEY_NoSymbol) return false;
    keys.push_back(sym);
  }
  std::lock_guard<std::mutex> lock(mu_);
  Impl& k = *impl_;
  bool ok = true;
  for (size_t from = 0; ok && from < keys.size();) {
    // The next run of the text whose distinct characters fit one keymap.
    std::vector<xkb_keysym_t> map;
    std::vector<uint32_t> codes;
    size_t to = from;
    for (; to < keys.size(); ++to) {
      auto at = std::find(map.begin(), map.end(), keys[to]);
      if (at == map.end()) {
        if (map.size() == typingKeys) break;
        at = map.insert(map.end(), keys[to]);
      }
      codes.push_back(static_cast<uint32_t>(at - map.begin()) + 1);
    }
    const std::string keymap = typingKeymap(map);
    ok = !keymap.empty() && k.sendKeymap(keymap.c_str());
    if (!ok) break;
    k.mods(0);
    for (uint32_t code : codes) {
      k.key(code, true);
      k.key(code, false);
    }
    ok = wl_display_roundtrip(k.display) >= 0;
    from = to;
  }
  // Back to the layout the paste needs.
  ok = k.sendKeymap() && ok;
  return wl_display_roundtrip(k.display) >= 0 && ok;
}

}  // namespace qv::dictation::native
