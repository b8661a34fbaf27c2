#pragma once
// The pieces every page of the main window is built from, so that all pages share one set of
// metrics: a page title, a labelled group holding a card, rows inside the card separated by
// dividers (each with its label, its control, a hint and an error line), short notes under a
// row, and the animated switch.
//
// Functions over the element tree, run again on every repaint; sizes are points and text sizes
// are multiplied by the user's text scale. UI thread only.

#include <functional>
#include <string_view>

#include "internal/desktop/theme/theme.h"
#include "internal/desktop/ui/element.h"

namespace qv::desktop {

// Space above a group and the vertical padding of a row.
inline constexpr float settingsCardGap = 6;
inline constexpr float settingsRowPadY = 6;

// The spacing unit of the frame's theme, or 4 when the theme gives none or a value not above 0.
float spacingUnit(const ui::Ctx& c);

// A non-empty hint becomes the element's accessible description, a non-empty error its
// accessible error.
void describe(ui::El e, std::string_view hint, std::string_view err);

// The builder a group hands to the code that fills its card. Every row after the first is
// preceded by a divider; notes are not rows.
struct settingsCard {
  using control = std::function<ui::El()>;

  ui::Ctx* c = nullptr;
  instrumentPalette p;
  int rows = 0;  // rows added so far

  // The label and the control on one line, the control at the trailing edge; notes under it.
  void inline_(std::string_view label, std::string_view hint, std::string_view err,
               const control& ctl);
  // The label above the control, which fills the width; notes under it.
  void stacked(std::string_view label, std::string_view hint, std::string_view err,
               const control& ctl);
  // A line of text in `color` taking the free width, then the action's content when given.
  void status(std::string_view text, const std::function<void()>& action, Color color);
  // A row holding whatever `content` adds.
  void raw(const std::function<void()>& content);
  // The hint in muted text and the error in danger, each only when not empty.
  void notes(std::string_view hint, std::string_view err);

 private:
  void divide();
  ui::El box(float gap, const std::function<void()>& fn);
};

// The page's title, bold at 20.
void settingsPageTitle(ui::Ctx& c, std::string_view title);
// A column with the legend and the card; `fill` gets a fresh card.
ui::El settingsGroup(ui::Ctx& c, std::string_view legend,
                     const std::function<void(settingsCard&)>& fill, const instrumentPalette& p);

// Where the knob of a switch sits: `track` the switch's rectangle, `t` its animated value (0 off,
// 1 on), `u` the spacing unit; `rtl` when the enclosing layout runs right to left (the knob
// then starts on the right).
ui::RectF switchKnob(ui::RectF track, float t, float u, bool rtl);
// The switch bound to `*value` (a click flips it): 9u by 5u, its knob and track colour moving
// over 140 ms. The toolkit lays out left to right only, so `rtl` is the caller's to say.
ui::El settingsSwitch(ui::Ctx& c, bool* value, const instrumentPalette& p, bool rtl = false);

}  // namespace qv::desktop
