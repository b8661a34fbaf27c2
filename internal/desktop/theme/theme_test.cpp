/*
 * Tests the theme and icon modules against the built-in tables. The tests cover accent selection
 * and fallback in palette, the mapping to toolkit themes and font sizes, the parse check and its
 * error text, and the opaque light icon accent. They also cover text measurement through a
 * recording context and whether the icons parse with the expected view boxes.
 */
#include "internal/desktop/theme/theme.h"

#include <gtest/gtest.h>

#include "internal/desktop/theme/icons.h"
#include "internal/desktop/ui/recorder.h"

namespace qv::desktop {
namespace {

// Dereferences the parse result without checking it, so it is only given well-formed colour texts.
Color hex(const char* s) { return *ui::ParseColor(s); }

TEST(Theme, PaletteTakesTheAccentSetOfTheAppearance) {
  // Stops this test if the built-in tables failed, since every palette would then be default.
  ASSERT_FALSE(themeError()) << themeError().Text();
  struct Case {
    const char* name;
    bool dark;
    const char* accent;
    const char* wantAccent;
    const char* wantText;
    const char* wantKnob;
    const char* wantHeat1;
  };
  // Each case fixes one appearance and accent name and checks four of the replaced roles. The last
  // two cases show that unknown and empty names fall back to blue.
  std::vector<Case> cases = {
      {"mono in the dark is the dark base", true, "mono", "#FAFAFA", "#171717", "#171717",
       "#3F3F46"},
      {"mono in the light is the light base", false, "mono", "#18181B", "#FAFAFA", "#FFFFFF",
       "#D4D4D8"},
      {"blue dark", true, "blue", "#60A5FA", "#0A1A33", "#0A1A33", "#1E3A8A"},
      {"orange light", false, "orange", "#C2410C", "#FFFFFF", "#FFFFFF", "#FBD5B5"},
      {"an unknown accent is blue", false, "pink", "#1D4ED8", "#FFFFFF", "#FFFFFF", "#BFDBFE"},
      {"no accent is blue", true, "", "#60A5FA", "#0A1A33", "#0A1A33", "#1E3A8A"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    instrumentPalette p = palette(c.dark, c.accent);
    EXPECT_EQ(p.accent, hex(c.wantAccent));
    EXPECT_EQ(p.accentText, hex(c.wantText));
    EXPECT_EQ(p.switchOnKnob, hex(c.wantKnob));
    EXPECT_EQ(p.heat[0], hex(c.wantHeat1));
    // The roles the accent does not replace come from the base.
    EXPECT_EQ(p.bg, hex(c.dark ? "#0A0A0A" : "#FFFFFF"));
    EXPECT_EQ(p.switchOff, hex(c.dark ? "#52525B" : "#C3C3C6"));
  }
  EXPECT_EQ(darkInstrument().ballBorder, (Color{255, 255, 255, 26}));
}

TEST(Theme, ToolkitThemesComeFromThePalette) {
  instrumentPalette p = palette(true, "teal");
  ui::Theme t = instrumentTheme(true, p);
  EXPECT_TRUE(t.Dark);
  EXPECT_EQ(t.Background, p.bg);
  EXPECT_EQ(t.Border, p.divider);
  EXPECT_EQ(t.MutedText, p.faint) << "muted text of the toolkit is the faint role";
  EXPECT_EQ(t.Accent, hex("#2DD4BF"));
  EXPECT_EQ(t.Selection, hex("#2DD4BF").WithAlpha(64));
  EXPECT_EQ(t.FocusRing, hex("#2DD4BF").WithAlpha(140));
  EXPECT_EQ(t.Radius, ui::DefaultTheme(true).Radius) << "the toolkit keeps its own metrics";
  // 14 × 1.25 = 17.5.
  EXPECT_FLOAT_EQ(mainWindowTheme(1.25f, true, p).FontSize, 17.5f);
  EXPECT_FLOAT_EQ(mainWindowTheme(1, false, p).FontSize, 14);
}

TEST(Theme, AColourThatDoesNotParseStopsStartUp) {
  ASSERT_FALSE(checkThemeTexts(builtinThemeTexts()));
  // 25 base roles in two appearances plus 10 accent rows of 10 fields each.
  EXPECT_EQ(builtinThemeTexts().size(), 25u * 2 + 10u * 10);
  themeTexts broken = builtinThemeTexts();
  for (auto& [name, text] : broken) {
    // The last character is not a hexadecimal digit, so this one text fails and the error must
    // name its key.
    if (name == "violet.dark.hover") text = "#C4B5FG";
  }
  EXPECT_EQ(checkThemeTexts(broken).Text(),
            "desktop: theme: violet.dark.hover: ui: bad colour \"#C4B5FG\"");
  // Replaces the whole list with a single entry whose text lacks the leading hash.
  broken = {{"dark.bg", "0A0A0A"}};
  EXPECT_TRUE(checkThemeTexts(broken)) << "a colour without its hash";
}

TEST(Theme, IconAccentIsTheLightAccentOpaque) {
  EXPECT_EQ(iconAccent("violet"), hex("#7C3AED"));
  EXPECT_EQ(iconAccent("nope"), hex("#1D4ED8"));
  EXPECT_EQ(iconAccent("mono"), hex("#18181B"));
}

TEST(Theme, MeasureWTakesTheWidestSampleAtTheTextScale) {
  float w = -1, none = -1;
  ui::Recorder::Options o;
  o.TextScale = 2;
  // The recorder runs the lambda on each Frame, with a context at text scale 2.
  ui::Recorder r(
      [&](ui::Ctx& c) {
        w = measureW(c, 10, 8, {"ab", "abcd", "a"});
        none = measureW(c, 10, 8, {});
      },
      o);
  r.Frame();
  // "abcd" is the widest sample. The expectation takes each character as 0.55 of the size, here 10
  // × 2 = 20, so 4 × 11 + 8 = 52.
  EXPECT_FLOAT_EQ(w, 4 * 0.55f * 20 + 8);
  // With no samples, only the padding is returned.
  EXPECT_FLOAT_EQ(none, 8);
}

TEST(Icons, EveryIconParsesOnItsViewBox) {
  ASSERT_FALSE(loadIcons());
  const iconSet& s = icons();
  // A sample of stroked and filled icons, all on the 16 box.
  for (const ui::Icon* i : {&s.iconCopy, &s.iconPlay, &s.iconAgain, &s.panelSettings, &s.stripMore,
                            &s.stripSend, &s.iconFeedbackBug, &s.iconChart}) {
    ASSERT_TRUE(i->Valid());
    EXPECT_EQ(i->ViewWidth(), 16);
  }
  // The one icon drawn on the 20 box.
  EXPECT_EQ(s.iconLoginBrowser.ViewWidth(), 20);
  std::array<ui::Icon, 6> groups = settingsIcons();
  EXPECT_EQ(groups[0].ID(), s.iconSliders.ID());
  EXPECT_EQ(groups[5].ID(), s.iconChart.ID());
  // Distinct icons get distinct IDs, which is what gives the two ID checks above their meaning.
  EXPECT_NE(s.iconCopy.ID(), s.iconPlay.ID());
}

}  // namespace
}  // namespace qv::desktop
