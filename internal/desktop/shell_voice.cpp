// Voice requests: every voice command of the desktop (hotkeys, strip, panel, tray page) is judged
// against the state the user sees, stamped with its revision and performed on the worker, where
// the microphone permission is asked for before anything opens the microphone.

#include <optional>

#include "internal/core/errors.h"
#include "internal/desktop/shell.h"

namespace qv::desktop {

namespace {

// Whether `v` would open the microphone in the state `snap`.
bool opensMicrophone(const action& v, const core::Snapshot& snap) {
  if (v.kind != actionKind::controlVoice) return false;
  switch (v.voice.Action) {
    case core::VoiceAction::VoiceToggleConversation:
      return snap.Voice.Mode != core::VoiceMode::VoiceConversation;
    case core::VoiceAction::VoiceToggleDictation:
      return snap.Voice.Mode != core::VoiceMode::VoiceDictation;
    case core::VoiceAction::VoiceBeginConversationInput:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string voiceFailureText(const i18n::Messages& m, const action& v, const Error& err) {
  if (!err) return "";
  bool voice = v.kind == actionKind::controlVoice;
  if (voice && v.voice.Action == core::VoiceAction::VoiceEndConversation) {
    return std::string(m.VoiceStrip.StopFailed);
  }
  if (voice && Is(err, core::ErrVoiceBusy)) return std::string(m.VoiceStrip.Busy);
  if (voice && Is(err, core::ErrVoiceStale)) return std::string(m.VoiceStrip.Stale);
  return std::string(m.Dictation.NoCapture);
}

void shell::onMain(std::function<void()> fn) {
  if (postMain) {
    postMain(std::move(fn));
    return;
  }
  platform->Post(std::move(fn));
}

void shell::requestVoice(core::VoiceAction which) {
  voiceErr.clear();
  voiceErrAt = Time{};
  core::Snapshot snap = app->state->Snapshot();
  Result<action> a = App::voiceAction(snap, which);
  if (!a) {
    action refused;
    refused.kind = actionKind::controlVoice;
    refused.voice.Action = which;
    voiceErr = voiceFailureText(messages(), refused, a.error());
    voiceErrAt = clock();
    refreshStripForPaint(clock());
    return;
  }
  core::VoiceMode mode = snap.Voice.Mode;
  bool startsDictation =
      which == core::VoiceAction::VoiceToggleDictation && mode != core::VoiceMode::VoiceDictation;
  bool startsConversation = which == core::VoiceAction::VoiceToggleConversation &&
                            mode != core::VoiceMode::VoiceConversation;
  if (startsDictation || startsConversation) closeTrayPage();
  if (startsDictation) prepareStripForDictation();
  if (startsConversation) prepareStripForConversation();
  enqueueVoice(*a);
}

bool shell::enqueueVoice(const action& v) {
  bool marked = false;
  if (opensMicrophone(v, app->state->Snapshot()) && !permissionPending && app->Runner() &&
      !restartRequired) {
    // While no session is open the strip now says it waits for the permission.
    permissionPending = true;
    marked = true;
  }
  if (enqueue([this, v] { return voicePerform(v); })) return true;
  if (marked) permissionPending = false;
  refreshStripForPaint(clock());
  return false;
}

Error shell::voicePerform(const action& v) {
  // Clears the permission mark on the UI thread once the action has been carried out.
  struct clearMark {
    explicit clearMark(shell* sh) : s(sh) {}
    clearMark(const clearMark&) = delete;
    clearMark& operator=(const clearMark&) = delete;
    shell* s;
    ~clearMark() {
      s->onMain([s = s] {
        s->permissionPending = false;
        s->refresh();
      });
    }
  };
  std::optional<clearMark> mark;
  if (opensMicrophone(v, app->state->Snapshot())) {
    // A press while start-up still loads the first runtime waits for it.
    if (!app->AwaitRunner() || restartRequired) {
      // Nothing can open the microphone now; the request is dropped without an error.
      permissionPending = false;
      return nullptr;
    }
    permissionPending = true;
    mark.emplace(this);
    Error perm = ops.ensureMic          ? ops.ensureMic()
                 : microphonePermission ? microphonePermission()
                                        : nullptr;
    if (perm) {
      onMain([this] { permissionDenied = true; });
      setVoiceError(v, perm);
      return perm;
    }
    onMain([this] { permissionDenied = false; });
  }
  if (Error err = app->perform(v)) {
    setVoiceError(v, err);
    return err;
  }
  return nullptr;
}

void shell::setVoiceError(const action& v, Error err) {
  std::string text = voiceFailureText(messages(), v, err);
  onMain([this, text] {
    voiceErr = text;
    voiceErrAt = clock();
    refresh();
  });
}

}  // namespace qv::desktop
