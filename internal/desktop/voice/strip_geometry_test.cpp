/*
 * Table-driven checks of the voice strip's geometry helpers: where the strip window sits in a work
 * area, how the voice panel joins it, which display's work area is chosen, how wide a row or
 * dictation plate is measured, and how a resized strip is re-anchored. Widths come from injected
 * measure functions, so each expected number can be traced by hand from byte counts and the fixed
 * paddings the assertions spell out.
 */
#include "internal/desktop/voice/strip_geometry.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "internal/desktop/app/english_app_test.h"
#include "internal/desktop/voice/voice_visual.h"

namespace qv::desktop {
namespace {

using ui::Rect;

// Words measure 6 points a byte, except the ones listed as unknown.
measureFunc Measure(std::set<std::string> unknown = {}) {
  // Every measured word has to be asked for at stripFontSize; the expectation fails the test if a
  // caller passes any other size.
  return [unknown](std::string_view w, float size) -> std::optional<float> {
    EXPECT_EQ(size, stripFontSize);
    // A word in the unknown set reports no width, which lets a test drive the unmeasurable path of
    // the code under test.
    if (unknown.count(std::string(w)) > 0) return std::nullopt;
    return 6.0f * static_cast<float>(w.size());
  };
}
// Exact widths for words that need a fractional value; any word not in the map is unmeasurable.
measureFunc Table(std::map<std::string, float> widths) {
  return [widths](std::string_view w, float) -> std::optional<float> {
    auto it = widths.find(std::string(w));
    if (it == widths.end()) return std::nullopt;
    return it->second;
  };
}

// A 1280 by 776 work area starting 24 points down, so its bottom edge is at 800.
const Rect work{0, 24, 1280, 776};

TEST(StripGeometryTest, StripRect) {
  struct Case {
    const char* name;
    Rect field;
    bool hasField;
    Rect work;
    int width, height;
    Rect want;
  };
  // First case: the field's centre is 500, so x is 500 - 180 = 320, and y is 500 - 44 - 12 = 444,
  // 12 points above the field. The second case sits 12 below instead: 40 + 30 + 12 = 82. Without a
  // usable field the strip is centred, (1280 - 360) / 2 = 460, with its bottom 96 above the work
  // area's bottom: 800 - 96 - 44 = 660. The right-edge case would start at 1230 - 180 = 1050 and
  // is pulled back to 1280 - 360 = 920.
  Case cases[] = {
      {"above the field", {400, 500, 200, 30}, true, work, 360, 44, {320, 444, 360, 44}},
      {"a field near the top: below it",
       {400, 40, 200, 30},
       true,
       work,
       360,
       44,
       {320, 82, 360, 44}},
      {"a field without size is no field",
       {400, 500, 0, 30},
       true,
       work,
       360,
       44,
       {460, 660, 360, 44}},
      {"no field: near the bottom", {}, false, work, 360, 44, {460, 660, 360, 44}},
      {"a field at the right edge is kept inside",
       {1200, 500, 60, 20},
       true,
       work,
       360,
       44,
       {920, 444, 360, 44}},
      {"wider than the work area", {}, false, {100, 0, 300, 400}, 360, 44, {100, 260, 300, 44}},
      {"an empty work area", {}, false, {50, 60, 0, 0}, 360, 44, {50, 60, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(stripRect(c.field, c.hasField, c.work, c.width, c.height), c.want);
  }
  // The width is cut to the work area's 1280 and y is pulled up to 800 - 44 = 756 so the strip
  // stays inside.
  EXPECT_EQ(clampStripRect({-50, 900, 2000, 44}, work), (Rect{0, 756, 1280, 44}));
}

TEST(StripGeometryTest, PanelJoinedRect) {
  struct Case {
    const char* name;
    Rect strip, work;
    Rect want;
    bool below;
  };
  // The panel is 420 wide and right-aligned to the strip: 820 - 420 = 400. Growing upward it ends
  // at the strip's bottom, 704 - 524 = 180. Growing downward it starts at the strip's top. When
  // neither side fits 524, the larger room is used as the height: above 344 - 44 = 300, below 644
  // - 244 = 400; equal rooms go upward.
  Case cases[] = {
      {"room above", {460, 660, 360, 44}, work, {400, 180, 420, 524}, false},
      {"room below only", {460, 40, 360, 44}, work, {400, 40, 420, 524}, true},
      {"equal rooms, neither enough: upward",
       {0, 300, 360, 44},
       {0, 0, 800, 644},
       {0, 44, 420, 300},
       false},
      {"more room below", {0, 200, 360, 44}, {0, 0, 800, 644}, {0, 200, 420, 400}, true},
      {"no room anywhere keeps the strip's height",
       {0, 0, 360, 44},
       {0, 0, 800, 44},
       {0, 0, 420, 44},
       false},
      {"right-aligned, kept inside", {10, 660, 200, 44}, work, {0, 180, 420, 524}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The second result tells whether the panel opens below the strip.
    auto [r, below] = panelJoinedRect(c.strip, c.work, panelW, panelJoinedH);
    EXPECT_EQ(r, c.want);
    EXPECT_EQ(below, c.below);
  }
}

TEST(StripGeometryTest, WorkAreaChoice) {
  std::vector<Rect> two = {{0, 0, 1000, 800}, {1000, 0, 1000, 800}};
  std::vector<Rect> apart = {{0, 0, 100, 100}, {300, 0, 100, 100}};
  struct Case {
    const char* name;
    Rect field;
    bool hasField;
    ui::Point pointer;
    std::vector<Rect> areas;
    Rect want;
  };
  // In the first case the field overlaps the second display by 200 points and the first by only
  // 100. A pointer at x = 1000 belongs to the second area because the first area's right edge is
  // excluded. In the apart case the point is 100 from each area, so the first listed wins. With no
  // areas the result is an empty Rect.
  Case cases[] = {
      {"the larger overlap wins over the pointer",
       {900, 100, 300, 20},
       true,
       {100, 100},
       two,
       two[1]},
      {"a field off every display: the pointer's", {5000, 0, 10, 10}, true, {1500, 5}, two, two[1]},
      {"under the pointer, right edge outside", {}, false, {1000, 10}, two, two[1]},
      {"nearest when outside all", {}, false, {-50, 900}, two, two[0]},
      {"equal distance: the first", {}, false, {200, 50}, apart, apart[0]},
      {"no displays", {}, false, {0, 0}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(stripWorkArea(c.field, c.hasField, c.pointer, c.areas), c.want);
  }
  EXPECT_EQ(squaredDistance({0, 0, 10, 10}, {5, 5}), 0);
  // The point is 3 right of and 4 below the rect's far corner, so the squared distance is 9 + 16.
  EXPECT_EQ(squaredDistance({0, 0, 10, 10}, {13, 14}), 9 + 16);
}

TEST(StripGeometryTest, RowWidths) {
  stripPlan notice;
  notice.Visible = true;
  notice.Text = "Waiting";  // 42 points
  // "Waiting" is 7 bytes, 42 points, plus 18 of padding; the second value says the row could be
  // measured.
  EXPECT_EQ(stripRowW(notice, 0, Measure()), std::make_pair(60, true)) << "text + 18";
  stripPlan half = notice;
  half.Text = "Wait.";  // 30 points; half points round up
  // 30.2 + 18 = 48.2 is rounded up to 49.
  EXPECT_EQ(stripRowW(half, 0, Table({{"Wait.", 30.2f}})), std::make_pair(49, true));
  notice.CanExpand = true;
  // The expand control adds a 28-point button and one 9-point gap.
  EXPECT_EQ(stripRowW(notice, 0, Measure()).first, 18 + 42 + 28 + 9);
  // One unmeasurable word makes the whole row unmeasurable, width 0.
  EXPECT_EQ(stripRowW(notice, 0, Measure({"Waiting"})), std::make_pair(0, false));
  EXPECT_EQ(stripRowW(stripPlan{}, 0, Measure()), std::make_pair(0, false));

  stripPlan talk;
  talk.Visible = true;
  talk.Mode = core::VoiceMode::VoiceConversation;
  talk.Label = "Talk";
  talk.Text = "Talk";
  talk.CanTalk = talk.CanToggleConversation = talk.CanEndConversation = talk.CanExpand = true;
  // items: 8 + 24 + 12 ("·" is two bytes) + 24 = 68 and the wave 72; four controls.
  EXPECT_EQ(stripRowW(talk, 72, Measure()).first, 4 * 28 + (2 + 4 - 1) * 9 + 18 + 68 + 72);

  stripPlan line;
  line.Visible = true;
  line.Mode = core::VoiceMode::VoiceDictation;
  line.Text = "Inserted";
  line.TargetLanguage = "en";
  // "Inserted" is 48 points; 54 is kept for the language chip beside it.
  EXPECT_EQ(stripRowW(line, 0, Measure()).first, 9 + 18 + 48 + 54) << "the language chip slot";
}

TEST(StripGeometryTest, DictationWidths) {
  // Translating is the widest state word: 11 bytes, 66 points.
  EXPECT_EQ(dictationStateWordW(M(), Measure()), 66);
  EXPECT_EQ(dictationStateWordW(M(), Measure({"Thinking"})), 0);
  // 0 means no state word could be measured, and the plate falls back to 340 whatever the meter
  // width.
  EXPECT_EQ(dictationContentW(0, 56), 340) << "unmeasured: the fallback plate";
  EXPECT_EQ(dictationContentW(66, 0), 9 + 66 + 54 + 94);
  EXPECT_EQ(dictationContentW(66, 56), 9 + 66 + 54 + 6 + 56 + 94);
  // The content with its meter is 9 + 66 + 54 + 6 + 56 + 94 = 285, which fits 340. At 250 the
  // meter and its 6-point gap are dropped, giving 223. At 200 even that is cut to the cap.
  EXPECT_EQ(dictationPlateW(66, 340), 285) << "the meter fits";
  EXPECT_EQ(dictationPlateW(66, 250), 223) << "no room for the meter";
  EXPECT_EQ(dictationPlateW(66, 200), 200) << "capped";
  EXPECT_EQ(dictationPlateW(0, 420), 340);

  stripPlan line;
  line.Visible = true;
  line.Mode = core::VoiceMode::VoiceDictation;
  line.Text = std::string(60, 'x');  // 360 points
  // 360 points of text plus 18 is 378, kept under the 420 limit. With no state word the full 420
  // is used and the flag is false.
  EXPECT_EQ(dictationFeedbackW(line, 420, 0, Measure()), std::make_pair(420.0f, false));
  EXPECT_EQ(dictationFeedbackW(line, 420, 66, Measure()), std::make_pair(378.0f, true));
  EXPECT_EQ(dictationFeedbackW(line, 300, 66, Measure()), std::make_pair(300.0f, true));
  line.Text = "ok";
  // "ok" is 12 points, but the plate stays at the 285 a running plate with a 66-point word would
  // take.
  EXPECT_EQ(dictationFeedbackW(line, 420, 66, Measure()), std::make_pair(285.0f, true))
      << "never narrower than the running plate";
  EXPECT_EQ(dictationFeedbackW(line, 420, 66, Measure({"ok"})), std::make_pair(420.0f, true));

  stripPlan running;
  running.Visible = true;
  running.Mode = core::VoiceMode::VoiceDictation;
  running.Label = "Dictation";
  running.Text = "Recording";  // 54 points: the slot fits a 340 plate
  // The tag's right edge is the plate's centre plus half the content, rounded up: 191 / 2 gives
  // 95, plus 1. At 200 the meter is left out, and 129 rounds up to 65.
  EXPECT_EQ(dictationTagRight(running, 340, 66, Measure()), 170 + (9 + 66 + 54 + 6 + 56) / 2 + 1);
  EXPECT_EQ(dictationTagRight(running, 200, 66, Measure()), 100 + (9 + 66 + 54 + 1) / 2);
}

TEST(StripGeometryTest, SettleKeepsCentreOrRightEdge) {
  stripPlan notice;
  notice.Visible = true;
  notice.Text = "x";
  stripPlan withButton = notice;
  withButton.CanExpand = true;
  stripPlan running;
  running.Visible = true;
  running.Mode = core::VoiceMode::VoiceDictation;
  running.Label = "Dictation";
  running.CanFinish = true;
  Rect r{400, 600, 360, 44};
  // The strip's centre is 580. A plain notice and a running dictation with a false last argument
  // keep that centre (x = 480). A true argument, or a plan offering the expand control, keeps the
  // right edge at 760 instead. The last case keeps the right edge at the work area's 1280.
  EXPECT_EQ(settleStripFit(r, work, 200, notice, false), (Rect{480, 600, 200, 44}));
  EXPECT_EQ(settleStripFit(r, work, 200, running, false), (Rect{480, 600, 200, 44}));
  EXPECT_EQ(settleStripFit(r, work, 200, running, true), (Rect{560, 600, 200, 44}));
  EXPECT_EQ(settleStripFit(r, work, 200, withButton, false), (Rect{560, 600, 200, 44}));
  EXPECT_EQ(settleStripFit({1200, 600, 80, 44}, work, 200, withButton, false),
            (Rect{1080, 600, 200, 44}));
}

}  // namespace
}  // namespace qv::desktop
