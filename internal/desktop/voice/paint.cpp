/*
 * Reduces a core snapshot to one tray State and derives what is shown from it. Phaser::State
 * weighs the session, readiness, permission, pending confirmation, speech, task, mode and mute in
 * a fixed order; stateText, orbPhase and trayTip then map that state to a label, an orb phase and
 * the tooltip. The Phaser keeps heardAt between calls, so a hearing flag seen on one cycle keeps
 * the Hear state for hearHold afterwards; calls are expected with non-decreasing times.
 * paintState::differs, frameClock and smoothLevel serve the repaint check and the voice animation.
 */
#include "internal/desktop/voice/paint.h"

#include <cmath>

namespace qv::desktop {

std::string_view stateText(const i18n::ByState& t, State st) {
  switch (st) {
    case State::StateOff:
      return t.Off;
    case State::StateUnready:
      return t.Unready;
    case State::StateListen:
      return t.Listen;
    case State::StateHear:
      return t.Hear;
    case State::StateSpeak:
      return t.Speak;
    case State::StateWork:
      return t.Work;
    case State::StateHold:
      return t.Hold;
    case State::StateConfirm:
      return t.Confirm;
    case State::StateMute:
      return t.Mute;
    case State::StatePermissionPending:
      return t.PermissionPending;
    case State::StatePermissionDenied:
      return t.PermissionDenied;
  }
  // Reached only for a value outside the eleven enumerators, such as a cast from an out-of-range
  // byte.
  return {};
}

desktop::State Phaser::State(const core::Snapshot& s, Permission perm, Time now) {
  using desktop::State;
  // With no session the hearing time is forgotten, so a new session never opens in Hear. Readiness
  // is checked before permission, so an unready app shows Unready even when permission is denied.
  if (!s.SessionOpen) {
    heardAt = Time{};
    if (!s.Ready && !s.DictationReady) return State::StateUnready;
    if (perm == Permission::PermissionPending) return State::StatePermissionPending;
    if (perm == Permission::PermissionDenied) return State::StatePermissionDenied;
    return State::StateOff;
  }
  bool conversation = s.Voice.Mode == core::VoiceMode::VoiceConversation;
  // heardAt is updated before the early returns below, so hearing is tracked while Speak or Work
  // is shown. Muting or leaving conversation mode clears it, so unmuting does not flash Hear.
  if (s.Muted || !conversation) {
    heardAt = Time{};
  } else if (s.Hearing) {
    heardAt = now;
  }
  // Precedence: a pending confirmation beats speaking, speaking beats an active task, and only
  // then do mode, mute and hearing count.
  if (s.Pending) {
    return s.Pending->Kind == core::ConfirmationVoice ? State::StateConfirm : State::StateHold;
  }
  if (s.Speaking) return State::StateSpeak;
  if (s.Task &&
      (s.Task->Status == core::TaskStatus::Pending || s.Task->Status == core::TaskStatus::Running ||
       s.Task->Status == core::TaskStatus::Cancelling)) {
    return State::StateWork;
  }
  if (!conversation) return State::StateOff;
  if (s.Muted) return State::StateMute;
  // Example: hearing last seen at 1000 ms gives Hear at 1200 ms (200 < 300) and Listen at 1300 ms
  // (300 is not below 300).
  if (heardAt != Time{} && now - heardAt < hearHold) return State::StateHear;
  return State::StateListen;
}

orb::Phase orbPhase(const core::Snapshot& snap, State st) {
  // A dictation phase outranks every tray state.
  if (snap.Dictation == core::DictationListening) return orb::Phase::Dictating;
  if (snap.Dictation == core::DictationPolishing) return orb::Phase::Polishing;
  switch (st) {
    case State::StateListen:
      return orb::Phase::Listen;
    case State::StateHear:
      return orb::Phase::Hear;
    case State::StateSpeak:
      return orb::Phase::Speak;
    case State::StateWork:
      return orb::Phase::Work;
    case State::StateHold:
    case State::StateConfirm:
      return orb::Phase::Hold;
    case State::StateMute:
      return orb::Phase::Muted;
    // Off, Unready and both permission states all land here.
    default:
      return orb::Phase::Off;
  }
}

std::string trayTip(const i18n::Messages& m, const core::Snapshot& snap, State st) {
  static constexpr std::string_view sep = " \xC2\xB7 ";
  std::string tip = std::string(appName);
  tip += sep;
  tip += stateText(m.Panel.State, st);
  // The muted suffix is added only when a muted open conversation shows another state, such as
  // Speak or Confirm, because StateMute's own text already says it.
  if (snap.SessionOpen && snap.Voice.Mode == core::VoiceMode::VoiceConversation && snap.Muted &&
      st != State::StateMute) {
    tip += sep;
    tip += m.Tray.Muted;
  }
  return tip;
}

bool paintState::differs(const paintState& o) const {
  if (dark != o.dark) return true;
  if (tip != o.tip) return true;
  if (err != o.err) return true;
  if (!(live == o.live)) return true;
  // Snapshot equality is the deepest comparison, so it runs only when every cheaper field is
  // equal.
  return !(snap == o.snap);
}

Duration frameClock::delta(Time now) {
  // The first call only records the time, so elapsed starts at zero.
  if (last == Time{}) {
    last = now;
    return Duration::zero();
  }
  Duration d = now - last;
  last = now;
  // last has already moved to now, so a clock going backwards costs one zero step and the next
  // step measures from the new time.
  if (d < Duration::zero()) return Duration::zero();
  // Example: a 2-second pause yields a 100 ms step, and only the clamped step is added to elapsed.
  if (d > resumeClamp) d = resumeClamp;
  elapsed += d;
  return d;
}

float smoothLevel(float current, float target, Duration elapsed) {
  if (elapsed <= Duration::zero()) return current;
  double seconds = std::chrono::duration<double>(elapsed).count();
  double rate = current < target ? levelAttack : levelRelease;
  // alpha = 1 − e^(−seconds·rate). At 1/30 s, rising uses rate 24: alpha ≈ 0.55; falling uses rate
  // 3: alpha ≈ 0.095, so a level drops about six times slower than it rises.
  float alpha = static_cast<float>(1 - std::exp(-seconds * rate));
  return current + (target - current) * alpha;
}

}  // namespace qv::desktop
