#pragma once
// The voice preview's job: pause an open conversation session, speak a sample with a drafted
// voice, and reopen the session it paused. The shell (shell_voice_preview.cpp) starts it on a
// thread of its own with copies of everything it needs and hands its result back to the UI thread,
// where the preview epoch drops the result of a preview that was cancelled or superseded.
//
// Threads. `runVoicePreview` runs on the preview's thread and blocks it; the session steps it
// hands to `previewDeps::sessionAction` run on the shell's worker, one at a time with the other
// UI jobs. The deps' functions must be callable from the preview's thread. Nothing here holds a
// lock.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/desktop/app/preferences.h"
#include "internal/i18n/messages.h"
#include "internal/settings/config.h"

namespace qv::desktop {

// Tries to reopen a paused session, and the wait before each further try.
inline constexpr int restoreAttempts = 3;
inline constexpr Duration restoreBackoff = std::chrono::milliseconds(250);

// The session as a step sees it.
struct previewSession {
  bool open = false;
  uint64_t generation = 0;
};

// What the job needs of the shell and the façade.
struct previewDeps {
  // Runs a step on the worker and answers its error; Settings.WindowBusy when it could not be
  // handed in, Settings.WindowExiting when the UI ended first (the step may then never run).
  std::function<Error(std::function<Error()>)> sessionAction;
  std::function<Error()> endSession;
  std::function<Error()> openSession;
  std::function<previewSession()> session;
  // The façade's PreviewVoice.
  std::function<Error(const Context&, settings::Config, std::string voice, std::string lang,
                      SpeechKeys keys)>
      previewVoice;
  Clock* clock = &RealClock();  // the restore's waits
};

// One preview, with copies made on the UI thread when it started.
struct previewJob {
  bool sessionWasOpen = false;
  i18n::Messages messages;
  Context ctx;
  settings::Config config;
  std::string voice, lang;
  SpeechKeys keys;
};

// Pause, play, restore; the failure to show on the row (none when all went well). A failure
// text never holds a typed key.
Error runVoicePreview(const previewJob& job, const previewDeps& d);

// Reopens the session paused at `paused` (see the .cpp); Settings.VoicePreviewRestoreFailed with
// the last error when every try failed.
Error restorePausedSession(const Context& ctx, uint64_t paused, const previewDeps& d,
                           const i18n::Messages& m);

}  // namespace qv::desktop
