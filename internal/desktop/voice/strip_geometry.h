#pragma once
// Where the voice strip goes and how wide it is: above the focused text field when one is known,
// else centred near the bottom of the work area of the display under the pointer, always inside
// one work area; the voice panel joined to it; widths measured from the strip's own words.
//
// Pure functions; any thread. Text can only be measured inside a paint, so widths take a
// `measureFunc` that answers from the strip's cache of word widths (unknown words: nullopt).

#include <functional>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/desktop/ui/geometry.h"
#include "internal/desktop/voice/strip_plan.h"
#include "internal/i18n/messages.h"

namespace qv::desktop {

inline constexpr int stripW = 360;
inline constexpr int stripH = 44;
inline constexpr int dictationStripW = 340;
inline constexpr int dictationLineW = 420;
inline constexpr int stripWJoined = 420;
inline constexpr int panelW = 420;
inline constexpr int panelJoinedH = 524;
inline constexpr int dictBarGap = 12;
inline constexpr int dictBarLift = 96;
inline constexpr float stripPadL = 10;
inline constexpr float stripPadR = 8;
inline constexpr float stripRowGap = 9;
inline constexpr float stripButtonW = 28;
inline constexpr float dictationLevelW = 56;
inline constexpr float dictationLanguageSlot = 54;
inline constexpr float stripWaveGap = 6;
inline constexpr float stripMeterW = 72;
inline constexpr int dictationMenuW = 176;
// The size every strip word is measured at.
inline constexpr float stripFontSize = 12.5f;

// The width of `word` at `size`, when known.
using measureFunc = std::function<std::optional<float>(std::string_view word, float size)>;

// The default strip rectangle: above the field (below it near the top of the work area), or
// centred 96 points above the bottom of the work area.
ui::Rect stripRect(ui::Rect field, bool hasField, ui::Rect work, int width, int height);
// `r` moved, and shrunk when larger, into `work`.
ui::Rect clampStripRect(ui::Rect r, ui::Rect work);
// The panel joined to the strip, right-aligned with it; `below` when it extends downward (the
// strip row is then its top row).
std::pair<ui::Rect, bool> panelJoinedRect(ui::Rect strip, ui::Rect work, int width, int height);
// The field's display (largest overlap), else the one under the pointer, else the nearest; the
// zero rectangle without displays.
ui::Rect stripWorkArea(ui::Rect field, bool hasField, ui::Point pointer,
                       const std::vector<ui::Rect>& areas);
// Squared distance from `p` to `a`; 0 inside.
int64_t squaredDistance(ui::Rect a, ui::Point p);

// The natural width of a row and whether every word could be measured.
std::pair<int, bool> stripRowW(const stripPlan& p, float waveWidth, const measureFunc& measure);

// The widest of the four dictation state words; 0 while any is unmeasured.
float dictationStateWordW(const i18n::Messages& m, const measureFunc& measure);
// A running dictation plate for a state word of width `word` (0: unknown) and a level slot.
float dictationContentW(float word, float level);
float dictationPlateW(float word, float cap);
// The width of a dictation result line; false when the state words are not measured yet.
std::pair<float, bool> dictationFeedbackW(const stripPlan& p, float limit, float word,
                                          const measureFunc& measure);
// Where the target-language list is anchored inside a running-dictation plate.
int dictationTagRight(const stripPlan& p, float plateW, float word, const measureFunc& measure);

// The strip's position kept (its centre, or its right edge where its buttons are) while it
// takes the width `want`, inside `work`.
ui::Rect settleStripFit(ui::Rect r, ui::Rect work, int want, const stripPlan& p, bool panelOpen);

}  // namespace qv::desktop
