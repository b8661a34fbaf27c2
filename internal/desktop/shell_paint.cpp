// The paint cycle: thirty times a second the UI thread takes a fresh snapshot, derives what every
// surface would show and repaints only what changed. While nothing on screen moves the cycle
// slows to quietTickEvery and a change of the shared state wakes it (shell.cpp, ticker).

#include "internal/desktop/shell.h"
#include "internal/desktop/voice/strip.h"

namespace qv::desktop {

void shell::tick() {
  if (refreshAt(clock())) invalidate();
}

void shell::refresh() {
  refreshAt(clock());
  invalidate();
}

Permission shell::permission(const core::Snapshot& snap) const {
  if (snap.SessionOpen) return Permission::PermissionUnknown;
  if (permissionPending) return Permission::PermissionPending;
  if (permissionDenied) return Permission::PermissionDenied;
  return Permission::PermissionUnknown;
}

desktop::liveState shell::liveState() const {
  desktop::liveState l;
  if (std::shared_ptr<AccountSource> a = app->Account()) {
    l.account = a->Status();
    l.topup = a->TopUpStatus();
  }
  if (std::shared_ptr<UpdateSource> u = app->Updates()) l.update = u->Status();
  return l;
}

bool shell::refreshAt(Time now) {
  bool changed = refreshStripForPaint(now);
  syncVoiceVisual(now);
  if (!tray) return changed;

  i18n::Messages m = messages();
  core::Snapshot snap = app->state->Snapshot();
  if ((!snap.SessionOpen || snap.Muted) && app->meter != nullptr) app->meter->Zero();

  State st = phaser.State(snap, permission(snap), now);
  orb::Phase next = orbPhase(snap, st);
  if (next != phase) {
    phase = next;
    invalidateVoiceVisual();
    changed = true;
  }

  std::string tip = errText.empty() ? trayTip(m, snap, st) : errText;
  if (tip != painted.tip) tray->SetTooltip(tip);

  // The icons follow the accent; the tray image is pushed again at every heartbeat.
  ui::TrayIcon* icon = tray.get();
  if (Error err = iconCache.sync(
          now, iconAccent(accent), [icon](std::string_view png) { return icon->SetImagePNG(png); },
          setDockIcon)) {
    errText = std::string(m.Panel.ErrorAppIcon);
  }

  if (refreshTrayPage) refreshTrayPage(now);

  if (appearanceAt == Time{} || now - appearanceAt >= appearanceCheckEvery) {
    appearance = systemDark ? systemDark() : true;
    appearanceAt = now;
  }

  paintState n{std::move(snap), liveState(), appearance, std::move(tip), errText};
  if (painted.differs(n) || guideCancel) changed = true;
  painted = std::move(n);
  if (nothingMoves(painted.snap)) {
    paintQuiet.store(true);
  } else if (paintQuiet.exchange(false)) {
    tickWaker->Poke();  // back to the full rate now, not after a quiet period
  }
  return changed;
}

bool shell::nothingMoves(const core::Snapshot& snap) const {
  if (guideCancel || permissionPending) return false;
  // A session moves while its microphone is live (the level drives the visuals); one left open
  // and muted after a conversation ended shows nothing that changes by itself.
  if ((snap.SessionOpen && !snap.Muted) || snap.Speaking || snap.Hearing ||
      !snap.Dictation.empty()) {
    return false;
  }
  if (phase != orb::Phase::Off) return false;
  if (strip) {
    if (strip->visible || strip->shown || strip->leaving || strip->finishing || strip->dragging) {
      return false;
    }
    if (strip->visual && (strip->visual->shown || strip->visual->closingAt != Time{})) return false;
    // The open panel draws the orb in its row: it moves while its frame is not a still one.
    if (panelOpen && strip->visual && !strip->frame.Static) return false;
  }
  return true;
}

void shell::primaryAction(State st) {
  switch (st) {
    case State::StateOff:
      requestVoice(core::VoiceAction::VoiceToggleConversation);
      return;
    case State::StateSpeak:
      send({actionKind::stopPlayback, {}, false, {}});
      return;
    case State::StateWork:
      detailOpen = true;
      invalidate();
      return;
    case State::StatePermissionDenied:
      // Linux desktops have no common address for the microphone's permission (it lives in the
      // sound server, a sandbox portal or the desktop's own privacy page), so the answer is the
      // way there in words, on the panel's notice line.
      errText = std::string(messages().Panel.ErrorOpenSettings);
      refresh();
      return;
    default:
      return;
  }
}

}  // namespace qv::desktop
