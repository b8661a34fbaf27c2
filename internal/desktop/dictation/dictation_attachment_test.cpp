/*
 * Checks the attachment's pure functions against the English messages: the row table and the chip
 * word, the heights and repair-card plan, and the placement geometry. Table cases run under
 * SCOPED_TRACE, so a failing assertion names its case.
 */
#include "internal/desktop/dictation/dictation_attachment.h"

#include <gtest/gtest.h>

namespace qv::desktop {
namespace {

TEST(DictationAttachment, RowsTagAndNextTarget) {
  const i18n::Messages& en = i18n::En();
  auto rows = dictationLanguageRows(en);
  ASSERT_EQ(rows.size(), 9u);
  EXPECT_EQ(rows[0].ID, "");
  EXPECT_EQ(rows[0].Short, "Original");
  EXPECT_EQ(rows[0].Name, "Don't translate");
  EXPECT_EQ(rows[2].ID, "zh-Hans");
  EXPECT_EQ(rows[2].Short, "简中");
  EXPECT_EQ(rows[8].ID, "es");
  EXPECT_EQ(rows[8].Name, "Español");

  // listening may choose, so its own "ja" is ignored and the configured target decides. result may
  // not choose, so its "ja" wins over any configured value.
  stripPlan listening;
  listening.CanChooseLanguage = true;
  listening.TargetLanguage = "ja";
  stripPlan result;
  result.TargetLanguage = "ja";
  struct Case {
    std::string name;
    stripPlan plan;
    std::string configured;
    std::string tag;
  };
  std::vector<Case> cases = {
      {"committed target", listening, " fr ", "Français"},
      {"unknown target shows the original", listening, "xx", "Original"},
      {"empty target", listening, "", "Original"},
      {"a result line shows its own target", result, "fr", "日本語"},
      {"no choice and no target: the committed one", stripPlan{}, "de", "Deutsch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dictationTag(c.plan, c.configured, en), c.tag);
  }
  EXPECT_EQ(dictationNextTarget(" ko "), "ko");
  // Ids are matched case-sensitively after trimming, so the uppercase form is not recognised and
  // normalises to empty.
  EXPECT_EQ(dictationNextTarget("KO"), "");
}

TEST(DictationAttachment, HeightsAndRepairCard) {
  const i18n::Messages& en = i18n::En();
  // 9 × 28 rows + 9 × 2 gaps + 2 × 5 divider spaces + 1 divider + 2 × 10 padding + 2 × 1 border =
  // 303.
  EXPECT_EQ(dictationLanguageListH, 303);
  stripPlan choose;
  choose.CanChooseLanguage = true;
  EXPECT_EQ(dictationAttachmentHeight(choose, true), 303);
  EXPECT_EQ(dictationAttachmentHeight(choose, false), 0);

  stripPlan failed;
  failed.Trouble = true;
  failed.TargetLanguage = "en";
  failed.Record.TargetLanguage = "en";
  // 130 one-byte code points exceed the 120 limit, so the card cuts the text and appends the
  // ellipsis.
  failed.Record.Heard = std::string(130, 'h');
  failed.CanCopyOriginal = failed.CanRetryTranslation = true;
  // An open list that may no longer be drawn gives way to the card.
  EXPECT_EQ(dictationAttachmentHeight(failed, true), 108);

  using enum repairCardButton;
  repairCardPlan card = dictationRepairCardPlan(failed, en);
  EXPECT_EQ(card.Language, "English");
  EXPECT_EQ(card.Heard, std::string(120, 'h') + "…");
  EXPECT_EQ(card.Buttons, (std::vector<repairCardButton>{retryTranslation, copyOriginal}));

  stripPlan consent = failed;
  consent.NeedsTranslationConsent = true;
  EXPECT_EQ(dictationAttachmentHeight(consent, false), 124);
  EXPECT_EQ(dictationRepairCardPlan(consent, en).Buttons,
            (std::vector<repairCardButton>{openSettings, copyOriginal}));
  consent.CanCopyOriginal = false;
  // Empty heard text stays empty, with no ellipsis added.
  consent.Record.Heard.clear();
  EXPECT_EQ(dictationRepairCardPlan(consent, en).Buttons,
            (std::vector<repairCardButton>{openSettings}));
  EXPECT_EQ(dictationRepairCardPlan(consent, en).Heard, "");

  stripPlan unknown = failed;
  unknown.Record.TargetLanguage = "xx";
  // The card's language comes from Record.TargetLanguage, not the plan's "en", so an unknown
  // record target gives an empty name.
  EXPECT_EQ(dictationRepairCardPlan(unknown, en).Language, "");
}

TEST(DictationAttachment, Placement) {
  const ui::Rect work{0, 0, 1000, 800};
  struct Case {
    std::string name;
    ui::Rect strip, work;
    int width, height, anchor;
    ui::Rect want;
  };
  // In the equal-rooms case: above = 100 − 6 = 94 and below = 244 − 144 − 6 = 94. The tie goes
  // above at y = 100 − 6 − 94 = 0. With no anchor, the card starts at the strip's x and sits at
  // 500 − 6 − 108 = 386.
  std::vector<Case> cases = {
      // 300 above and 400 below: the 303-point list goes below.
      {"below when above is short", {400, 306, 300, 44}, work, 176, 303, 250, {474, 356, 176, 303}},
      {"above when it fits", {400, 500, 300, 44}, work, 176, 303, 250, {474, 191, 176, 303}},
      // 200 above and 150 below: above, 200 high, scrolling.
      {"above cut to its room",
       {400, 206, 300, 44},
       {0, 0, 1000, 406},
       176,
       303,
       250,
       {474, 0, 176, 200}},
      {"below cut to its room",
       {400, 106, 300, 44},
       {0, 0, 1000, 406},
       176,
       303,
       250,
       {474, 156, 176, 250}},
      {"equal rooms go above",
       {400, 100, 300, 44},
       {0, 0, 1000, 244},
       176,
       303,
       250,
       {474, 0, 176, 94}},
      {"anchor past the right edge",
       {900, 500, 300, 44},
       work,
       176,
       303,
       250,
       {824, 191, 176, 303}},
      {"would start left of the work area",
       {-100, 500, 300, 44},
       work,
       176,
       303,
       50,
       {0, 191, 176, 303}},
      {"the card has no anchor", {400, 500, 300, 44}, work, 300, 108, 0, {400, 386, 300, 108}},
      {"a narrow work area caps the width",
       {0, 500, 100, 44},
       {0, 0, 120, 800},
       176,
       108,
       0,
       {0, 386, 120, 108}},
      {"no room at all", {0, 0, 300, 44}, {0, 0, 300, 44}, 176, 108, 0, {0, -6, 176, 0}},
  };
  // In the no-room case both rooms clamp to 0, so the result is 0 high at y = −6 with the uncapped
  // width 176.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dictationAttachmentRect(c.strip, c.work, c.width, c.height, c.anchor), c.want);
  }
}

}  // namespace
}  // namespace qv::desktop
