/*
 * Drives the settings building blocks through a recording stage. It builds a group from mixed rows
 * and counts the dividers, and checks that hints and errors reach both the painted notes and the
 * control's accessible description and error. It also checks the switch's size, knob travel and
 * track colour against the spacing unit and the animation clock. Each test builds its UI in a
 * Recorder callback and calls Frame to lay out and paint before reading nodes, paint operations or
 * found elements; a click or a clock advance shows only after the next Frame.
 */
#include "internal/desktop/settings/settings_rows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "internal/desktop/ui/recorder.h"
#include "internal/desktop/ui/stage.h"

namespace qv::desktop {
namespace {

using namespace std::chrono_literals;

// Counts the nodes of one kind in the current stage's tree; stage() is reached through a non-const
// reference, but the loop only reads the nodes.
int countKind(const ui::Recorder& r, ui::NodeKind k) {
  int n = 0;
  for (const ui::Node& node : const_cast<ui::Recorder&>(r).stage().Current().nodes) {
    if (node.kind == k) n++;
  }
  return n;
}

// The knob's rectangle among the painted fills: the only 16-point circle.
std::vector<ui::PaintOp> knobFills(ui::Recorder& r, float side) {
  std::vector<ui::PaintOp> out;
  // A square fill of the given side: with the default unit the track is 36 by 20, so a 16 by 16
  // fill is taken as the knob.
  for (const ui::PaintOp& op : r.Paint()) {
    if (op.kind == "fill" && op.bounds.W == side && op.bounds.H == side) out.push_back(op);
  }
  return out;
}

TEST(SettingsRows, DividersStandBetweenRowsAndNotesAddNone) {
  instrumentPalette p = palette(true, "blue");
  struct Case {
    const char* name;
    int rows;
    bool withNotes;
  };
  for (const Case& k : {Case{"one row", 1, false}, Case{"two rows", 2, false},
                        Case{"four rows with notes", 4, true}}) {
    SCOPED_TRACE(k.name);
    bool on = false;
    std::string name;
    // Starts at -1 so that a fill callback that never ran fails the comparison instead of matching
    // zero.
    int counted = -1;
    ui::Recorder r([&](ui::Ctx& c) {
      settingsGroup(
          c, "Legend",
          [&](settingsCard& card) {
            for (int i = 0; i < k.rows; i++) {
              switch (i % 4) {
                case 0:
                  card.inline_("Switch row", "", "", [&] { return settingsSwitch(c, &on, p); });
                  break;
                case 1:
                  card.stacked("Name", "", "", [&] { return c.TextField(&name); });
                  break;
                case 2:
                  card.status("A status line", {}, p.text);
                  break;
                default:
                  card.raw([&] { c.Text("Free content"); });
              }
              // Notes go after every row when asked for, and must add no divider because notes are
              // not rows.
              if (k.withNotes) card.notes("a hint", "an error");
            }
            counted = card.rows;
          },
          p);
    });
    r.Frame();
    EXPECT_EQ(counted, k.rows);
    // One row gives no divider and four rows give three, with or without notes.
    EXPECT_EQ(countKind(r, ui::NodeKind::Divider), k.rows - 1);
    bool group = false;
    // Several found elements can carry the legend text; at least one of them must have the group
    // role.
    for (const ui::Recorder::Found& e : r.FindAll("Legend")) group |= e.role == ui::Role::Group;
    EXPECT_TRUE(group) << "the group is labelled with its legend";
  }
}

// Both the inline and the stacked row must hand the hint and the error to their control's
// accessibility and paint each as a note; empty strings must produce neither.
TEST(SettingsRows, HintsAndErrorsBecomeNotesAndDescriptions) {
  instrumentPalette p = palette(false, "teal");
  struct Case {
    const char* name;
    std::string hint, err;
  };
  for (const Case& k : {Case{"neither", "", ""}, Case{"hint only", "Starts with the session", ""},
                        Case{"both", "Starts with the session", "Could not register"}}) {
    SCOPED_TRACE(k.name);
    bool on = true;
    std::string text;
    ui::Recorder r([&](ui::Ctx& c) {
      settingsGroup(
          c, "General",
          [&](settingsCard& card) {
            card.inline_("Launch at login", k.hint, k.err,
                         [&] { return settingsSwitch(c, &on, p); });
            card.stacked("Proxy", k.hint, k.err, [&] { return c.TextField(&text); });
          },
          p);
    });
    r.Frame();
    for (const char* control : {"Launch at login", "Proxy"}) {
      SCOPED_TRACE(control);
      ui::Recorder::Found f;
      for (const ui::Recorder::Found& e : r.FindAll(control)) {
        // The label is found both as a text node and on the control; the last match that is not
        // text is taken as the control.
        if (e.role != ui::Role::Text) f = e;
      }
      ASSERT_TRUE(f) << "the control carries the label";
      EXPECT_EQ(f.description, k.hint);
      EXPECT_EQ(f.error, k.err);
    }
    std::vector<std::string> texts = r.Texts();
    auto count = [&](const std::string& s) {
      // Empty strings are not counted, since any blank text would match; each non-empty note is
      // painted once per row, so twice here.
      return s.empty() ? 0 : static_cast<int>(std::count(texts.begin(), texts.end(), s));
    };
    EXPECT_EQ(count(k.hint), k.hint.empty() ? 0 : 2);
    EXPECT_EQ(count(k.err), k.err.empty() ? 0 : 2);
  }
}

// The switch is 9u by 5u: u = 4 gives 36 by 20 and u = 6 gives 54 by 30, while a spacing of 0 or
// -2 falls back to the unit of 4.
TEST(SettingsRows, SwitchSizeFollowsTheSpacingUnit) {
  instrumentPalette p = palette(true, "blue");
  struct Case {
    float spacing;
    float w, h;
  };
  for (const Case& k : {Case{4, 36, 20}, Case{0, 36, 20}, Case{-2, 36, 20}, Case{6, 54, 30}}) {
    SCOPED_TRACE(k.spacing);
    bool on = false;
    ui::Recorder r([&](ui::Ctx& c) {
      ui::Theme t = instrumentTheme(true, p);
      t.Spacing = k.spacing;
      c.SetTheme(t);
      c.Row([&] { settingsSwitch(c, &on, p).Label("Switch"); });
    });
    r.Frame();
    ui::Recorder::Found f = r.Find("Switch");
    ASSERT_TRUE(f);
    EXPECT_EQ(f.bounds.W, k.w);
    EXPECT_EQ(f.bounds.H, k.h);
  }
}

// Left to right, the knob starts 2 points in (u/2) and ends at 18 (36 - 16 - 2). After 70 of the
// 140 ms it sits at 10 in either direction, and the track is the half mix of the off colour and
// the accent.
TEST(SettingsRows, SwitchKnobTravelsOver140Milliseconds) {
  instrumentPalette p = palette(true, "violet");
  for (bool rtl : {false, true}) {
    SCOPED_TRACE(rtl ? "right to left" : "left to right");
    bool on = false;
    ui::Recorder r([&](ui::Ctx& c) {
      c.Row([&] { settingsSwitch(c, &on, p, rtl).Label("Switch"); }).Padding(10);
    });
    r.Frame();
    // Knob positions are measured from the switch's left edge, so the row padding of 10 drops out.
    float left = r.Find("Switch").bounds.X;
    auto knobX = [&] {
      std::vector<ui::PaintOp> k = knobFills(r, 16);
      EXPECT_FALSE(k.empty());
      // Takes the last 16-point fill; with none found it returns -1, which no expected position
      // equals.
      return k.empty() ? -1 : k.back().bounds.X - left;
    };
    auto trackColor = [&] {
      for (const ui::PaintOp& op : r.Paint()) {
        if (op.kind == "fill" && op.bounds.W == 36) return op.color;
      }
      return Color{};
    };
    EXPECT_EQ(knobX(), rtl ? 18 : 2);
    EXPECT_EQ(trackColor(), p.switchOff);
    ASSERT_TRUE(r.Click("Switch"));
    r.Frame();
    EXPECT_TRUE(on);
    // The value flips on the click, but the knob only starts moving once the clock advances.
    EXPECT_EQ(knobX(), rtl ? 18 : 2) << "the first frame after the click has not moved yet";
    r.Advance(70ms);
    r.Frame();
    EXPECT_NEAR(knobX(), 10, 0.01);
    EXPECT_EQ(trackColor(), p.switchOff.Mix(p.accent, 0.5f));
    r.Advance(70ms);
    r.Frame();
    EXPECT_EQ(knobX(), rtl ? 2 : 18);
    EXPECT_EQ(trackColor(), p.accent);
    // With the knob at its end, no further frame is requested, so an idle switch does not keep
    // repainting.
    EXPECT_FALSE(r.FrameRequested());
  }
}

// Track at (100, 50), 36 by 20, with u = 4: the knob is 16 square and inset by 2, so Y is 52. t =
// 0 gives X 102, t = 1 gives 118, and t = 0.25 moves a quarter of the 16-point travel to 106.
// Right to left swaps the two ends.
TEST(SettingsRows, KnobPlacementTable) {
  struct Case {
    float t, u;
    bool rtl;
    ui::RectF want;
  };
  const ui::RectF track{100, 50, 36, 20};
  for (const Case& k : {Case{0, 4, false, {102, 52, 16, 16}}, Case{1, 4, false, {118, 52, 16, 16}},
                        Case{0.25f, 4, false, {106, 52, 16, 16}},
                        Case{0, 4, true, {118, 52, 16, 16}}, Case{1, 4, true, {102, 52, 16, 16}}}) {
    ui::RectF got = switchKnob(track, k.t, k.u, k.rtl);
    EXPECT_EQ(got.X, k.want.X) << k.t << " " << k.rtl;
    EXPECT_EQ(got.Y, k.want.Y);
    EXPECT_EQ(got.W, k.want.W);
    EXPECT_EQ(got.H, k.want.H);
  }
}

}  // namespace
}  // namespace qv::desktop
