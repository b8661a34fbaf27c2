// The onboarding guide's free pieces: the packs it downloads and the scrolling picker of its
// forms. UI thread for the picker; GuidePackages is pure.

#include "internal/desktop/pages/guide.h"

#include <algorithm>

#include "internal/base/gofmt.h"
#include "internal/base/strings.h"
#include "internal/desktop/pages/pack_job.h"
#include "internal/desktop/settings/model_combo.h"
#include "internal/desktop/settings/preferences_labels.h"
#include "internal/llm/catalog.h"
#include "internal/llm/errors.h"

namespace qv::desktop {

// packASR and packGuard always come first, in that order. packTTS is appended last, and only when
// ReadAloudOff is false.
std::vector<std::string> GuidePackages(const settings::Config& c) {
  std::vector<std::string> ids = {std::string(packASR), std::string(packGuard)};
  if (!c.ReadAloudOff) ids.emplace_back(packTTS);
  return ids;
}

ui::El scrollSelect(ui::Ctx& c, std::string* selection, const std::vector<std::string>& options,
                    bool* changed) {
  const ui::Theme& t = c.Theme();
  // A theme spacing of 0 or less falls back to 4, so every size below scales from a positive unit.
  // For example, the minimum width becomes 35 × 4 = 140.
  const float s = t.Spacing > 0 ? t.Spacing : 4;
  // This is cleared on every call, so `*changed` reports only a pick made during this frame.
  if (changed != nullptr) *changed = false;
  ui::El control = c.Button(*selection, [&] {
    c.Text(*selection).SingleLine().Ellipsis().Shrink();
    ui::Color muted = t.MutedText;
    c.Canvas([muted](ui::Painter& p, ui::RectF r) {
       ui::Path chevron;
       chevron.MoveTo({r.X + r.W * 0.1f, r.Y + r.H * 0.3f})
           .LineTo({r.X + r.W * 0.5f, r.Y + r.H * 0.7f})
           .LineTo({r.X + r.W * 0.9f, r.Y + r.H * 0.3f});
       p.StrokePath(chevron, muted, 1.5f);
     })
        .Size(2.5f * s, 2.5f * s)
        .NoShrink();
  });
  // The open flag is kept as local state of the control under the key "open", so it lasts from
  // frame to frame. A click on the control flips it.
  bool& open = c.Local<bool>(control, "open");
  control.Padding(1.5f * s, 3.5f * s)
      .Gap(1.5f * s)
      .Radius(t.Radius)
      .Background(control.Pressed()   ? t.SurfacePressed
                  : control.Hovered() ? t.SurfaceHover
                                      : t.Surface)
      .Border(t.Border, 1)
      .Color(t.Text)
      .Justify(ui::Justify::SpaceBetween)
      .Align(ui::Align::Center)
      .MinWidth(35 * s);
  if (control.Clicked()) open = !open;
  c.Popover(&open, control, [&] {
     c.Column([&] {
        c.Scroll(nullptr, [&] {
           c.Column([&] {
              for (size_t i = 0; i < options.size(); ++i) {
                const std::string& o = options[i];
                c.Key(i);
                ui::El item = c.Button(o, [&] { c.Text(o).SingleLine(); });
                item.Plain().Padding(1.5f * s, 2.5f * s).Radius(t.Radius).FillWidth();
                // A hovered row gets the accent colours in preference to the background that marks
                // the current selection.
                if (item.Hovered()) {
                  item.Background(t.Accent).Color(t.AccentText);
                } else if (o == *selection) {
                  item.Background(t.Surface);
                }
                // A pick stores the option's text and closes the pop-up. It also sets the flag
                // when one was passed.
                if (item.Clicked()) {
                  *selection = o;
                  open = false;
                  if (changed != nullptr) *changed = true;
                }
              }
            }).FillWidth();
         }).MaxHeight(60 * s);
      })
         .Padding(s)
         .Radius(t.Radius + 2)
         .Background(t.Background)
         .Border(t.Border, 1)
         .Shadow(ui::Shadow{0, 6, 20, 0, ui::Color{0, 0, 0, 46}});
   }).Padding(s, 0, 0, 0);
  return control;
}

}  // namespace qv::desktop
