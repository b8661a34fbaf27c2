/*
 * Opens the X connection that $DISPLAY names and looks up atoms by name, answering with an empty
 * XcbDisplay or XCB_ATOM_NONE instead of failing.
 */
#include "internal/dictation/native/xcb_util.h"

namespace qv::dictation::native {

XcbDisplay ConnectDisplay() {
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name) return {};
  int screenNumber = 0;
  xcb_connection_t* c = xcb_connect(name, &screenNumber);
  // xcb_connect returns a connection object even when it fails, so the failed one is still
  // disconnected.
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    return {};
  }
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
  // Walks to the screen the display name chose; a number past the server's screens gives no
  // display.
  for (int i = 0; i < screenNumber && it.rem; ++i) xcb_screen_next(&it);
  if (!it.rem) {
    xcb_disconnect(c);
    return {};
  }
  return {c, it.data};
}

xcb_atom_t InternAtom(xcb_connection_t* c, std::string_view name, bool onlyIfExists) {
  Reply<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(
      c, xcb_intern_atom(c, onlyIfExists, static_cast<uint16_t>(name.size()), name.data()),
      nullptr));
  return r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
}

}  // namespace qv::dictation::native
