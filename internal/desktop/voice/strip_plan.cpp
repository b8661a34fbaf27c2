/*
 * Turns one snapshot of shared voice state, the last dictation result line and the message table
 * into the strip's plan for one paint. planStrip picks one of three states, first match wins: a
 * conversation, a busy dictation, or an idle dictation showing its result line. composeStripPlan
 * then turns off repair actions that cannot run, lets notices replace the plan, and sets the panel
 * control's direction. stripPlanWithCompletion and panelRowFallback replace a plan only when it
 * shows nothing. voiceFailureText maps a failed request to strip text.
 */
#include "internal/desktop/voice/strip_plan.h"

#include "internal/base/gofmt.h"
#include "internal/base/strings.h"
#include "internal/core/errors.h"
#include "internal/desktop/app/app.h"

namespace qv::desktop {

namespace {

using core::ConversationTurn;
using core::VoiceMode;

// Whitespace-only heard text counts as nothing heard, so no repair is offered for it.
bool hasNonBlank(std::string_view s) { return !TrimSpace(s).empty(); }

// A record whose Outcome equals this asks the user for translation consent.
constexpr std::string_view translationUnavailable = "translation-unavailable";

}  // namespace

// A conversation counts as active even with Trouble set. For dictation only the busy branch and
// the completion plate set Label, so result lines and notices are never active.
bool stripActive(const stripPlan& p) {
  if (!p.Visible) return false;
  if (p.Mode == VoiceMode::VoiceConversation) return true;
  return p.Mode == VoiceMode::VoiceDictation && !p.Label.empty() && !p.Trouble;
}

bool runningDictation(const stripPlan& p) {
  return p.Visible && p.Mode == VoiceMode::VoiceDictation && !p.Label.empty() && !p.Trouble;
}

// Each bool adds 0 or 1. CanCancelRound, CanRestoreAutomatic, CanChooseLanguage, CanCopyOriginal,
// CanRetryTranslation and NeedsTranslationConsent are not counted.
int stripControls(const stripPlan& p) {
  return p.CanUseOriginal + p.CanRetry + p.CanDismiss + p.CanCancel + p.CanFinish + p.CanTalk +
         p.CanSend + p.CanToggleConversation + p.CanEndConversation + p.CanExpand;
}

std::string dictBarResult(std::string_view line, Time at, Time now) {
  if (line.empty() || at == Time{} || now - at >= dictBarResultFor) return "";
  return std::string(line);
}

std::string stripResult(const core::Snapshot& s, const stripFeedback& f, Time now) {
  // The line belongs only to the idle dictation it came from. A new busy dictation, or a voice ID
  // that differs from the feedback's, hides it.
  if (s.Voice.Mode != VoiceMode::VoiceDictation || s.Voice.Busy || s.Voice.ID != f.ID) return "";
  // A trouble line stays until it is dismissed or replaced.
  if (f.Trouble) return f.Text;
  return dictBarResult(f.Text, f.At, now);
}

std::string dictationClock(Time since, Time now) {
  if (since == Time{} || now < since) return "";
  // Seconds are truncated: 999 ms gives "0:00". Minutes are not wrapped into hours, so one hour
  // gives "60:00".
  int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(now - since).count();
  return Sprintf("%d:%02d", secs / 60, secs % 60);
}

stripPlan planStrip(const core::Snapshot& s, const stripFeedback& f, const i18n::Messages& m,
                    Time now) {
  const i18n::VoiceStripText& t = m.VoiceStrip;
  const core::VoiceState& v = s.Voice;
  stripPlan p;
  // Conversation: being muted outranks every turn phase, and only the idle turn can carry Trouble.
  if (v.Mode == VoiceMode::VoiceConversation) {
    p.Visible = true;
    p.Mode = VoiceMode::VoiceConversation;
    p.CanToggleConversation = p.CanEndConversation = p.CanExpand = true;
    p.Label = std::string(t.ConversationShort);
    if (s.Muted) {
      p.Text = std::string(t.Muted);
    } else if (v.ConversationTurn == ConversationTurn::ConversationStarting) {
      p.Text = std::string(t.MicStarting);
      p.CanCancelRound = true;
    } else if (v.ConversationTurn == ConversationTurn::ConversationRecording) {
      p.Text = std::string(t.SendShort);
      p.CanSend = p.CanCancelRound = true;
    } else if (v.ConversationTurn == ConversationTurn::ConversationFinishing) {
      p.Text = std::string(t.ManualFinishing);
      p.CanCancelRound = true;
    } else {
      p.Text = std::string(t.TalkShort);
      p.CanTalk = true;
      if (v.ConversationInput == core::ConversationInput::ConversationManual) {
        p.CanRestoreAutomatic = true;
      } else {
        p.Subtitle = std::string(t.Listening);
      }
      p.Trouble = v.ConversationFailure != core::ConversationInputFailure::ConversationInputOK;
    }
    return p;
  }
  // Busy dictation: Text starts as Recording and is then overridden in order. An empty phase means
  // the microphone is starting, polishing shows Tidying, and last, any non-listening phase with a
  // target language shows Translating. So delivering with no target still shows Recording.
  if (v.Mode == VoiceMode::VoiceDictation && v.Busy) {
    const std::string& phase = s.Dictation;
    bool listening = phase == core::DictationListening;
    bool polishing = phase == core::DictationPolishing;
    p.Visible = true;
    p.Mode = VoiceMode::VoiceDictation;
    p.Label = std::string(t.Dictation);
    p.Text = std::string(t.Recording);
    p.TargetLanguage = v.TargetLanguage;
    // The language can be changed while listening, or while polishing a dictation that already has
    // a target.
    p.CanChooseLanguage = listening || (polishing && !v.TargetLanguage.empty());
    if (phase.empty()) {
      p.Text = std::string(t.MicStarting);
    } else if (polishing) {
      p.Text = std::string(t.Tidying);
    }
    if (!v.TargetLanguage.empty() && !listening) p.Text = std::string(t.Translating);
    p.Tidying = polishing;
    p.CanFinish = listening;
    p.CanCancel = listening || (polishing && v.CanCancelProcessing);
    return p;
  }
  // Idle dictation: Mode is set even when the plan stays hidden. A result without trouble shows
  // only its text; a trouble line also carries its ID and record for the repair actions.
  if (v.Mode == VoiceMode::VoiceDictation) {
    p.Mode = VoiceMode::VoiceDictation;
    p.TargetLanguage = f.Record.TargetLanguage;
    p.Text = stripResult(s, f, now);
    if (p.Text.empty()) return p;
    p.Visible = true;
    p.Trouble = f.Trouble;
    if (!f.Trouble) return p;
    p.ID = f.ID;
    p.Record = f.Record;
    p.TargetLanguage = f.Record.TargetLanguage;
    p.CanDismiss = true;
    bool heard = hasNonBlank(f.Record.Heard);
    // A translated record offers copy and retranslate. A plain one offers the original text and a
    // retry, and retry needs a saved recording.
    if (!p.TargetLanguage.empty()) {
      p.CanCopyOriginal = p.CanRetryTranslation = heard;
      p.NeedsTranslationConsent = f.Record.Outcome == translationUnavailable;
    } else {
      p.CanUseOriginal = heard;
      p.CanRetry = !f.Record.Recording.empty();
    }
    return p;
  }
  return p;
}

stripPlan composeStripPlan(const core::Snapshot& s, const stripInputs& in, const i18n::Messages& m,
                           Time now) {
  stripPlan p = planStrip(s, in.feedback, m, now);
  // retrying is keyed by the record's string ID, not the numeric feedback ID.
  if (p.Trouble && in.retrying.count(p.Record.ID) > 0) {
    p.CanUseOriginal = false;
    p.CanRetry = false;
  }
  if (!in.canDeliver) p.CanUseOriginal = false;
  if (!in.canRetry) p.CanRetry = false;

  // A notice replaces the whole plan, so it drops any repair actions, label and mode.
  auto notice = [](std::string_view text, bool trouble) {
    stripPlan n;
    n.Visible = true;
    n.Text = std::string(text);
    n.Trouble = trouble;
    n.CanExpand = true;
    return n;
  };
  const i18n::ByState& st = m.Panel.State;
  // First match wins: a voice error younger than voiceErrorFor, then denied permission, then
  // pending permission, both only with no open session. Last comes a pending confirmation, and
  // only when nothing else is visible.
  if (!in.voiceErr.empty() && in.voiceErrAt != Time{} && now - in.voiceErrAt < voiceErrorFor) {
    p = notice(in.voiceErr, true);
  } else if (!s.SessionOpen && in.permissionDenied) {
    p = notice(st.PermissionDenied, true);
  } else if (!s.SessionOpen && in.permissionPending) {
    p = notice(st.PermissionPending, false);
  } else if (!p.Visible && s.Pending) {
    p = notice(s.Pending->Kind == core::ConfirmationVoice ? st.Confirm : st.Hold, false);
  }
  // Set after the overrides so notices get the panel direction too. ExpandDown is true when
  // exactly one of rowOnTop and panelOpen holds.
  p.PanelOpen = in.panelOpen;
  p.ExpandDown = in.rowOnTop != in.panelOpen;
  return p;
}

stripPlan stripPlanWithCompletion(const stripPlan& p, bool finishing, const i18n::Messages& m) {
  // A visible plan always wins over the plate.
  if (!finishing || p.Visible) return p;
  stripPlan c;
  c.Visible = true;
  c.Mode = VoiceMode::VoiceDictation;
  c.Tidying = true;
  c.Complete = true;
  c.Label = std::string(m.VoiceStrip.Dictation);
  c.Text = std::string(m.VoiceStrip.Tidying);
  return c;
}

// The fallback stays hidden. It exists for the row inside the panel and uses the same direction
// rule as composeStripPlan.
stripPlan panelRowFallback(const stripPlan& p, const stripInputs& in, const i18n::Messages& m) {
  if (p.Visible) return p;
  stripPlan off;
  off.Text = std::string(m.Panel.State.Off);
  off.CanExpand = true;
  off.PanelOpen = in.panelOpen;
  off.ExpandDown = in.rowOnTop != in.panelOpen;
  return off;
}

std::string voiceFailureText(const i18n::Messages& m, const action& v, const Error& err) {
  if (!err) return "";
  bool voice = v.kind == actionKind::controlVoice;
  // A failed end-of-conversation shows StopFailed whatever the error. Busy and stale errors get
  // their own text only for voice actions; everything else, non-voice actions included, shows
  // NoCapture.
  if (voice && v.voice.Action == core::VoiceAction::VoiceEndConversation) {
    return std::string(m.VoiceStrip.StopFailed);
  }
  if (voice && Is(err, core::ErrVoiceBusy)) return std::string(m.VoiceStrip.Busy);
  if (voice && Is(err, core::ErrVoiceStale)) return std::string(m.VoiceStrip.Stale);
  return std::string(m.Dictation.NoCapture);
}

}  // namespace qv::desktop
