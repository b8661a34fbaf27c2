#pragma once
// The watcher of presses anywhere on the screen that closes the tray page. Kept apart from the
// page's header so that its source can include the X headers (whose macros clash with ours).

#include <functional>

namespace qv::desktop {

// Watches mouse presses anywhere on the screen (XInput2 raw button presses on the X display;
// nothing where the desktop offers no such thing, such as Wayland): `onPress` runs on the
// thread that handles the platform's events through `post`. Answers the stop function. At
// most one watcher runs; a second start replaces the handler and keeps the one connection.
std::function<void()> watchOutsidePresses(std::function<void()> onPress,
                                          std::function<void(std::function<void()>)> post);

}  // namespace qv::desktop
