#pragma once
// The paint cycle's pure parts: the tray state machine (`Phaser`) that condenses a snapshot into
// one of eleven states for the tooltip, the panel, the strip and the tray page; the orb phase of
// a state; the tooltip text; the record the surfaces were last painted from (`paintState`) and
// its cheap-first comparison; and two animation helpers of the voice visuals (`frameClock`,
// `smoothLevel`). The shell runs them on the UI thread 30 times a second (shell_paint.cpp).
// Plain values; a Phaser or frameClock belongs to one thread.

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/core/state.h"
#include "internal/desktop/app/app.h"
#include "internal/desktop/app/sources.h"
#include "internal/i18n/messages.h"
#include "internal/orb/orb.h"

namespace qv::desktop {

// The tooltip and the accessible name of the tray icon.
inline constexpr std::string_view appName = "Quenlith Voice";

// The tray states.
enum class State : uint8_t {
  StateOff = 0,
  StateUnready = 1,
  StateListen = 2,
  StateHear = 3,
  StateSpeak = 4,
  StateWork = 5,
  StateHold = 6,
  StateConfirm = 7,
  StateMute = 8,
  StatePermissionPending = 9,
  StatePermissionDenied = 10,
};

// The microphone permission as the shell sees it.
enum class Permission : uint8_t {
  PermissionUnknown = 0,
  PermissionPending = 1,
  PermissionDenied = 2,
};

inline constexpr int trayFPS = 30;
inline constexpr Duration appearanceCheckEvery = std::chrono::milliseconds(500);
inline constexpr Duration hearHold = std::chrono::milliseconds(300);
inline constexpr Duration resumeClamp = std::chrono::milliseconds(100);
inline constexpr double levelAttack = 24;
inline constexpr double levelRelease = 3;

// The text of `st` in a by-state table; empty outside the eleven states.
std::string_view stateText(const i18n::ByState& t, State st);

class Phaser {
 public:
  // The tray state of `snap`; remembers when speech was last heard so "I hear you" lasts
  // hearHold beyond the last cycle that saw it.
  desktop::State State(const core::Snapshot& snap, Permission perm, Time now);

  Time heardAt;  // zero when unset
};

// The orb phase: the dictation phase first, then the tray state.
orb::Phase orbPhase(const core::Snapshot& snap, State st);

// "Quenlith Voice · <state>", with " · Muted" when a muted conversation is outranked.
std::string trayTip(const i18n::Messages& m, const core::Snapshot& snap, State st);

// The account, top-up and update views; zero views for absent sources.
struct liveState {
  AccountView account;
  TopUpView topup;
  UpdateView update;
  bool operator==(const liveState&) const = default;
};

// What the surfaces were last painted from.
struct paintState {
  core::Snapshot snap;
  liveState live;
  bool dark = false;
  std::string tip;
  std::string err;

  // Cheapest comparison first; the deep snapshot comparison last.
  bool differs(const paintState& other) const;
};

// The animation clock of a voice visual.
struct frameClock {
  Time last;           // zero before the first frame
  Duration elapsed{};  // total animated time

  // The step since the previous frame: 0 for the first and for a clock going backwards; at most
  // resumeClamp, so a visual resumed after a pause does not jump.
  Duration delta(Time now);
};

// Eases `current` towards `target`: fast attack, slow release.
float smoothLevel(float current, float target, Duration elapsed);

}  // namespace qv::desktop
