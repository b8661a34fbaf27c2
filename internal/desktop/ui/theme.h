#pragma once
// The toolkit's theme: the colours, metrics and font every element falls back to when the page
// does not give its own. A window's view sets it at the start of each frame (Ctx::SetTheme); the
// desktop's palette (internal/desktop/theme/theme.h) builds one from the palette roles.

#include <string>

#include "internal/desktop/ui/geometry.h"

namespace qv::desktop::ui {

struct Theme {
  bool Dark = true;
  Color Background;      // window background
  Color Surface;         // cards, controls
  Color SurfaceHover;    // hovered control
  Color SurfacePressed;  // pressed control
  Color Border;          // dividers and borders
  Color Text;            // body text
  Color MutedText;       // secondary text, placeholders
  Color Accent;          // primary controls, switches that are on, selection
  Color AccentHover;
  Color AccentPressed;
  Color AccentText;  // text on the accent colour
  Color Success;
  Color Warning;
  Color Danger;
  Color Selection;  // selected text background
  Color FocusRing;
  Color InverseBackground;  // tooltips
  Color InverseText;
  Color ScrollBar;
  float Radius = 6;        // corner radius of controls
  float Spacing = 4;       // the spacing unit
  float FontSize = 13;     // body text size in points
  std::string FontFamily;  // empty: the system's sans-serif font
};

// The toolkit's own dark or light theme.
Theme DefaultTheme(bool dark);

}  // namespace qv::desktop::ui
