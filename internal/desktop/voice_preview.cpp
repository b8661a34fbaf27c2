// The voice preview: each voice row's Preview button speaks a sample with the drafted voice and
// any typed speech keys. An open conversation session is paused for it and reopened afterwards,
// unless the user (or a newer session) already reopened it. Starting, finishing and the texts of
// the rows run on the UI thread; the job runs on a thread of its own and its session steps on
// the shell's worker.

#include "internal/desktop/voice_preview.h"

#include <memory>
#include <mutex>
#include <optional>

#include "internal/base/chan.h"
#include "internal/base/gofmt.h"
#include "internal/base/strings.h"
#include "internal/desktop/settings_voice.h"
#include "internal/desktop/shell.h"
#include "internal/speech/catalog/catalog.h"

namespace qv::desktop {

// --- Choosing the voice and the keys.

std::string previewVoiceFor(const settings::Config& draft, std::string_view lang) {
  settings::VoiceChoice pair = draft.VoiceSlots();
  std::string id(TrimSpace(lang == "en" ? pair.En : pair.Zh));
  if (!id.empty()) return id;
  return speech::catalog::DefaultVoice(draft.TTSProvider, lang == "en" ? "en" : "zh");
}

SpeechKeys takeTypedKeys(std::map<std::string, keyField>& inputs) {
  SpeechKeys keys;
  for (auto& [id, f] : inputs) {
    f.value = std::string(TrimSpace(f.value));
    if (!f.value.empty()) keys[id] = f.value;
  }
  return keys;
}

std::string redactTypedKeys(std::string text, const SpeechKeys& keys) {
  for (const auto& [id, key] : keys) {
    for (std::string_view k : {std::string_view(key), TrimSpace(key)}) {
      if (!k.empty()) text = ReplaceAll(text, k, "***");
    }
  }
  return text;
}

// --- The job.

Error restorePausedSession(const Context& ctx, uint64_t paused, const previewDeps& d,
                           const i18n::Messages& m) {
  Error last;
  for (int i = 0; i < restoreAttempts && !ctx.Done(); ++i) {
    if (i > 0 && Sleep(ctx, restoreBackoff, *d.clock)) break;
    // The step runs on the worker; what it reports is read here after it answered (or, when
    // the UI ended first, not at all).
    auto next = std::make_shared<std::optional<uint64_t>>();
    auto mu = std::make_shared<std::mutex>();
    Error err = d.sessionAction([ctx, paused, d, next, mu]() -> Error {
      if (ctx.Done()) return nullptr;
      previewSession now = d.session();
      // A session the user reopened, or a newer one, is left alone.
      if (now.open || now.generation != paused) return nullptr;
      Error err = d.openSession();
      if (err) {
        uint64_t gen = d.session().generation;
        std::lock_guard<std::mutex> lock(*mu);
        *next = gen;
      }
      return err;
    });
    if (!err) return nullptr;
    last = err;
    std::lock_guard<std::mutex> lock(*mu);
    if (next->has_value()) paused = **next;
  }
  if (!last) return nullptr;
  return qv::New(Sprintf(m.Settings.VoicePreviewRestoreFailed, last.Text()));
}

Error runVoicePreview(const previewJob& job, const previewDeps& d) {
  const i18n::SettingsText& s = job.messages.Settings;
  std::optional<uint64_t> paused;
  Error failure;
  if (job.sessionWasOpen) {
    struct noted {
      std::mutex mu;
      bool ran = false;      // guarded by mu
      previewSession after;  // guarded by mu
    };
    auto n = std::make_shared<noted>();
    Error err = d.sessionAction([d, n]() -> Error {
      Error err = d.endSession();
      previewSession after = d.session();
      std::lock_guard<std::mutex> lock(n->mu);
      n->ran = true;
      n->after = after;
      return err;
    });
    std::lock_guard<std::mutex> lock(n->mu);
    if (!err) {
      paused = n->after.generation;
    } else if (n->ran && n->after.open) {
      // Nothing was stopped: playing now would speak over a live microphone.
      failure = qv::New(Sprintf(s.VoicePreviewPauseFailed, err.Text()));
    } else {
      failure = qv::New(std::string(s.VoicePreviewPauseUnconfirmed));
      if (n->ran) paused = n->after.generation;
    }
  }
  if (!failure) {
    if (Error err = d.previewVoice(job.ctx, job.config, job.voice, job.lang, job.keys)) {
      failure = qv::New(Sprintf(s.VoicePreviewFailed, redactTypedKeys(err.Text(), job.keys)));
    }
  }
  if (paused && !job.ctx.Done()) {
    if (Error err = restorePausedSession(job.ctx, *paused, d, job.messages)) failure = err;
  }
  return failure;
}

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
