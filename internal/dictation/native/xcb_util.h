#pragma once
// Small pieces shared by the native layer's X connections. Private to the native layer (it
// includes the XCB header); pure helpers, safe from any thread as XCB is.

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <string_view>

namespace qv::dictation::native {

// A reply, event or error from XCB, freed with free().
struct XcbFree {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, XcbFree>;

// A connection to $DISPLAY and its screen.
struct XcbDisplay {
  xcb_connection_t* conn = nullptr;
  const xcb_screen_t* screen = nullptr;
};

// Connects to $DISPLAY; no connection when there is no display or it does not answer.
XcbDisplay ConnectDisplay();

// The atom of `name`; with `onlyIfExists`, XCB_ATOM_NONE when the server has none.
xcb_atom_t InternAtom(xcb_connection_t* c, std::string_view name, bool onlyIfExists);

}  // namespace qv::dictation::native
