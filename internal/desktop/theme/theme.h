#pragma once
// The desktop's colours: one palette of roles that every surface (strip, panel, tray page, main
// window) draws with, chosen from a dark and a light base by the appearance and completed by
// one of six accent sets the user picks; and the toolkit themes made from it.
//
// The tables are filled once, from hexadecimal colour texts, the first time they are used; a
// text that does not parse leaves them empty and `themeError` says why, which stops start-up
// (the shell checks it before anything is shown). Everything here is safe from any thread once
// filled (the tables never change).

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/desktop/ui/element.h"
#include "internal/desktop/ui/theme.h"

namespace qv::desktop {

using ui::Color;

struct instrumentPalette {
  Color bg;              // window background
  Color surface;         // cards, controls
  Color surfaceHover;    // hovered control
  Color surfacePressed;  // pressed control
  Color bar;             // bars and sidebars
  Color divider;         // dividers and borders
  Color text;            // body text
  Color muted;           // secondary text
  Color faint;           // tertiary text and hints
  Color accent;          // replaced by the accent set
  Color accentHover;
  Color accentPressed;
  Color accentText;  // text on the accent
  Color success;
  Color warning;
  Color danger;
  Color ballBorder;           // border of the floating visual
  Color switchOff;            // switch track when off
  Color switchOffKnob;        // switch knob when off
  Color switchOnKnob;         // switch knob when on (replaced)
  std::array<Color, 5> heat;  // usage heat ramp, low to high (replaced)

  bool operator==(const instrumentPalette&) const = default;
};

struct accentSet {
  Color accent;
  Color hover;
  Color pressed;
  Color text;
  Color onKnob;
  std::array<Color, 5> heat;

  bool operator==(const accentSet&) const = default;
};

// The accent names in picker order: "blue", "indigo", "violet", "teal", "orange", "mono".
const std::vector<std::string>& accentOrder();

// The two bases (empty when the tables did not parse).
const instrumentPalette& darkInstrument();
const instrumentPalette& lightInstrument();
// The light and the dark variant of an accent, or nullptr for a name not in the table.
const std::pair<accentSet, accentSet>* accentSets(std::string_view name);

// Null when the tables parsed; otherwise "desktop: theme: …" naming the colour that did not.
Error themeError();

// The palette for an appearance and a configured accent name (empty or unknown: "blue").
instrumentPalette palette(bool dark, std::string_view accent);

// The toolkit theme of the strip, the panel and the tray page.
ui::Theme instrumentTheme(bool dark, const instrumentPalette& p);
// The main window's theme: the instrument theme with body text at 14 points × the text scale.
ui::Theme mainWindowTheme(float textScale, bool dark, const instrumentPalette& p);

// The widest of `samples` at `size` × the text scale, plus `padding` (only the padding without
// samples). Columns and key caps are sized with it.
float measureW(const ui::Ctx& c, float size, float padding,
               const std::vector<std::string>& samples);

// The colour the application icons are tinted with: the light variant's accent of the
// configured set (blue when unknown), opaque, so the icons look the same in both appearances.
Color iconAccent(std::string_view accent);

// The colour tables as texts, one entry per colour named "dark.bg", "light.heat3",
// "blue.light.accent"... as the program ships them, and the check that every one parses (the
// start-up check runs it on the built-in tables).
using themeTexts = std::vector<std::pair<std::string, std::string>>;
const themeTexts& builtinThemeTexts();
Error checkThemeTexts(const themeTexts& texts);

}  // namespace qv::desktop
