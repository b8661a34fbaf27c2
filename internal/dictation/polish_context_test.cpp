/*
 * Tests the write history and the style lookups. The first test fills one history and asks
 * contextFor for the chain at different delays, applications and targets. It then checks that a
 * gap or another application inside the history breaks the chain, and that long Chinese text joins
 * without spaces and is cut to its last characters. The second test checks exact, prefix and
 * failing bundle identifiers, and two translation target lookups.
 */
#include <gtest/gtest.h>

#include "internal/dictation/polish.h"

namespace qv::dictation {
namespace {

// A fixed instant; only the offsets from it matter.
const Time t0 = FromUnixNano(1741915805LL * 1'000'000'000);

TEST(PolishContext, ChainsRecentTextsOfTheSameApplicationAndTarget) {
  std::vector<recentWrite> recent;
  remember(&recent, "com.apple.mail", "", "  first  ", t0);
  remember(&recent, "com.apple.mail", "", "second", t0 + minutes(4));
  remember(&recent, "com.apple.mail", "", "third", t0 + minutes(8));
  remember(&recent, "com.apple.mail", "", "fourth", t0 + minutes(12));
  // Dropped by remember because it has no application; the next line is dropped because its text
  // trims to empty.
  remember(&recent, "", "", "no application", t0 + minutes(12));
  remember(&recent, "com.apple.mail", "", " \n ", t0 + minutes(12));
  // Of the four kept writes only the newest contextKeep remain, so "first" has been evicted.
  ASSERT_EQ(recent.size(), contextKeep);
  EXPECT_EQ(recent.front().text, "second");

  struct Case {
    const char* name;
    std::string app;
    std::string target;
    Duration later;  // the new dictation begins this long after the last write
    std::string context;
  };
  // later counts from the last write at 12 min. 300 s still chains, so the window is inclusive. At
  // 301 s the newest entry is already outside, so nothing chains.
  const Case cases[] = {
      {"the whole chain", "com.apple.mail", "", minutes(5), "second third fourth"},
      {"exactly five minutes", "com.apple.mail", "", seconds(300), "second third fourth"},
      {"a gap before the new dictation", "com.apple.mail", "", seconds(301), ""},
      {"another application", "com.tinyspeck.slackmacgap", "", minutes(1), ""},
      {"another target", "com.apple.mail", "ja", minutes(1), ""},
      {"no application", "", "", minutes(1), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(contextFor(recent, c.app, c.target, t0 + minutes(12) + c.later), c.context);
  }

  // A gap inside the chain ends it; so does an entry of another application.
  std::vector<recentWrite> gapped;
  remember(&gapped, "a", "", "old", t0);
  remember(&gapped, "a", "", "mid", t0 + minutes(6));
  remember(&gapped, "a", "", "new", t0 + minutes(7));
  // Trace: 8−7 and 7−6 are within the window, 6−0 is six minutes, so "old" is left out.
  EXPECT_EQ(contextFor(gapped, "a", "", t0 + minutes(8)), "mid new");
  remember(&gapped, "b", "", "other", t0 + minutes(8));
  remember(&gapped, "a", "", "last", t0 + minutes(9));
  // The entry of "b" stops the walk right after "last".
  EXPECT_EQ(contextFor(gapped, "a", "", t0 + minutes(9)), "last");

  // Chinese joins without spaces, and only the last 800 characters are kept.
  std::vector<recentWrite> chinese;
  std::string long500;
  for (int i = 0; i < 500; ++i) long500 += "字";
  remember(&chinese, "a", "", long500, t0);
  remember(&chinese, "a", "", long500, t0 + seconds(1));
  remember(&chinese, "a", "", "尾巴", t0 + seconds(2));
  std::string ctx = contextFor(chinese, "a", "", t0 + seconds(3));
  // 500 + 500 + 2 characters are joined without spaces. Only the last 800 are kept, each three
  // bytes in UTF-8.
  EXPECT_EQ(ctx.size(), 800u * 3);
  EXPECT_EQ(ctx.substr(ctx.size() - 6), "尾巴");
}

TEST(PolishContext, DestinationStyles) {
  struct Case {
    const char* app;
    std::optional<std::string> style;
  };
  const Case cases[] = {
      {"com.microsoft.VSCode", "agent"},
      {"com.jetbrains.intellij", "agent"},
      {"com.jetbrains.", "agent"},
      {QV_BUNDLE_ID, "agent"},
      {QV_COMPANION_BUNDLE_ID, "agent"},
      {"com.apple.mail", "email"},
      {"com.readdle.SparkDesktop-setapp", "email"},
      {"com.tencent.xinWeChat", "chat"},
      {"com.microsoft.teams2", "workchat"},
      {"com.tinyspeck.slackmacgap", "workchat"},
      {"com.jetbrains", std::nullopt},
      {"com.apple.mail.extra", std::nullopt},
      {"COM.APPLE.MAIL", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.app);
    EXPECT_EQ(AppStyle(c.app), c.style);
  }
  EXPECT_EQ(translationTargetName("zh-Hans"), "Simplified Chinese");
  EXPECT_FALSE(translationTargetName("pt"));
  EXPECT_FALSE(translationTargetName("EN"));
}

}  // namespace
}  // namespace qv::dictation
