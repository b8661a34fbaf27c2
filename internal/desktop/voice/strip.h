#pragma once
// The voice strip and its floating orb as the shell keeps them between paints: the two windows of
// each (an invisible 1×1 carrier that is always on top, and the flyout hanging from it that is
// drawn), the plan of the last refresh, the placement, the drag state and the animation state
// shared by the strip's wave and the orb. One strip per shell; UI thread only.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "internal/core/meter.h"
#include "internal/desktop/ui/platform.h"
#include "internal/desktop/voice/aurora_view.h"
#include "internal/desktop/voice/paint.h"
#include "internal/desktop/voice/strip_plan.h"
#include "internal/desktop/voice/voice_visual.h"
#include "internal/orb/orb.h"

namespace qv::desktop {

// What the visual last saw: a change restarts its animation.
struct voiceVisualIdentity {
  uint64_t generation = 0, voice = 0, playback = 0;
  bool operator==(const voiceVisualIdentity&) const = default;
};
voiceVisualIdentity identityOf(const core::Snapshot& s);

// The orb's renderer and the bitmap it draws into.
class orbView {
 public:
  explicit orbView(core::Meter* m);
  // Renders `in` and answers the frame as a fresh bitmap (a painted frame may hold the last).
  ui::BitmapRef drawInput(const orb::Input& in);

  frameClock clock;
  orb::Renderer renderer;
  orb::RGBA buf;
  ui::BitmapRef bmp;
  core::Meter* meter = nullptr;
};

struct voiceOrbSurface {
  std::unique_ptr<ui::Window> anchor;  // the carrier
  std::unique_ptr<ui::Window> win;     // the 148 × 148 flyout with the orb
  ui::Rect rect;                       // where the flyout was last placed
  bool shown = false;
  Time closingAt;  // start of the closing shrink; zero when not closing
  voiceVisualIdentity identity;
  orb::Input frame;
  float scale = 1;
  // Keep the strip where it is rather than move it to make room for the orb: set when the voice
  // panel closes, cleared by a new session or voice.
  bool preservePosition = false;
  std::unique_ptr<orbView> view;
  std::function<void()> offTheme;
};

struct voiceStrip {
  std::unique_ptr<voiceOrbSurface> visual;
  core::Snapshot snapshot;  // of the last refresh; the rows draw from it
  voiceVisualPlan visualPlan;
  frameClock clock;  // the animation clock of the wave and the orb
  voiceVisualIdentity frameIdentity;
  float lastLevel = 0;
  bool reduced = false;  // the system asks for reduced motion
  auroraView waveView;
  orb::Input frame;  // the current animation frame, shared by the wave and the orb
  std::unique_ptr<ui::Window> anchor;  // the carrier
  std::unique_ptr<ui::Window> win;     // the flyout with the strip
  stripPlan plan;                      // of the last refresh
  stripPlan rendered;                  // last handed to the flyout
  bool visible = false;                // meant to be on screen
  bool shown = false;                  // the windows are shown
  bool leaving = false;                // one more (empty) paint before hiding
  bool joined = false;                 // the panel is open and draws the row
  ui::Rect rect;
  bool mouseThrough = false;
  bool reserved = false;  // moved to leave room for the orb
  int reserveOffset = 0;  // new y − old y of that move
  int attachHeight = 0;   // 303 (language list), 124 or 108 (repair card), 0
  bool attachBelow = false;
  ui::Rect attachmentRect;
  ui::Rect windowRect;                              // rect ∪ attachmentRect
  int want = 0;                                     // the width the strip wants
  std::map<std::string, float, std::less<>> words;  // word widths at 12.5 points
  core::VoiceMode mode = core::VoiceMode::VoiceNone;
  ui::Rect targetField;
  bool hasTarget = false;
  ui::Rect targetWork;
  bool hasTargetWork = false;
  bool finishing = false;
  Time finishAt;
  bool manualPosition = false;  // dragged by the user; kept for the run
  bool dragging = false;
  bool dragMoved = false;
  ui::Point dragPointer;
  ui::Rect dragRect;
  std::function<void()> offDisplays;
};

// A frameless, transparent, always-on-top window on every workspace that never takes the focus.
ui::WindowOptions floatingWindow(std::string title, int width, int height);
// The invisible 1×1 carrier a flyout hangs from.
ui::WindowOptions carrierWindow(std::string title);

// The gap of the strip's flyout below its carrier: the flyout covers the strip's rectangle.
inline constexpr int voiceFlyoutGap = -1;
// How far the pointer moves before a press becomes a drag.
inline constexpr int stripDragThreshold = 3;

}  // namespace qv::desktop
