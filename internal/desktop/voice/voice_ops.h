#pragma once
// The replaceable window, screen and microphone operations of the voice strip and its orb
// visual. The shell fills the absent ones with its defaults when it builds the strip (show and
// hide are posted to the UI thread, so a refresh never waits on the window server); tests
// replace them to watch what the strip asks of the windows. UI thread only.

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/desktop/ui/geometry.h"
#include "internal/desktop/ui/platform.h"

namespace qv::desktop {

struct voiceOps {
  using windowFn = std::function<void(ui::Window*)>;
  using makeFn = std::function<Result<std::unique_ptr<ui::Window>>(ui::WindowOptions)>;

  makeFn newVisualCarrier;
  makeFn newVisualFlyout;
  windowFn configureVisual;
  windowFn show;
  windowFn hide;
  windowFn invalidate;
  // Takes the window and destroys it (by default on a later turn of the UI thread).
  std::function<void(std::unique_ptr<ui::Window>)> destroy;
  // The focused text field of the front application and whether there is one.
  std::function<std::pair<ui::Rect, bool>()> focused;
  // The work area of every display in the toolkit's order, and the cursor.
  std::function<std::pair<std::vector<ui::Rect>, ui::Point>()> screens;
  std::function<ui::Point()> pointer;
  // The microphone permission request.
  std::function<Error()> ensureMic;
  // Marks the strip's carrier as a window that never takes the focus.
  std::function<void()> makeNonKey;
  // Places a flyout and its carrier over a rectangle; absent: through the toolkit.
  std::function<void(ui::Window* win, ui::Window* anchor, ui::Rect r)> place;
};

}  // namespace qv::desktop
