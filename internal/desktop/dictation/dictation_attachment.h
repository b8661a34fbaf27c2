#pragma once
// The attachment joined to the voice strip while dictating: the list of target languages (no
// translation and eight languages) and, for a translated dictation that failed, the repair card.
// This file holds what can be decided without drawing: the nine rows and their texts, the chip's
// word, which card buttons show, the attachment's height for a plan and where it goes beside
// the strip. The drawing is dictation_translation_native.cpp.
//
// Pure functions; any thread.

#include <array>
#include <string>
#include <string_view>

#include "internal/desktop/ui/geometry.h"
#include "internal/desktop/voice/strip_plan.h"
#include "internal/i18n/messages.h"

namespace qv::desktop {

inline constexpr int dictationLanguageCount = 9;
inline constexpr int dictationAttachmentGap = 6;
inline constexpr int dictationMenuRowH = 28;
inline constexpr int dictationMenuGap = 2;
inline constexpr int dictationMenuTickW = 18;
inline constexpr int dictationMenuDividerH = 1;
inline constexpr int dictationMenuDividerGap = 5;
inline constexpr int dictationCardPad = 10;
inline constexpr int dictationCardBorder = 1;
inline constexpr int dictationChipH = 22;
// The list: nine rows with the gaps between them, the divider with its spaces, padding and
// border (303).
inline constexpr int dictationLanguageListH = dictationLanguageCount * dictationMenuRowH +
                                              dictationLanguageCount * dictationMenuGap +
                                              2 * dictationMenuDividerGap + dictationMenuDividerH +
                                              2 * dictationCardPad + 2 * dictationCardBorder;
// The repair card, and the card with the settings button.
inline constexpr int dictationRepairCardH = 108;
inline constexpr int dictationRepairCardConsentH = 124;
// How much of the heard words the card shows.
inline constexpr size_t dictationCardHeardLimit = 120;

// One choice of the list: the configuration's id (empty: no translation), the chip's word and
// the list's name.
struct dictationLanguageRow {
  std::string_view ID;
  std::string_view Short;
  std::string_view Name;
};

// The nine rows in list order.
std::array<dictationLanguageRow, dictationLanguageCount> dictationLanguageRows(
    const i18n::Messages& m);
// The row of an id; the first (no translation) for an id that is not one of them.
dictationLanguageRow dictationLanguageRowOf(std::string_view id, const i18n::Messages& m);
// The committed target language: the configured one when it is one of the eight ids (blanks
// trimmed), else empty.
std::string dictationNextTarget(std::string_view configured);
// The chip's word: the committed target's, or the plan's own target while the plan may not
// choose one.
std::string dictationTag(const stripPlan& p, std::string_view configured, const i18n::Messages& m);

// The attachment's height for a plan: the list while it is open and a choice is allowed, the
// repair card (taller with the settings button) for a trouble line of a translated dictation,
// else 0.
int dictationAttachmentHeight(const stripPlan& p, bool listOpen);

// The buttons of the repair card, left to right.
enum class repairCardButton : uint8_t { openSettings, retryTranslation, copyOriginal };
struct repairCardPlan {
  std::string Language;  // the target's name; empty when it is none of the eight
  std::string Heard;     // the first 120 code points of what was heard, "…" when cut
  std::vector<repairCardButton> Buttons;
};
repairCardPlan dictationRepairCardPlan(const stripPlan& p, const i18n::Messages& m);

// Where the attachment goes, in screen points: `width` × `height` (each capped at the work
// area's), its left edge `anchor` − width from the strip's left edge when an anchor is given,
// else at the strip's left edge, kept inside the work area; above the strip when it fits, else
// below, else on the side with more room (ties above) cut to that room; 6 points from the strip.
ui::Rect dictationAttachmentRect(ui::Rect strip, ui::Rect work, int width, int height, int anchor);

}  // namespace qv::desktop
