/*
 * Builds the settings pages' cards, rows and switches on a ui::Ctx. settingsGroup draws a muted
 * legend above a rounded, bordered column and passes a settingsCard, with rows at 0, to `fill`.
 * Every row method (inline_, stacked, status, raw) calls divide first, which puts a divider
 * between rows but not above the first. Text rows attach the hint and error to the control element
 * and also show them as small text beneath it. settingsSwitch animates a 0–1 position that drives
 * both the knob's place and its colours.
 */
#include "internal/desktop/settings/settings_rows.h"

#include <chrono>

namespace qv::desktop {

namespace {

constexpr float rowPadX = 14;
// The time the knob's animation takes to travel between off and on.
constexpr Duration knobTravel = std::chrono::milliseconds(140);
constexpr ui::Shadow knobShadow{0, 1, 3, 0, Color{0, 0, 0, 64}};

}  // namespace

// Falls back to 4 when the theme's spacing is not positive, so sizes built from the unit never
// collapse to zero.
float spacingUnit(const ui::Ctx& c) {
  float u = c.Theme().Spacing;
  return u > 0 ? u : 4;
}

void describe(ui::El e, std::string_view hint, std::string_view err) {
  if (!hint.empty()) e.Description(hint);
  if (!err.empty()) e.ErrorText(err);
}

// `rows` counts the rows drawn so far, so the first row gets no divider above it.
void settingsCard::divide() {
  if (rows > 0) c->Divider().Background(p.divider);
  rows++;
}

ui::El settingsCard::box(float gap, const std::function<void()>& fn) {
  return c->Column(fn).FillWidth().Padding(settingsRowPadY, rowPadX).Gap(gap);
}

// The label and the control share one line with the control pushed to the end. The hint and error
// follow below it.
void settingsCard::inline_(std::string_view label, std::string_view hint, std::string_view err,
                           const control& ctl) {
  divide();
  box(3, [&] {
    c->Field(
         label,
         [&] {
           // A control wider than the room beside the label gives way (a select's entry is cut
           // with "…") rather than running past the card's edge.
           c->Row([&] { describe(ctl().Shrink(), hint, err); })
               .Grow()
               .Shrink()
               .Justify(ui::Justify::End)
               .Align(ui::Align::Center)
               .Gap(8);
         },
         true)
        .FillWidth();
    notes(hint, err);
  });
}

void settingsCard::stacked(std::string_view label, std::string_view hint, std::string_view err,
                           const control& ctl) {
  divide();
  box(3, [&] {
    c->Field(label, [&] { describe(ctl().FillWidth(), hint, err); }).FillWidth();
    notes(hint, err);
  });
}

// This row uses a smaller vertical padding of 4 and has no box. The text grows and shrinks, which
// keeps the optional action at the row's end.
void settingsCard::status(std::string_view text, const std::function<void()>& action, Color color) {
  divide();
  float scale = c->TextScale();
  c->Row([&] {
     c->Text(text).FontSize(14 * scale).Color(color).Grow().Shrink();
     if (action) action();
   })
      .FillWidth()
      .Padding(4, rowPadX)
      .Gap(8)
      .Align(ui::Align::Center);
}

void settingsCard::raw(const std::function<void()>& content) {
  divide();
  box(0, content);
}

void settingsCard::notes(std::string_view hint, std::string_view err) {
  float scale = c->TextScale();
  if (!hint.empty()) c->Text(hint).FontSize(12 * scale).Color(p.muted);
  if (!err.empty()) c->Text(err).FontSize(12 * scale).Color(p.danger);
}

void settingsPageTitle(ui::Ctx& c, std::string_view title) {
  c.Text(title).Bold().FontSize(20 * c.TextScale());
}

ui::El settingsGroup(ui::Ctx& c, std::string_view legend,
                     const std::function<void(settingsCard&)>& fill, const instrumentPalette& p) {
  float scale = c.TextScale();
  return c
      .Column([&] {
        c.Text(legend).FontSize(12 * scale).Color(p.muted);
        c.Column([&] {
           settingsCard card{&c, p, 0};
           fill(card);
         })
            .FillWidth()
            .Radius(10)
            .Background(p.surface)
            .Border(p.divider);
      })
      .FillWidth()
      .Gap(4)
      .Padding(settingsCardGap, 0, 0, 0)
      .Role(ui::Role::Group)
      .Label(legend);
}

// The knob is a square of side H−u, inset by u/2, and it travels W−H across. With u=4 and a 36×20
// track at x=0, the side is 16: at t=0 the knob's x is 2, and at t=1 it is 18, ending at 34. RTL
// mirrors t.
ui::RectF switchKnob(ui::RectF track, float t, float u, bool rtl) {
  float side = track.H - u;
  float s = rtl ? 1 - t : t;
  return {track.X + u / 2 + s * (track.W - track.H), track.Y + u / 2, side, side};
}

// The switch is 9u by 5u, which is 36 by 20 when u=4. The animation targets 1 when the switch is
// on. While it moves, the track blends from switchOff to accent and the knob from its off colour
// to its on colour by the same t. The paint lambda captures these values by copy.
ui::El settingsSwitch(ui::Ctx& c, bool* value, const instrumentPalette& p, bool rtl) {
  float u = spacingUnit(c);
  ui::El e = c.Switch(value).Size(9 * u, 5 * u).Radius(2.5f * u);
  float t = c.Animate(e, "knob", *value ? 1.0f : 0.0f, knobTravel);
  Color track = p.switchOff.Mix(p.accent, t);
  Color knob = p.switchOffKnob.Mix(p.switchOnKnob, t);
  e.Paint([t, u, rtl, track, knob](ui::Painter& g, ui::RectF r) {
    g.FillRoundedRect(r, ui::Corners::All(2.5f * u), ui::Brush(track));
    ui::Path k;
    k.AddEllipse(switchKnob(r, t, u, rtl));
    g.DrawShadow(k, knobShadow);
    g.FillPath(k, ui::Brush(knob));
  });
  return e;
}

}  // namespace qv::desktop
