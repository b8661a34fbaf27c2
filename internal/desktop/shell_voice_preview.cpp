// The voice preview: each voice row's Preview button speaks a sample with the drafted voice and
// any typed speech keys. An open conversation session is paused for it and reopened afterwards,
// unless the user (or a newer session) already reopened it. Starting, finishing and the texts of
// the rows run on the UI thread; the job runs on a thread of its own and its session steps on
// the shell's worker.

#include <memory>
#include <mutex>
#include <optional>

#include "internal/base/chan.h"
#include "internal/base/gofmt.h"
#include "internal/base/strings.h"
#include "internal/desktop/settings/settings_voice.h"
#include "internal/desktop/settings/voice_preview.h"
#include "internal/desktop/shell.h"
#include "internal/speech/catalog/catalog.h"

namespace qv::desktop {

// --- The shell's side.

std::string shell::previewButtonLabel(std::string_view lang) const {
  i18n::Messages m = messages();
  if (previewing && previewLang == lang) return std::string(m.Settings.VoicePreviewing);
  return std::string(m.Settings.VoicePreview);
}

std::string shell::previewReason() const {
  if (hasSpeechDraft()) return "";
  return voiceKey;
}

bool shell::previewDisabled() const {
  return saving || quitting || previewing || !previewReason().empty();
}

std::string shell::previewStatusLine(std::string_view lang, bool primary) const {
  i18n::Messages m = messages();
  if (!previewErr.empty() && previewLang == lang) return previewErr;
  if (previewing && previewLang == lang && previewPaused) {
    return std::string(m.Settings.VoicePreviewPaused);
  }
  if (primary) {
    if (std::string why = previewReason(); !why.empty()) {
      return Sprintf(m.Settings.VoicePreviewNeedsKey, why);
    }
  }
  return "";
}

Error shell::sessionAction(std::function<Error()> step) {
  struct answer {
    Error err;
  };
  auto result = std::make_shared<Chan<answer>>(1);
  // The job answers through the channel; the worker's own error line stays untouched, since a
  // preview's failures belong on its row.
  bool queued = !quitting && jobs.TrySend([step = std::move(step), result]() -> Error {
    result->TrySend(answer{step()});
    return nullptr;
  });
  i18n::Messages m = app->Messages();
  if (!queued) return qv::New(std::string(m.Settings.WindowBusy));
  Result<answer> got = result->Recv(doneCtx_);
  if (!got) return qv::New(std::string(m.Settings.WindowExiting));
  return got->err;
}

void shell::startVoicePreview(const std::string& lang) {
  if (saving || quitting || previewing) return;
  uint64_t epoch = ++previewEpoch;
  previewing = true;
  previewErr.clear();
  previewLang = lang;
  // Ending the UI stops the sample too.
  auto [ctx, cancel] = WithCancel(doneCtx_);
  previewCancel = cancel;

  previewJob job;
  job.messages = messages();
  job.ctx = ctx;
  job.config = draft;
  job.voice = previewVoiceFor(draft, lang);
  job.lang = lang;
  job.keys = takeTypedKeys(speechKeyFields);
  job.sessionWasOpen = app->state->Snapshot().SessionOpen;
  previewPaused = job.sessionWasOpen;

  previewDeps d;
  d.sessionAction = [this](std::function<Error()> step) { return sessionAction(std::move(step)); };
  d.endSession = [this] {
    action a;
    a.kind = actionKind::endSession;
    return app->perform(a);
  };
  d.openSession = [this] {
    action a;
    a.kind = actionKind::openSession;
    return app->perform(a);
  };
  d.session = [this] {
    core::Snapshot snap = app->state->Snapshot();
    return previewSession{snap.SessionOpen, snap.Generation};
  };
  d.previewVoice = [this](const Context& c, settings::Config cfg, std::string voice,
                          std::string language, SpeechKeys keys) {
    return app->PreviewVoice(c, std::move(cfg), std::move(voice), std::move(language),
                             std::move(keys));
  };
  d.clock = &clock_;

  workers.Add();
  spawn([this, job = std::move(job), d = std::move(d), epoch] {
    Error err = runVoicePreview(job, d);
    postToMain([this, epoch, err] { finishVoicePreview(epoch, err); });
    workers.Done();
  });
}

void shell::finishVoicePreview(uint64_t epoch, Error err) {
  if (epoch != previewEpoch) return;
  previewPaused = false;
  previewCancel = nullptr;
  previewing = false;
  // previewLang stays, so the text shows on the row that started the preview.
  previewErr = err ? err.Text() : "";
  invalidate();
}

}  // namespace qv::desktop
