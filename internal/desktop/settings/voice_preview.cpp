// The voice preview's job: the voice a preview speaks with, the typed keys it takes and keeps out
// of its error text, and the run that pauses an open conversation session, speaks the sample and
// reopens the session. The job runs on a thread of its own.

#include "internal/desktop/settings/voice_preview.h"

#include <memory>
#include <mutex>
#include <optional>

#include "internal/base/chan.h"
#include "internal/base/gofmt.h"
#include "internal/base/strings.h"
#include "internal/desktop/settings/settings_voice.h"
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

}  // namespace qv::desktop
