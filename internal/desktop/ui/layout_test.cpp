/*
 * Tests flex layout, text wrapping, ellipsis, scroll areas, virtual lists and popover placement by
 * recording frames and reading the resulting node rectangles. The Layout helper runs a view once
 * through a Recorder, remembers element IDs under names given to keep, and looks their rectangles
 * up in the stage's current frame. Same compares rectangles to a hundredth of a point. The
 * expected numbers follow the fixed test metrics the tests' own figures use: at size s a narrow
 * character is 0.55 s wide and a CJK character s wide.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "internal/desktop/ui/recorder.h"
#include "internal/desktop/ui/stage.h"

namespace qv::desktop::ui {
namespace {

// Builds one frame of `view` in a window of w × h and answers the rectangles of the elements
// the view named with `keep`.
// Rectangles equal to a hundredth of a point (sums of float widths round differently).
::testing::AssertionResult Same(RectF got, RectF want) {
  // The tolerance is absolute, 0.01 on each of X, Y, W and H, so 10.005 matches 10.
  auto close = [](float a, float b) { return std::abs(a - b) < 0.01f; };
  if (close(got.X, want.X) && close(got.Y, want.Y) && close(got.W, want.W) &&
      close(got.H, want.H)) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure()
         << "got {" << got.X << ", " << got.Y << ", " << got.W << ", " << got.H << "}, want {"
         << want.X << ", " << want.Y << ", " << want.W << ", " << want.H << "}";
}

class Layout {
 public:
  using View = std::function<void(Ctx&, Layout&)>;
  // The recorder's view calls back into this Layout so that keep can record IDs while the frame is
  // being built. The constructor renders that single frame immediately.
  Layout(float w, float h, View v) : rec_([this, v](Ctx& c) { v(c, *this); }, w, h) {
    rec_.Frame();
  }
  El keep(const std::string& name, El e) {
    // Returns the element so keep can wrap a builder chain. A repeated name keeps the last ID.
    ids_[name] = e.ID();
    return e;
  }
  RectF operator[](const std::string& name) {
    // at throws for a name never kept. A kept ID missing from the current frame yields the -1
    // rectangle, so the comparison fails instead of crashing.
    const Node* n = rec_.stage().Current().Find(ids_.at(name));
    return n == nullptr ? RectF{-1, -1, -1, -1} : n->rect;
  }
  Recorder& rec() { return rec_; }

 private:
  Recorder rec_;
  std::map<std::string, uint64_t> ids_;
};

TEST(Layout, FlexRowsShareSpaceByGrowAndShrink) {
  struct Case {
    const char* name;
    float width;
    std::function<void(Ctx&, Layout&)> children;
    std::map<std::string, RectF> want;
  };
  std::vector<Case> cases = {
      {"fixed children with gap and padding",
       300,
       [](Ctx& c, Layout& l) {
         // b starts after a's 50 width plus the gap: 10 + 50 + 8 = 68.
         l.keep("a", c.Canvas({}).Size(50, 10));
         l.keep("b", c.Canvas({}).Size(30, 20));
       },
       {{"a", {10, 5, 50, 10}}, {"b", {68, 5, 30, 20}}}},
      {"grow takes the free space in proportion",
       300,
       [](Ctx& c, Layout& l) {
         l.keep("a", c.Canvas({}).Width(20).Height(10).Grow(1));
         l.keep("b", c.Canvas({}).Width(20).Height(10).Grow(3));
       },
       // inner 280, gap 8: free 280 - 48 = 232; a gets 58, b 174
       {{"a", {10, 5, 78, 10}}, {"b", {96, 5, 194, 10}}}},
      {"shrink gives back missing space down to zero",
       100,
       [](Ctx& c, Layout& l) {
         l.keep("a", c.Canvas({}).Width(60).Height(10).Shrink());
         l.keep("b", c.Canvas({}).Width(60).Height(10).NoShrink());
       },
       // inner 80: 60 + 8 + 60 = 128, 48 too wide; only a shrinks
       {{"a", {10, 5, 12, 10}}, {"b", {30, 5, 60, 10}}}},
      {"a shrinking child never goes below zero",
       60,
       [](Ctx& c, Layout& l) {
         // Inner width 40, while 30 + 8 + 60 = 98 is 58 too wide. a can give up only its 30, so it
         // ends at 0 width and b runs past the row from X 18.
         l.keep("a", c.Canvas({}).Width(30).Height(10).Shrink());
         l.keep("b", c.Canvas({}).Width(60).Height(10));
       },
       {{"a", {10, 5, 0, 10}}, {"b", {18, 5, 60, 10}}}},
      {"fill width in a row grows from zero",
       200,
       [](Ctx& c, Layout& l) {
         // Inner width 180, so b gets 180 - 40 - 8 = 132 and starts at 10 + 40 + 8 = 58.
         l.keep("a", c.Canvas({}).Width(40).Height(10));
         l.keep("b", c.Canvas({}).Height(10).FillWidth());
       },
       {{"a", {10, 5, 40, 10}}, {"b", {58, 5, 132, 10}}}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Layout l(tc.width, 100, [&](Ctx& c, Layout& lay) {
      // The row shared by every case: padding 5 vertical and 10 horizontal, gap 8, and the full
      // window width.
      c.Row([&] { tc.children(c, lay); }).Padding(5, 10).Gap(8).FillWidth();
    });
    for (const auto& [name, want] : tc.want) {
      SCOPED_TRACE(name);
      EXPECT_TRUE(Same(l[name], want));
    }
  }
}

TEST(Layout, JustifyAndAlignPlaceChildren) {
  struct Case {
    const char* name;
    Justify justify;
    Align align;
    RectF a, b;
  };
  // The row fills 200 × 100; a is 20 × 10 and b is 30 × 20. When centred, the 150 of free width
  // splits 75 on each side and each child is centred on the height, so a sits at (100 - 10) / 2 =
  // 45. With SpaceBetween, b lands at 200 - 30 = 170, and Stretch raises both children to the full
  // 100.
  std::vector<Case> cases = {
      {"start", Justify::Start, Align::Start, {0, 0, 20, 10}, {20, 0, 30, 20}},
      {"centre both ways", Justify::Center, Align::Center, {75, 45, 20, 10}, {95, 40, 30, 20}},
      {"end", Justify::End, Align::End, {150, 90, 20, 10}, {170, 80, 30, 20}},
      {"space between, stretched",
       Justify::SpaceBetween,
       Align::Stretch,
       {0, 0, 20, 100},
       {170, 0, 30, 100}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Layout l(200, 100, [&](Ctx& c, Layout& lay) {
      c.Row([&] {
         lay.keep("a", c.Canvas({}).Width(20).MinHeight(10));
         lay.keep("b", c.Canvas({}).Width(30).MinHeight(20));
       })
          .Justify(tc.justify)
          .Align(tc.align)
          .FillWidth()
          .FillHeight();
    });
    EXPECT_TRUE(Same(l["a"], tc.a));
    EXPECT_TRUE(Same(l["b"], tc.b));
  }
}

TEST(Layout, ColumnsStretchGrowAndHonourLimits) {
  Layout l(400, 300, [](Ctx& c, Layout& lay) {
    // The root's padding of 10 starts the content at 10,10 in a 380 × 280 inner box, with 6
    // between children.
    c.Root().Padding(10).Gap(6);
    lay.keep("title", c.Text("Title").FontSize(20));
    lay.keep("full", c.Canvas({}).Height(30).FillWidth());
    lay.keep("narrow", c.Canvas({}).Height(30).FillWidth().MaxWidth(100));
    lay.keep("fraction", c.Canvas({}).Height(10).WidthFraction(0.5f));
    lay.keep("tall", c.Canvas({}).Width(10).MinHeight(50).Height(20));
    lay.keep("rest", c.Canvas({}).Width(10).Grow());
    lay.keep("abs", c.Canvas({}).Size(15, 15).Absolute(300, 5));
  });
  // Title: 5 characters × 0.55 × 20 = 55 wide, 24 high.
  EXPECT_TRUE(Same(l["title"], (RectF{10, 10, 55, 24})));
  // Each next Y adds the previous height plus 6: 10 + 24 + 6 = 40, 40 + 30 + 6 = 76, and so on.
  EXPECT_TRUE(Same(l["full"], (RectF{10, 40, 380, 30})));
  // MaxWidth caps the fill at 100.
  EXPECT_TRUE(Same(l["narrow"], (RectF{10, 76, 100, 30})));
  // WidthFraction takes half of the 380 inner width, which is 190.
  EXPECT_TRUE(Same(l["fraction"], (RectF{10, 112, 190, 10})));
  // MinHeight 50 wins over the set height of 20.
  EXPECT_TRUE(Same(l["tall"], (RectF{10, 128, 10, 50})));
  // The rest of the 280-point inner height after 5 gaps.
  EXPECT_TRUE(Same(l["rest"], (RectF{10, 184, 10, 106})));
  // Absolute placement ignores the padding and the flow. It takes no space or gap in the column,
  // which is why rest ends exactly at 290.
  EXPECT_TRUE(Same(l["abs"], (RectF{300, 5, 15, 15})));
}

TEST(Layout, TextWrapsCutsAndKeepsLines) {
  std::string words = "one two three four five six seven";
  Layout l(200, 400, [&](Ctx& c, Layout& lay) {
    lay.keep("wrap", c.Text(words).FontSize(10).LineHeight(1.5f));
    lay.keep("cut", c.Row([&] {
                       lay.keep("cutText", c.Text(words).FontSize(10).Ellipsis().Shrink());
                     }).Width(100));
    lay.keep("cjk", c.Text("你好世界你好世界你好世界").FontSize(10));
    lay.keep("bubble", c.Row([&] {
                          lay.keep("bubbleText", c.Text(words).FontSize(10));
                        }).MaxWidthFraction(0.5f));
  });
  // 33 characters × 5.5 = 181.5 wide fits in 200: one line of 15 points.
  EXPECT_TRUE(Same(l["wrap"], (RectF{0, 0, 181.5f, 15})));
  // The row is 100 wide, and the shrinking ellipsis text is held to that width instead of its
  // natural 181.5.
  EXPECT_EQ(l["cutText"].W, 100);
  // 12 wide characters of 10 points in 200: 20 per line... all 12 fit (120).
  EXPECT_EQ(l["cjk"].H, 12);
  // Half of 200 = 100: the words wrap onto several lines.
  EXPECT_LE(l["bubble"].W, 100);
  // More than 12, one line at size 10 in these tests, means the text wrapped inside the half-width
  // row.
  EXPECT_GT(l["bubbleText"].H, 12);
}

TEST(Layout, EllipsisCutsTheDrawnText) {
  uint64_t id = 0;
  Recorder r(
      [&](Ctx& c) {
        c.Row([&] {
           id = c.Text("abcdefghijklmnopqrstuvwxyz").FontSize(10).Ellipsis().Shrink().ID();
         }).Width(60);
      },
      200, 100);
  r.Frame();
  const Node* n = r.stage().Current().Find(id);
  ASSERT_NE(n, nullptr);
  // 60 points hold 10 characters of 5.5 with the ellipsis: "abcdefghi…" (9 + 1).
  EXPECT_EQ(n->shown, "abcdefghi\xE2\x80\xA6");
}

TEST(Layout, WrapTextBreaksAtSpacesAndInsideLongWords) {
  // These metrics at size 10 give 5.5 per Latin character and 10 per CJK character. For example,
  // "hello big" is 49.5 and fits in 50, and three CJK characters need 30, more than 25.
  TextMetrics& m = FixedMetrics();
  Font f{10, false};
  struct Case {
    const char* name;
    std::string text;
    float width;
    std::vector<std::string> lines;
  };
  std::vector<Case> cases = {
      {"fits", "hello world", 100, {"hello world"}},
      {"breaks at the last space that fits", "hello big world", 50, {"hello big", "world"}},
      {"a long word is cut between characters", "abcdefghijkl", 30, {"abcde", "fghij", "kl"}},
      {"line breaks are kept", "a\n\nb", 100, {"a", "", "b"}},
      {"CJK breaks anywhere", "你好世界", 25, {"你好", "世界"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::vector<std::string> got;
    for (const TextLine& l : WrapText(m, tc.text, f, tc.width)) {
      // Lines are byte ranges into the text. Trailing spaces are trimmed so the expectations need
      // not include the space at each break.
      std::string s = tc.text.substr(l.start, l.end - l.start);
      while (!s.empty() && s.back() == ' ') s.pop_back();
      got.push_back(s);
    }
    EXPECT_EQ(got, tc.lines);
  }
}

TEST(Layout, ScrollAreaClampsAndScrollsToEnd) {
  ScrollState st;
  Recorder r(
      [&](Ctx& c) {
        c.Scroll(&st,
                 [&] {
                   for (int i = 0; i < 20; ++i) c.Canvas({}).Height(20).FillWidth();
                 })
            .Height(100)
            .FillWidth()
            .Label("list")
            .Role(Role::ScrollArea);
      },
      200, 300);
  r.Frame();
  // 20 rows of 20 make 400 of content in a 100-high view, so the furthest offset is 300.
  EXPECT_EQ(st.MaxY, 400 - 100);
  // ScrollBy clamps to MaxY and reports whether the offset moved.
  EXPECT_TRUE(r.ScrollBy("list", 1000));
  EXPECT_EQ(st.Y, 300);
  EXPECT_FALSE(r.ScrollBy("list", 10)) << "already at the end";
  st.Y = 0;
  st.ScrollToEnd();
  // The requested end is checked after a frame, which applies it.
  r.Frame();
  EXPECT_EQ(st.Y, 300);
  EXPECT_TRUE(st.AtEnd());
}

TEST(Layout, VirtualListBuildsOnlyVisibleRowsAndFollowsTheEnd) {
  ListState st;
  st.FollowEnd = true;
  int count = 500;
  std::vector<int> built;
  Recorder r(
      [&](Ctx& c) {
        c.List(
             &st, count, [](int i) { return static_cast<uint64_t>(1000 + i); },
             [&](int i) {
               built.push_back(i);
               c.Text("row " + std::to_string(i)).FontSize(10).LineHeight(2);  // 20 high
             })
            .FillWidth()
            .Height(200);
      },
      300, 400);
  // Three frames let the list settle at the end while following. built is cleared before each
  // frame, so it holds only the last frame's rows.
  for (int i = 0; i < 3; ++i) {
    built.clear();
    r.Frame();
  }
  EXPECT_EQ(st.Last, count - 1);
  // A 200-high view over 20-high rows shows 10 of them, so the first visible row is count - 10.
  EXPECT_EQ(st.First, count - 10);
  EXPECT_LE(built.size(), 16u) << "only the rows near the view are built";
  EXPECT_TRUE(r.Has("row 499"));
  EXPECT_FALSE(r.Has("row 0"));

  // A new row arrives while at the end: the list keeps following.
  ++count;
  r.Frame();
  // Two frames give the list time to pick up the new count and follow it to the end.
  r.Frame();
  EXPECT_EQ(st.Last, count - 1);

  // Scrolling to a row puts it at the top.
  st.ScrollToRow(100);
  r.Frame();
  r.Frame();
  EXPECT_EQ(st.First, 100);
  EXPECT_TRUE(r.Has("row 100"));
  EXPECT_FALSE(st.atEnd);
  // Away from the end, new rows do not move the view.
  ++count;
  r.Frame();
  EXPECT_EQ(st.First, 100);
}

TEST(Layout, PopoverSitsBelowItsAnchorOrAboveWithoutRoom) {
  bool open = true;
  float anchorY = 10;
  Recorder r(
      [&](Ctx& c) {
        // The anchor is placed absolutely so the test can move it between frames through anchorY.
        El a = c.Button("Anchor").Absolute(50, anchorY);
        c.Popover(&open, a, [&] { c.Canvas({}).Size(100, 60).Label("content").Role(Role::Image); });
      },
      400, 300);
  r.Frame();
  RectF anchor = r.Find("Anchor").bounds;
  RectF content = r.Find("content").bounds;
  EXPECT_GT(content.Y, anchor.Bottom()) << "below the anchor";
  // At 260 in a 300-high window, a 60-high popover cannot fit below the anchor, so it must go
  // above.
  anchorY = 260;
  r.Frame();
  anchor = r.Find("Anchor").bounds;
  content = r.Find("content").bounds;
  EXPECT_LT(content.Bottom(), anchor.Y) << "above the anchor near the bottom";
}

}  // namespace
}  // namespace qv::desktop::ui
