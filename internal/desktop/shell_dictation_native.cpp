// The dictation pages on the shell: the host they reach the App, the settings, the worker and the
// strip through, built around the shell, and placing the strip again when its attachment changes.
// UI thread.

#include <cmath>
#include <ctime>

#include "internal/base/gofmt.h"
#include "internal/base/strings.h"
#include "internal/base/utf8.h"
#include "internal/desktop/dictation/dictation_native.h"
#include "internal/desktop/shell.h"
#include "internal/desktop/voice/strip.h"
#include "internal/i18n/timefmt.h"

namespace qv::desktop {

// --- The shell's side.

void shell::buildDictationPages() {
  // The host gathers everything the dictation pages reach the shell through: callbacks that
  // forward to shell methods, and raw pointers to shell fields. The pages read and write those
  // fields directly, so the shell that owns `dictation` must outlive it.
  dictationHost h;
  h.app = app;
  h.clock = &clock_;
  h.messages = [this] { return messages(); };
  h.dark = [this] { return dark(); };
  h.post = [this](std::function<void()> fn) { onMain(std::move(fn)); };
  h.spawn = [this](std::function<void()> fn) { spawn(std::move(fn)); };
  h.enqueue = [this](std::function<Error()> j) { return enqueue(std::move(j)); };
  h.invalidate = [this] { invalidate(); };
  h.refresh = [this] { refresh(); };
  h.clipboard = [this](std::string_view text) { return platform->SetClipboardText(text); };
  h.dialog = [this](const ui::MessageDialogOptions& o) { return platform->MessageDialog(o); };
  // The shell's preview hook may be unset, so the call is guarded rather than forwarded blindly.
  h.cancelVoicePreview = [this] {
    if (cancelVoicePreview) cancelVoicePreview();
  };
  h.openSettings = [this](int t) { openSettings(t); };
  h.refreshStrip = [this] { refreshVoiceStrip(clock()); };
  h.relayoutStrip = [this] { relayoutVoiceStrip(); };
  // These point into the shell itself: what the pages write here is what the shell draws next.
  h.errText = &errText;
  h.retrying = &retrying;
  h.saving = &saving;
  h.restartRequired = &restartRequired;
  h.langMenuOpen = &languageListOpen;
  h.voiceErr = &voiceErr;
  h.voiceErrAt = &voiceErrAt;
  h.list = &dictationList;
  // The committed settings and the preferences that apply at once, through the façade.
  dictationSettings& st = h.settings;
  st.historyKeep = [this] { return app->Settings().DictationHistoryKeep; };
  st.audioCap = [this] { return app->Settings().DictationAudioCap; };
  st.targetLanguage = [this] { return app->Settings().DictationTargetLanguage; };
  st.hotwords = [this] { return app->Settings().ASRHotwords; };
  st.setHistoryKeep = [this](std::string v) { return app->SetHistoryKeep(std::move(v)); };
  st.setAudioCap = [this](std::string v) { return app->SetAudioCap(std::move(v)); };
  st.setTargetLanguage = [this](std::string v) {
    return app->SetDictationTargetLanguage(std::move(v));
  };
  // The committed configuration is copied now, with only the hotwords replaced. The returned
  // function captures the App pointer and that copy, not the shell, and applies them whenever it
  // is later run. Settings committed in between are overwritten by this copy.
  st.applyHotwords = [this](std::vector<std::string> words) -> dictationSettings::hotwordSave {
    settings::Config cfg = app->Settings();
    cfg.ASRHotwords = std::move(words);
    App* a = app;
    return [a, cfg = std::move(cfg)] {
      FlagResult r = a->ApplySettings(cfg, "", {});
      return std::pair<bool, Error>{r.Value, r.Err};
    };
  };
  // Only these two keys reach the draft; any other key is ignored.
  st.draft = [this](std::string_view key, std::string v) {
    if (key == "dictation_history_keep") draft.DictationHistoryKeep = std::move(v);
    if (key == "dictation_audio_cap") draft.DictationAudioCap = std::move(v);
  };
  // The window state file is read once, on the first call; later calls return the cached row.
  h.savedRow = [this] {
    if (!windowStateLoaded) {
      windowStateLoaded = true;
      windowState = loadWindowState(app->windowStatePath);
    }
    return windowState.Dictation;
  };
  dictation = std::make_unique<dictationPages>(std::move(h));
}

// Nothing is placed while there is no strip, it is hidden, or the windows are already gone.
void shell::relayoutVoiceStrip() {
  if (!strip || !strip->visible || windowsDestroyed) return;
  voiceStrip& s = *strip;
  ui::Rect work = s.targetWork;
  // A zero width means no target work area was recorded, so the current work area stands in.
  if (work.Width == 0) work = currentWorkArea().first;
  placeVoiceStrip(s.rect, work);
  // Only a strip that has a window is redrawn; the rect alone is updated otherwise.
  if (s.win) ops.invalidate(s.win.get());
}

}  // namespace qv::desktop
