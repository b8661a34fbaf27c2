/*
 * Tests AuditContrast end to end: each case builds a view, records one 300 × 200 frame through a
 * Recorder, and compares the fault lines the audit returns. The cases cover theme colours,
 * translucent fills and text, nothing opaque below, the small-text threshold and gradients.
 */
#include "internal/desktop/ui/layout_audit.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "internal/desktop/ui/recorder.h"
#include "internal/desktop/ui/theme.h"

namespace qv::desktop::ui {
namespace {

// Faults come back as their Text() lines, so the expectations read exactly as the audit prints
// them.
std::vector<std::string> contrastFaults(const std::function<void(Ctx&)>& view) {
  Recorder r(view, 300, 200);
  r.Frame();
  std::vector<std::string> out;
  for (const LayoutFault& f : AuditContrast(r.Paint())) out.push_back(f.Text());
  return out;
}

TEST(AuditContrastTest, FindsTextThatHardlyStandsOut) {
  const Color white = Color::RGB(0xFF, 0xFF, 0xFF);
  const Color card = Color::RGB(0xFA, 0xFA, 0xFA);
  struct Case {
    const char* name;
    std::function<void(Ctx&)> view;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"a label in the dark theme's text colour on a light card",
       [&](Ctx& c) {
         // The card is opaque, so the card, not the white root, is what the text is judged
         // against.
         c.SetTheme(DefaultTheme(true));
         c.Root().Background(white);
         c.Column([&] { c.Text("Language"); }).Background(card).Padding(8).FillWidth();
       },
       {"faint: Text \"Language\" #F5F5F7 on #FAFAFA (1.0:1)"}},
      {"the same label in the light theme's colour",
       [&](Ctx& c) {
         c.SetTheme(DefaultTheme(false));
         c.Root().Background(white);
         c.Column([&] { c.Text("Language"); }).Background(card).Padding(8).FillWidth();
       },
       {}},
      {"a translucent fill blended over the window",
       [&](Ctx& c) {
         // Half-white over the black root blends to #808080 before the text is measured against
         // it.
         c.Root().Background(Color::RGB(0, 0, 0));
         c.Column([&] { c.Text("Hint").Color(Color::RGB(0x60, 0x60, 0x60)); })
             .Background(Color{0xFF, 0xFF, 0xFF, 0x80})
             .FillWidth()
             .Padding(8);
       },
       {"faint: Text \"Hint\" #606060 on #808080 (1.6:1)"}},
      {"a translucent text blended over its card",
       [&](Ctx& c) {
         c.Root().Background(white);
         // Black at alpha 0x20 over white blends to #DFDFDF, showing that the ink is judged after
         // its own blending.
         c.Text("Muted").Color(Color{0, 0, 0, 0x20});
       },
       {"faint: Text \"Muted\" #DFDFDF on #FFFFFF (1.3:1)"}},
      {"nothing opaque under the text is not judged",
       [&](Ctx& c) {
         // A translucent root leaves nothing known under the text, so white text here is skipped
         // even though it would barely show.
         c.Root().Background(Color{0xFF, 0xFF, 0xFF, 0x40});
         c.Text("Glass").Color(Color::RGB(0xFF, 0xFF, 0xFF));
       },
       {}},
      {"a small text needs 4.5:1",
       [&](Ctx& c) {
         c.Root().Background(white);
         // 12 points is below smallText (14), so the 4.5 limit applies and 3.9 fails. The next
         // case, at 14 points, needs only 3.
         c.Text("Failed").FontSize(12).Color(Color::RGB(0x80, 0x80, 0x80));
       },
       {"faint: Text \"Failed\" #808080 on #FFFFFF (3.9:1)"}},
      {"from 14 points on, 3:1 is enough",
       [&](Ctx& c) {
         c.Root().Background(white);
         c.Text("Failed").FontSize(14).Color(Color::RGB(0x80, 0x80, 0x80));
       },
       {}},
      {"a gradient under the text is not judged",
       [&](Ctx& c) {
         c.Root().Background(white);
         // White on a white-to-card gradient would be faint, but a gradient makes the background
         // unknown, so nothing is reported.
         c.Column([&] { c.Text("Banner").Color(white); })
             .Background(Brush::Linear({0, 0}, {0, 40}, {{0, white}, {1, card}}))
             .Padding(8);
       },
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(contrastFaults(c.view), c.want);
  }
}

}  // namespace
}  // namespace qv::desktop::ui
