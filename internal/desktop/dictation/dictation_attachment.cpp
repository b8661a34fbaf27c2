/*
 * Builds everything the dictation attachment needs without drawing: the nine language rows from
 * the i18n messages, the chip's short word, the attachment's height for a strip plan, the repair
 * card's texts and buttons, and its rectangle beside the strip. Every row lookup rebuilds the same
 * table through dictationLanguageRows, so the chip, the list and the card always use the same
 * labels.
 */
#include "internal/desktop/dictation/dictation_attachment.h"

#include <algorithm>

#include "internal/base/strings.h"
#include "internal/base/utf8.h"
#include "internal/settings/config.h"

namespace qv::desktop {

// Row 0's empty ID means no translation. Rows 1 to 8 take ids[0] to ids[7] in order, so the order
// of settings::DictationTargetLanguageIDs decides which id sits beside each label.
std::array<dictationLanguageRow, dictationLanguageCount> dictationLanguageRows(
    const i18n::Messages& m) {
  const i18n::VoiceStripText& t = m.VoiceStrip;
  const auto& ids = settings::DictationTargetLanguageIDs;
  return {{
      {"", t.OriginalShort, t.OriginalName},
      {ids[0], t.EnglishShort, t.EnglishName},
      {ids[1], t.ChineseSimplifiedShort, t.ChineseSimplifiedName},
      {ids[2], t.ChineseTraditionalShort, t.ChineseTraditionalName},
      {ids[3], t.JapaneseShort, t.JapaneseName},
      {ids[4], t.KoreanShort, t.KoreanName},
      {ids[5], t.FrenchShort, t.FrenchName},
      {ids[6], t.GermanShort, t.GermanName},
      {ids[7], t.SpanishShort, t.SpanishName},
  }};
}

// A linear scan over the nine rows. A miss returns row 0, so "xx" shows Original.
dictationLanguageRow dictationLanguageRowOf(std::string_view id, const i18n::Messages& m) {
  auto rows = dictationLanguageRows(m);
  for (const dictationLanguageRow& r : rows) {
    if (r.ID == id) return r;
  }
  return rows[0];
}

std::string dictationNextTarget(std::string_view configured) {
  return settings::NormalizeDictationTargetLanguage(configured);
}

// "xx" gives the Original row.
std::string dictationTag(const stripPlan& p, std::string_view configured, const i18n::Messages& m) {
  std::string id = dictationNextTarget(configured);
  // A plan that may not choose shows its own target, so a result plan with "ja" and configured
  // "fr" gives the Japanese word. An empty plan target falls back to the configured one.
  if (!p.CanChooseLanguage && !p.TargetLanguage.empty()) id = p.TargetLanguage;
  return std::string(dictationLanguageRowOf(id, m).Short);
}

int dictationAttachmentHeight(const stripPlan& p, bool listOpen) {
  // An open list only wins while a choice is allowed. Otherwise an open list gives way to the card
  // height or 0.
  if (listOpen && p.CanChooseLanguage) return dictationLanguageListH;
  if (p.Trouble && !p.TargetLanguage.empty()) {
    return p.NeedsTranslationConsent ? dictationRepairCardConsentH : dictationRepairCardH;
  }
  return 0;
}

repairCardPlan dictationRepairCardPlan(const stripPlan& p, const i18n::Messages& m) {
  repairCardPlan out;
  for (const dictationLanguageRow& r : dictationLanguageRows(m)) {
    // The empty-ID row is skipped, so an empty record target leaves Language empty instead of
    // naming Original.
    if (!r.ID.empty() && r.ID == p.Record.TargetLanguage) out.Language = std::string(r.Name);
  }
  out.Heard = std::string(FirstRunes(p.Record.Heard, dictationCardHeardLimit));
  // FirstRunes cuts by code points. When the result has fewer bytes, the text was cut: 130 'h'
  // becomes 120 'h' plus "…".
  if (out.Heard.size() < p.Record.Heard.size()) out.Heard += "…";
  using enum repairCardButton;
  // Consent replaces retry, so the settings and retry buttons never appear together. Copy, when
  // allowed, is always last.
  if (p.NeedsTranslationConsent) {
    out.Buttons.push_back(openSettings);
  } else if (p.CanRetryTranslation) {
    out.Buttons.push_back(retryTranslation);
  }
  if (p.CanCopyOriginal) out.Buttons.push_back(copyOriginal);
  return out;
}

ui::Rect dictationAttachmentRect(ui::Rect strip, ui::Rect work, int width, int height, int anchor) {
  width = std::min(width, std::max(work.Width, 0));
  height = std::min(height, std::max(work.Height, 0));
  // With strip {400,306,300,44}, width 176 and anchor 250, x = 400 + 250 − 176 = 474.
  int x = anchor > 0 ? strip.X + anchor - width : strip.X;
  // The right clamp comes first, then the left. An anchor giving 974 in a 1000-wide area becomes
  // 1000 − 176 = 824.
  x = std::max(std::min(x, work.X + work.Width - width), work.X);
  const int gap = dictationAttachmentGap;
  int above = std::max(strip.Y - work.Y - gap, 0);
  // For that strip in an 800-high area: above = 306 − 6 = 300, below = 800 − 350 − 6 = 444.
  int below = std::max(work.Y + work.Height - (strip.Y + strip.Height) - gap, 0);
  if (above >= height) return {x, strip.Y - gap - height, width, height};
  if (below >= height) return {x, strip.Y + strip.Height + gap, width, height};
  // The comparison is strict, so equal rooms go above. With no room on either side the result is 0
  // high at strip.Y − 6.
  if (below > above) return {x, strip.Y + strip.Height + gap, width, below};
  return {x, strip.Y - gap - above, width, above};
}

}  // namespace qv::desktop
