// A virtual keyboard of our own on the compositor's seat, for Ctrl+V in a Wayland session.

#include "internal/dictation/native/wayland_keyboard.h"

#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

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
  bool sendKeymap() {
    xkb_context* ctx = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    if (ctx == nullptr) return false;
    xkb_rule_names names{"evdev", "pc105", "us", "", ""};
    xkb_keymap* keymap = xkb_keymap_new_from_names(ctx, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
    char* text = keymap ? xkb_keymap_get_as_string(keymap, XKB_KEYMAP_FORMAT_TEXT_V1) : nullptr;
    bool ok = false;
    if (text != nullptr) {
      xkb_mod_index_t ctrl = xkb_keymap_mod_get_index(keymap, XKB_MOD_NAME_CTRL);
      ctrlMask = ctrl == XKB_MOD_INVALID ? 0 : 1u << ctrl;
      size_t size = std::strlen(text) + 1;
      int fd = memfd_create("quenlith-keymap", MFD_CLOEXEC);
      if (fd >= 0 && write(fd, text, size) == static_cast<ssize_t>(size)) {
        wl_proxy_marshal(keyboard, opKeymap, keymapFormatXKB, fd, static_cast<uint32_t>(size));
        ok = ctrlMask != 0;
      }
      if (fd >= 0) close(fd);  // the request carries its own copy of the descriptor
      std::free(text);
    }
    if (keymap) xkb_keymap_unref(keymap);
    xkb_context_unref(ctx);
    return ok;
  }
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
  auto key = [&](uint32_t code, bool down) {
    wl_proxy_marshal(k.keyboard, opKey, nowMillis(), code, down ? 1u : 0u);
  };
  auto mods = [&](uint32_t depressed) {
    wl_proxy_marshal(k.keyboard, opModifiers, depressed, 0u, 0u, 0u);
  };
  key(keyLeftCtrl, true);
  mods(k.ctrlMask);
  key(keyV, true);
  key(keyV, false);
  key(keyLeftCtrl, false);
  mods(0);
  return wl_display_roundtrip(k.display) >= 0;
}

}  // namespace qv::dictation::native
