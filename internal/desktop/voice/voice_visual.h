#pragma once
// What the voice visuals show, decided without touching a window: the orb phase, whether the
// floating orb's window is wanted, whether the strip's wave runs or scans and whether the
// microphone level is sampled; the phase words the strip shows, the width budget of the strip's
// row with its wave slot, and the joint layout of the strip under the orb window.
//
// Pure functions; any thread.

#include "internal/core/state.h"
#include "internal/desktop/voice/strip_geometry.h"
#include "internal/desktop/voice/strip_plan.h"
#include "internal/orb/orb.h"

namespace qv::desktop {

struct voiceVisualPlan {
  orb::Phase Phase = orb::Phase::Off;
  bool LargeOrb = false;  // the floating orb window is wanted
  bool Wave = false;      // the strip shows its wave
  bool Scan = false;      // the constant working pattern
  bool Capture = false;   // the microphone level is sampled
  bool operator==(const voiceVisualPlan&) const = default;
};

struct voiceRowBudget {
  int Plate = 0;
  float Wave = 0;  // width of the wave slot, 0 for none
  bool Measured = false;
  bool operator==(const voiceRowBudget&) const = default;
};

inline constexpr int voiceOrbExtent = 148;
inline constexpr int voiceOrbGap = 8;
inline constexpr Duration voiceOrbExit = std::chrono::milliseconds(200);

voiceVisualPlan planVoiceVisual(const stripPlan& p, const core::Snapshot& s, orb::Phase phase,
                                bool joined, bool reduced);
// The strip plan with the visual's phase word: a subtitle, or, for the hold and confirm words,
// the text in place of the talk control.
stripPlan withPhaseWords(stripPlan plan, const core::Snapshot& s, const voiceVisualPlan& v,
                         const i18n::Messages& m);
voiceRowBudget stripRowBudget(const stripPlan& p, int limit, const measureFunc& measure);
// The 56-point level slot of a plate `plateW` wide, or 0 when the text leaves no room.
float dictationLevelSlot(const stripPlan& p, float plateW, const measureFunc& measure);

struct visualRects {
  ui::Rect plate;
  ui::Rect ball;
  bool visible = false;
};
// The strip plate under the 148-point orb window, both inside the work area.
visualRects voiceVisualRects(ui::Rect strip, ui::Rect work, bool show);

}  // namespace qv::desktop
