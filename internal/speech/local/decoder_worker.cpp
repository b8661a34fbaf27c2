// The local decoder's construction, its recognition worker and its Close.

#include <cstdio>
#include <string>
#include <utility>

#include "internal/base/gofmt.h"
#include "internal/base/strings.h"
#include "internal/speech/contract/errors.h"
#include "internal/speech/local/decoder.h"

namespace qv::speech {

namespace {

using core::SpeechEvent;
using core::SpeechEventKind;

void speechLog(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

// Verifies the packs needed, either "asr" and "vad" or only "vad", then builds the recogniser only
// when asked and the detector always. Either failure returns its own init error. A guard that
// cannot be built is only logged.
Result<std::unique_ptr<nativeDecoder>> build(const Config& cfg, bool withRecognizer) {
  if (Error err = validateFor(cfg, withRecognizer ? std::vector<std::string_view>{"asr", "vad"}
                                                  : std::vector<std::string_view>{"vad"})) {
    return err;
  }
  std::unique_ptr<asrEngine> recognizer;
  if (withRecognizer) {
    Result<std::unique_ptr<OfflineRecognizer>> rec = NewOfflineRecognizer(recognizerConfig(cfg));
    if (!rec) return initFailed(errASRInit, rec.error());
    recognizer = engineRecognizer(std::move(*rec));
  }
  Result<std::unique_ptr<VoiceDetector>> vad = NewVoiceDetector(detectorConfig(cfg));
  if (!vad) return initFailed(errVADInit, vad.error());
  std::unique_ptr<voiceGuard> guard;
  if (Result<std::unique_ptr<voiceGuard>> g = newCEDGuard(cfg)) {
    guard = std::move(*g);
  } else {
    // Segments then carry no speech score; the host falls back on the text alone.
    speechLog(Sprintf("speech: CED guard unavailable: %v", g.error()));
  }
  return std::make_unique<nativeDecoder>(engineDetector(std::move(*vad)), std::move(recognizer),
                                         std::move(guard));
}

}  // namespace

Result<std::unique_ptr<nativeDecoder>> NewDecoder(const Config& cfg) { return build(cfg, true); }

Result<std::unique_ptr<nativeDecoder>> NewVADOnlyDecoder(const Config& cfg) {
  return build(cfg, false);
}

nativeDecoder::nativeDecoder(std::unique_ptr<vadEngine> v, std::unique_ptr<asrEngine> rec,
                             std::unique_ptr<voiceGuard> g)
    : vad(std::move(v)), recognizer(std::move(rec)), guard(std::move(g)) {
  // done and closeDone are set before the thread starts because work reads done at once. Close
  // stops the worker through closeDone.
  auto [ctx, cancel] = WithCancel(Background());
  done = ctx;
  closeDone = cancel;
  worker = std::jthread([this] { work(); });
}

nativeDecoder::~nativeDecoder() { (void)Close(); }

// call_once makes a second call, including the one from the destructor, do nothing. Cancelling
// first lets queue.Recv return, and joining ensures no worker still uses the engines. They are
// then released under captureMu. The result is always nullptr.
Error nativeDecoder::Close() {
  std::call_once(closeOnce, [this] {
    closeDone();
    if (worker.joinable()) worker.join();
    std::lock_guard lock(captureMu);
    vad.reset();
    recognizer.reset();
    if (guard) guard->close();
    guard.reset();
  });
  return nullptr;
}

// Runs until cancellation or a failed receive. A complete Final event gets words and a guard
// score, unless its epoch has moved on since the job was queued. A stale event is dropped, except
// a Final one without InputID, which goes out stripped of its results. Events with InputID go
// through publish; all others go through deliver. A true result from Send ends the loop.
void nativeDecoder::work() {
  for (;;) {
    if (done.Done()) break;
    Result<segmentJob> next = queue.Recv(done);
    if (!next) break;
    segmentJob& job = *next;
    SpeechEvent& ev = job.event;
    bool stale = job.epoch != epoch.load();
    if (ev.Kind == SpeechEventKind::Final && ev.Recognition.Complete) {
      if (!stale && recognizer) infer(job.samples, ev.Recognition);
      if (!stale && guard && !job.skipGuard) {
        auto [score, available] = guard->score(job.guardSamples);
        if (available) ev.Recognition.Evidence = {true, score};
      }
      // The epoch is checked again because it can change during the slow recognition and tagging.
      stale = job.epoch != epoch.load();
    }
    if (stale) {
      if (ev.Kind != SpeechEventKind::Final || ev.InputID != 0) continue;
      // The host still learns that the segment it saw start has ended, without its words.
      ev.Recognition.Text.clear();
      ev.Recognition.Emotion = {};
      ev.Recognition.Evidence = {};
      ev.Recognition.Complete = false;
    }
    if (ev.InputID != 0) {
      // If publish refuses because the epoch changed, the event is dropped and the loop goes on,
      // unless the decoder is closing.
      if (!publish(job.epoch, ev) && done.Done()) break;
      continue;
    }
    if (deliver.Send(done, std::move(ev))) break;
  }
  // Closing deliver tells its reader that no more events will come.
  deliver.Close();
}

// Empty samples leave rec untouched. A label is set only when the segment has at least
// emotionMinSamples and the label normalises to non-empty; it then gets the value 0 and "local".
void nativeDecoder::infer(const std::vector<float>& samples, core::Recognition& rec) {
  if (samples.empty()) return;
  Result<Recognition> r = recognizer->recognize(16000, samples);
  if (!r) {
    // The segment keeps its times and goes out without words, like one nobody said anything in.
    speechLog(Sprintf("speech: recognition failed: %v", r.error()));
    return;
  }
  rec.Text = std::string(TrimSpace(r->Text));
  if (samples.size() >= emotionMinSamples) {
    std::string label = core::NormalizeEmotionLabel(r->Emotion);
    if (!label.empty()) rec.Emotion = {std::move(label), 0, "local"};
  }
}

// TrySend does not block. When the channel is full, publish waits publishRetry on windowRetire if
// one is set, otherwise on done, and then tries again. It returns false once the epoch has moved
// or the decoder is closing.
bool nativeDecoder::publish(uint64_t ep, const SpeechEvent& ev) {
  for (;;) {
    std::optional<Context> retire;
    {
      // The epoch test and the send share the lock with the round change, so nothing of a
      // retired window round is ever delivered.
      std::lock_guard lock(retireMu);
      if (ep != epoch.load()) return false;
      if (deliver.TrySend(ev)) return true;
      retire = windowRetire;
    }
    (retire ? *retire : done).WaitFor(publishRetry);
    if (done.Done()) return false;
  }
}

}  // namespace qv::speech
