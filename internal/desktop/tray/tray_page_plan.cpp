// The tray page's plan: which cards and start buttons the page shows for one paint.

#include "internal/desktop/tray/tray_page.h"
#include "internal/desktop/voice/strip_plan.h"

namespace qv::desktop {

namespace {

// The problem card, the first rule that matches; nullopt when nothing is wrong.
std::optional<trayRow> problemRow(State st, const core::Snapshot& snap, const i18n::Messages& m) {
  // Rules are checked in a fixed order, so a denied permission hides every later problem and a
  // used-up credit is shown even while the state is unready.
  trayRow r;
  r.Kind = trayRowKind::trayRowProblem;
  if (st == State::StatePermissionDenied) {
    r.Title = m.Panel.State.PermissionDenied;
    r.Fix = trayFix::trayFixPermission;
  } else if (snap.CreditExhausted) {
    r.Title = m.Tray.CreditExhausted;
    r.Fix = trayFix::trayFixCredit;
  } else if (st == State::StateUnready) {
    r.Title = m.Panel.State.Unready;
    r.Fix = trayFix::trayFixGuide;
  } else if (!snap.Ready && snap.DictationReady) {
    r.Title = m.Tray.ConversationUnready;
    r.Fix = trayFix::trayFixModel;
  } else {
    return std::nullopt;
  }
  return r;
}

std::optional<trayRow> voiceRow(const core::Snapshot& snap, const i18n::Messages& m, Time now) {
  // The strip's plan with no feedback supplies the dictation text and which dictation buttons
  // apply.
  stripPlan sp = planStrip(snap, stripFeedback{}, m, now);
  trayRow r;
  switch (snap.Voice.Mode) {
    case core::VoiceMode::VoiceConversation:
      r.Kind = trayRowKind::trayRowConversation;
      r.Title = m.VoiceStrip.Conversation;
      r.Detail = sp.Text;
      // A conversation always gets a card, whatever the strip shows; the mute label names what a
      // press would do, Unmute while muted.
      r.OpensPanel = true;
      r.CanEnd = true;
      r.MuteLabel = snap.Muted ? m.Panel.Unmute : m.Panel.Mute;
      return r;
    case core::VoiceMode::VoiceDictation: {
      if (!sp.Visible) return std::nullopt;
      r.Kind = trayRowKind::trayRowDictation;
      r.Title = m.VoiceStrip.Dictating;
      r.CanFinish = sp.CanFinish;
      r.CanCancelDictation = sp.CanCancel;
      // The running clock replaces the strip text only while dictation can be finished; otherwise,
      // or if the clock comes out empty, the strip's text is shown.
      std::string clock = sp.CanFinish ? dictationClock(snap.Voice.Since, now) : "";
      r.Detail = clock.empty() ? sp.Text : clock;
      return r;
    }
    default:
      return std::nullopt;
  }
}

// Whether the app would accept that voice action for this snapshot at this moment.
bool accepted(const core::Snapshot& snap, core::VoiceAction which) {
  return App::voiceAction(snap, which).has_value();
}

}  // namespace

trayPage planTrayPage(State st, const core::Snapshot& snap, const ViewModel& vm,
                      const i18n::Messages& m, Time now) {
  trayPage p;
  p.Summary = std::string(stateText(m.Panel.State, st));
  // Cards go in a fixed order: problem, confirmation, voice session, task.
  if (std::optional<trayRow> r = problemRow(st, snap, m)) p.Rows.push_back(std::move(*r));
  if (snap.Pending) {
    trayRow r;
    r.Kind = trayRowKind::trayRowConfirm;
    // A confirmation of the voice kind waits for a spoken answer; any other kind gets the hold
    // title.
    r.Title =
        snap.Pending->Kind == core::ConfirmationVoice ? m.Panel.State.Confirm : m.Panel.State.Hold;
    r.CanReview = true;
    if (vm.Pending && vm.Pending->Operation) r.Detail = vm.Pending->Operation->Label;
    p.Rows.push_back(std::move(r));
  }
  if (std::optional<trayRow> r = voiceRow(snap, m, now)) p.Rows.push_back(std::move(*r));
  // A task card appears even without a task view when the work can be cancelled; it is then titled
  // with the generic work text and cannot be opened.
  if (vm.Task || vm.CanCancelTask) {
    trayRow r;
    r.Kind = trayRowKind::trayRowTask;
    r.Title = vm.Task ? vm.Task->Title : std::string(m.Panel.State.Work);
    if (vm.Task) r.Detail = vm.TaskStatusLabel;
    r.CanOpenTask = vm.Task != nullptr;
    r.CanCancelTask = vm.CanCancelTask;
    r.Others = vm.TaskOthers;
    p.Rows.push_back(std::move(r));
  }
  core::VoiceMode mode = snap.Voice.Mode;
  p.Compact = mode != core::VoiceMode::VoiceNone;
  // A denied microphone permission blocks both starts; otherwise a start is offered only when its
  // mode is ready, not already active and accepted by the app.
  bool allowed = st != State::StatePermissionDenied;
  p.CanStartConversation = allowed && snap.Ready && mode != core::VoiceMode::VoiceConversation &&
                           accepted(snap, core::VoiceAction::VoiceToggleConversation);
  p.CanStartDictation = allowed && snap.DictationReady && mode != core::VoiceMode::VoiceDictation &&
                        accepted(snap, core::VoiceAction::VoiceToggleDictation);
  return p;
}

int trayStartsHeight(const trayPage& p) {
  if (p.Compact) return trayCompactH;
  if (p.CanStartConversation && p.CanStartDictation) {
    // Both starts stack a full and a compact button: 44 + 8 + 32 = 84.
    return trayStartsH + trayStartGap + trayCompactH;
  }
  return trayStartsH;
}

int trayPageHeight(const trayPage& p) {
  // The fixed parts add 80 above the cards and 97 below, so an empty page is 177; each card adds
  // 106 and a start block adds its height plus 12, so both starts with no cards give 177 + 84 + 12
  // = 273.
  int h = trayPagePad + trayHeaderH + trayStatusH + traySection;
  h += static_cast<int>(p.Rows.size()) * (trayRowH + trayRowGap);
  if (p.CanStartConversation || p.CanStartDictation) h += trayStartsHeight(p) + traySection;
  return h + trayDividerH + trayNavGap + trayFooterH + trayPagePad;
}

}  // namespace qv::desktop
