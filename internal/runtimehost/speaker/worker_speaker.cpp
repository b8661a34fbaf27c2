/*
 * Answer text flows from OnText into the splitter, which cuts sentences, runs the sentence hook
 * and feeds the queue. The queue's loop hands batches to sayFor, which claims a playback id for
 * the output's generation and calls the worker's Say. Announcements skip the queue and call the
 * worker directly. Both paths bracket Say with beginBatch and endBatch, while markFirstAudio
 * stamps the first sound. From that stamp a speaking rate is learned, and captureCut uses it on
 * StopSpeaking to estimate how much was heard. Outputs are replaced on Start, ResumeSpeaking and
 * read-aloud changes, and retired on EndSession, Close and destruction.
 */
#include "internal/runtimehost/speaker/worker_speaker.h"

#include "internal/base/gofmt.h"
#include "internal/base/utf8.h"
#include "internal/runtimehost/speaker/errors.h"
#include "internal/runtimehost/utterances/filters.h"
#include "internal/speech/contract/errors.h"
#include "internal/speech/text/sentences.h"

namespace qv::runtimehost {
namespace {

// The speech session as a worker, with the session's optional roles passed through.
class sessionWorker final : public SpeechWorker,
                            public speech::FirstAudioHookSetter,
                            public speech::InputWindowController {
 public:
  // Each optional role is looked up on the session at every call. A session without it yields
  // errInputWindowUnsupported, or silently drops the hook.
  explicit sessionWorker(std::shared_ptr<speech::Speech> s) : s(std::move(s)) {}
  Error Cue(const Context& ctx, const core::PCM& pcm) override { return s->Cue(ctx, pcm); }
  bool EchoEnabled() override { return s->EchoEnabled(); }
  Error EndSession() override { return s->EndSession(); }
  Error Say(const Context& ctx, uint64_t id, std::string_view text) override {
    return s->Say(ctx, id, text);
  }
  Error SetMuted(bool muted) override { return s->SetMuted(muted); }
  Error Start(const Context& ctx, uint64_t generation) override {
    return s->Start(ctx, generation);
  }
  Error StopSpeech() override { return s->StopSpeech(); }
  void SetFirstAudioHook(std::function<void()> hook) override {
    if (auto* h = dynamic_cast<speech::FirstAudioHookSetter*>(s.get())) {
      h->SetFirstAudioHook(std::move(hook));
    }
  }
  Error BeginInputWindow(const Context& ctx, uint64_t g, uint64_t id) override {
    if (auto* w = dynamic_cast<speech::InputWindowController*>(s.get())) {
      return w->BeginInputWindow(ctx, g, id);
    }
    return errInputWindowUnsupported;
  }
  Error FinishInputWindow(const Context& ctx, uint64_t g, uint64_t id) override {
    if (auto* w = dynamic_cast<speech::InputWindowController*>(s.get())) {
      return w->FinishInputWindow(ctx, g, id);
    }
    return errInputWindowUnsupported;
  }
  Error CancelInputWindow(const Context& ctx, uint64_t g, uint64_t id) override {
    if (auto* w = dynamic_cast<speech::InputWindowController*>(s.get())) {
      return w->CancelInputWindow(ctx, g, id);
    }
    return errInputWindowUnsupported;
  }

 private:
  const std::shared_ptr<speech::Speech> s;
};

class textSpeaker final : public Speaker {
 public:
  explicit textSpeaker(std::shared_ptr<core::State> s) : state(std::move(s)) {}
  // The reserved speech is always finished, so the state never stays speaking. A still-current id
  // reports synthesis as unavailable; a stale one reports the session as not open.
  Error Announce(const Context&, uint64_t id, std::string_view) override {
    const bool current = state->AcceptSpeech(id);
    state->FinishSpeech(id);
    if (current) return speech::ErrSynthesisUnavailable;
    return qv::New("runtimehost: the session is not open");
  }
  Error EndSession() override { return nullptr; }
  void Flush() override {}
  void OnText(std::string_view) override {}
  // Ids are still reserved so that callers' Reserve and Announce pairs keep the state consistent.
  uint64_t Reserve() override { return state->BeginSpeech(); }
  void ResumeSpeaking() override {}
  Error SetMuted(bool) override { return nullptr; }
  Error Start(const Context&, uint64_t) override { return nullptr; }
  Error StopSpeaking() override { return nullptr; }

 private:
  const std::shared_ptr<core::State> state;
};

}  // namespace

std::shared_ptr<Speaker> TextSpeaker(std::shared_ptr<core::State> state) {
  return std::make_shared<textSpeaker>(std::move(state));
}

std::shared_ptr<SpeechWorker> SessionWorker(std::shared_ptr<speech::Speech> session) {
  return std::make_shared<sessionWorker>(std::move(session));
}

WorkerSpeaker::WorkerSpeaker(std::shared_ptr<SpeechWorker> w, std::shared_ptr<core::State> s,
                             Clock& clock)
    : state(std::move(s)), word(std::move(w)), now(clock) {
  // logf stays empty unless timing is on, so sayFor and captureCut skip their log lines.
  if (timingEnabled()) logf = stderrLog;
}

std::shared_ptr<WorkerSpeaker> NewWorkerSpeaker(std::shared_ptr<SpeechWorker> worker,
                                                std::shared_ptr<core::State> state, Clock& clock) {
  // The constructor is private, so make_shared cannot reach it.
  std::shared_ptr<WorkerSpeaker> sp(new WorkerSpeaker(std::move(worker), std::move(state), clock));
  if (auto* hooked = dynamic_cast<speech::FirstAudioHookSetter*>(sp->word.get())) {
    // The hook holds only a weak pointer, so it neither keeps the speaker alive nor calls into a
    // destroyed one.
    hooked->SetFirstAudioHook([weak = std::weak_ptr<WorkerSpeaker>(sp)] {
      if (std::shared_ptr<WorkerSpeaker> p = weak.lock()) p->markFirstAudio();
    });
  }
  // An output is installed for the state's generation whether or not a session is open.
  sp->installOutput(sp->state->Snapshot().Generation);
  return sp;
}

// Closing the queue here joins its loop, which captures the raw this, before any member is
// destroyed.
WorkerSpeaker::~WorkerSpeaker() { retireOutput(); }

void WorkerSpeaker::installOutput(uint64_t generation) {
  // The queue's say calls and the splitter's sentences reach this speaker only while the output
  // is installed: retireOutput closes the queue (joining its loop) before the speaker can go.
  auto queue = std::make_shared<speech::SentenceQueue>(
      Background(), [this, generation](const Context& ctx, const std::string& text) {
        // The generation is fixed per output, so a batch outliving its session is refused by
        // BeginSpeechFor.
        return sayFor(ctx, generation, text);
      });
  std::weak_ptr<speech::SentenceQueue> weakQueue = queue;
  auto splitter = std::make_shared<speech::DeltaSpeaker>([this, weakQueue](const std::string& s) {
    std::function<void()> hook;
    {
      std::lock_guard<std::mutex> lock(mu);
      // The hook is copied under mu and called outside it, before the sentence is queued.
      hook = sentence;
    }
    if (hook) hook();
    if (std::shared_ptr<speech::SentenceQueue> q = weakQueue.lock()) q->Speak(s);
  });
  std::lock_guard<std::mutex> lock(mu);
  out = output{.queue = std::move(queue), .splitter = std::move(splitter)};
  // A new output reports read-aloud again on its first batch.
  reportedAnswer = false;
}

void WorkerSpeaker::retireOutput() {
  std::optional<output> old;
  {
    std::lock_guard<std::mutex> lock(mu);
    old = std::exchange(out, std::nullopt);
    batchFailures = 0;
    // Drop happens under mu, but Stop and Close happen after it is released. Close joins the
    // queue's loop, and that loop's sayFor takes mu, so holding mu there would deadlock.
    if (old) old->queue->Drop();
  }
  if (!old) return;
  old->splitter->Stop();
  old->queue->Close();
}

// Returns a copy of the shared pointers, so callers use the queue and splitter without holding mu.
std::optional<WorkerSpeaker::output> WorkerSpeaker::current() {
  std::lock_guard<std::mutex> lock(mu);
  return out;
}

void WorkerSpeaker::SetSpeechSuppressed(std::function<bool()> s) {
  std::lock_guard<std::mutex> lock(mu);
  suppressed = std::move(s);
}

void WorkerSpeaker::SetReporter(std::function<void(std::string_view)> r) {
  std::lock_guard<std::mutex> lock(mu);
  reporter = std::move(r);
}

void WorkerSpeaker::SetSentenceHook(std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(mu);
  sentence = std::move(hook);
}

void WorkerSpeaker::SetSpeechFailureHook(std::function<void(uint64_t, Error)> hook) {
  std::lock_guard<std::mutex> lock(mu);
  failure = std::move(hook);
}

void WorkerSpeaker::SetReadAloud(bool enabled) {
  {
    std::lock_guard<std::mutex> life(lifeMu);
    bool changed;
    {
      std::lock_guard<std::mutex> lock(mu);
      // Only a real change replaces the output. A new one is installed only when enabling, the
      // speaker is not closed and a session is open.
      changed = readAloud != enabled;
      readAloud = enabled;
    }
    if (changed) {
      retireOutput();
      const core::Snapshot snap = state->Snapshot();
      if (enabled && !closed && snap.SessionOpen) installOutput(snap.Generation);
    }
  }
  // Turning read-aloud off also cuts the worker's current playback, after lifeMu is released.
  if (!enabled) (void)word->StopSpeech();
}

Error WorkerSpeaker::Start(const Context& ctx, uint64_t generation) {
  std::lock_guard<std::mutex> life(lifeMu);
  if (closed) return qv::New("runtimehost: speaker is closed");
  // The old output is retired before the worker starts. If the worker fails to start, no output
  // remains.
  retireOutput();
  if (Error err = word->Start(ctx, generation)) return err;
  installOutput(generation);
  return nullptr;
}

Error WorkerSpeaker::EndSession() {
  std::lock_guard<std::mutex> life(lifeMu);
  retireOutput();
  {
    std::lock_guard<std::mutex> lock(mu);
    cut = {};
    inFlight.reset();
    // Clearing the learned rate makes the next session estimate cuts with defaultSpeakingRate.
    rate = 0;
  }
  return word->EndSession();
}

Error WorkerSpeaker::SetMuted(bool muted) { return word->SetMuted(muted); }
Error WorkerSpeaker::Cue(const Context& ctx, const core::PCM& pcm) { return word->Cue(ctx, pcm); }
bool WorkerSpeaker::EchoEnabled() { return word->EchoEnabled(); }

Error WorkerSpeaker::BeginInputWindow(const Context& ctx, uint64_t g, uint64_t id) {
  if (auto* w = dynamic_cast<speech::InputWindowController*>(word.get())) {
    return w->BeginInputWindow(ctx, g, id);
  }
  return errInputWindowUnsupported;
}

Error WorkerSpeaker::FinishInputWindow(const Context& ctx, uint64_t g, uint64_t id) {
  if (auto* w = dynamic_cast<speech::InputWindowController*>(word.get())) {
    return w->FinishInputWindow(ctx, g, id);
  }
  return errInputWindowUnsupported;
}

Error WorkerSpeaker::CancelInputWindow(const Context& ctx, uint64_t g, uint64_t id) {
  if (auto* w = dynamic_cast<speech::InputWindowController*>(word.get())) {
    return w->CancelInputWindow(ctx, g, id);
  }
  return errInputWindowUnsupported;
}

int WorkerSpeaker::TakeOverflowed() {
  std::optional<output> o = current();
  // Returns 0 when no output is installed.
  return o ? static_cast<int>(o->queue->TakeOverflowed()) : 0;
}

void WorkerSpeaker::OnText(std::string_view text) {
  std::optional<output> o;
  {
    std::lock_guard<std::mutex> lock(mu);
    // Text is discarded while read-aloud is off or no output exists.
    if (!readAloud) return;
    o = out;
  }
  if (o) o->splitter->Append(text);
}

void WorkerSpeaker::Flush() {
  std::optional<output> o;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (!readAloud) return;
    o = out;
  }
  if (o) o->splitter->Flush();
}

Error WorkerSpeaker::StopSpeaking() {
  std::lock_guard<std::mutex> life(lifeMu);
  // The cut is captured first, while inFlight still describes the batch being spoken. The stopped
  // output stays installed until ResumeSpeaking replaces it.
  captureCut();
  if (std::optional<output> o = current()) {
    o->splitter->Stop();
    o->queue->Drop();
  }
  return word->StopSpeech();
}

// This is the same as StopSpeaking minus the cut capture and the worker stop, so current playback
// continues.
void WorkerSpeaker::DiscardAnswer() {
  std::lock_guard<std::mutex> life(lifeMu);
  if (std::optional<output> o = current()) {
    o->splitter->Stop();
    o->queue->Drop();
  }
}

void WorkerSpeaker::ResumeSpeaking() {
  std::lock_guard<std::mutex> life(lifeMu);
  const core::Snapshot snap = state->Snapshot();
  // Returns without action when the speaker is closed or no session is open. Otherwise the output
  // is replaced by a fresh one for the open generation.
  if (closed || !snap.SessionOpen) return;
  retireOutput();
  installOutput(snap.Generation);
}

uint64_t WorkerSpeaker::Reserve() { return state->BeginSpeech(); }

Error WorkerSpeaker::Announce(const Context& ctx, uint64_t id, std::string_view text) {
  return announce(ctx, id, text, nullptr, false);
}

Error WorkerSpeaker::AnnounceAttention(const Context& ctx, uint64_t id, std::string_view text,
                                       std::function<void(Time)> started) {
  return announce(ctx, id, text, std::move(started), true);
}

core::CutShort WorkerSpeaker::TakeCut() {
  std::lock_guard<std::mutex> lock(mu);
  return std::exchange(cut, core::CutShort{});
}

void WorkerSpeaker::Close() {
  std::lock_guard<std::mutex> life(lifeMu);
  if (closed) return;
  closed = true;
  retireOutput();
}

bool WorkerSpeaker::CanAnnounce() {
  std::lock_guard<std::mutex> lock(mu);
  return readAloud && out.has_value();
}

bool WorkerSpeaker::Idle(uint64_t generation) {
  const core::Snapshot snap = state->Snapshot();
  // Idle means the right session is open, nothing is speaking in the state or on the worker,
  // read-aloud is on, and the queue holds nothing.
  if (!snap.SessionOpen || snap.Generation != generation || snap.Speaking) return false;
  std::optional<output> o;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (!readAloud || saying) return false;
    o = out;
  }
  return o && o->queue->Idle();
}

Error WorkerSpeaker::WaitIdle(const Context& ctx, uint64_t generation) {
  std::optional<output> o;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (readAloud) o = out;
  }
  if (!o) return ErrCanceled;
  if (Error err = o->queue->WaitIdle(ctx)) return err;
  {
    std::lock_guard<std::mutex> lock(mu);
    // If the output was replaced while waiting, the wait no longer speaks for this generation and
    // ends as cancelled.
    if (!out || out->queue != o->queue) return ErrCanceled;
  }
  return Idle(generation) ? nullptr : Error(ErrCanceled);
}

Error WorkerSpeaker::sayFor(const Context& ctx, uint64_t generation, const std::string& text) {
  std::function<bool()> quiet;
  {
    std::lock_guard<std::mutex> lock(mu);
    // With read-aloud off, or while suppressed, the batch is consumed silently and counts as a
    // success.
    if (!readAloud) return nullptr;
    quiet = suppressed;
  }
  // Suppressed: the batch is consumed without a sound.
  if (quiet && quiet()) return nullptr;

  uint64_t id;
  std::function<void(std::string_view)> report;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (Error err = ctx.Err()) return err;
    // The context check and the speech claim happen under mu. The state refuses the claim for a
    // generation it no longer allows, and the batch ends with an error.
    std::optional<uint64_t> begun = state->BeginSpeechFor(generation);
    if (!begun) return qv::New("runtimehost: speech was cancelled");
    id = *begun;
    if (reporter && !reportedAnswer) {
      reportedAnswer = true;
      report = reporter;
    }
  }
  if (report) report("read_aloud");

  beginBatch(text, false);
  {
    // saying is raised only after inFlight exists, because markFirstAudio needs both to stamp a
    // batch.
    std::lock_guard<std::mutex> lock(mu);
    saying = true;
  }
  const Error err = word->Say(ctx, id, text);
  {
    std::lock_guard<std::mutex> lock(mu);
    saying = false;
    // A success resets the count, so only consecutive failures lead to giving up.
    if (!err) batchFailures = 0;
  }
  endBatch(!err);
  state->FinishSpeech(id);

  // A cancelled or dropped batch is never a failure.
  if (!err || ctx.Done() || Is(err, ErrCanceled)) return err;
  bool giveUp;
  std::optional<output> o;
  std::function<void(uint64_t, Error)> hook;
  {
    std::lock_guard<std::mutex> lock(mu);
    // Example: fail, fail, succeed, fail counts only 1. Three failures in a row give up on the
    // third: the count resets, the splitter stops, the queue drops the rest and the failure hook
    // gets the generation.
    giveUp = ++batchFailures >= speechFailureLimit;
    if (giveUp) {
      batchFailures = 0;
      o = out;
      hook = failure;
    }
  }
  if (logf) {
    logf(Sprintf("speech_batch_failed gen=%d give_up=%v err=%v", generation, giveUp, err));
  }
  if (!giveUp) return err;
  if (o) {
    o->splitter->Stop();
    o->queue->Drop();
  }
  if (hook) hook(generation, err);
  return err;
}

Error WorkerSpeaker::announce(const Context& ctx, uint64_t id, std::string_view text,
                              std::function<void(Time)> started, bool attention) {
  {
    std::lock_guard<std::mutex> lock(mu);
    // Announcements skip the queue and the suppression check, but still need read-aloud on.
    if (!readAloud) return speech::ErrSynthesisUnavailable;
  }
  if (!state->AcceptSpeech(id)) {
    // A stale id is a cancellation for attention notices, but "the session is not open" for plain
    // announcements.
    if (attention) return ErrCanceled;
    return qv::New("runtimehost: the session is not open");
  }
  beginBatch(text, attention);
  {
    std::lock_guard<std::mutex> lock(mu);
    saying = true;
    // The started callback is handed to markFirstAudio and cleared after Say, whether or not audio
    // began.
    attentionStarted = std::move(started);
  }
  const Error err = word->Say(ctx, id, text);
  {
    std::lock_guard<std::mutex> lock(mu);
    saying = false;
    attentionStarted = nullptr;
  }
  endBatch(!err);
  state->FinishSpeech(id);
  return err;
}

void WorkerSpeaker::beginBatch(std::string_view text, bool attention) {
  std::lock_guard<std::mutex> lock(mu);
  inFlight = spokenBatch{.attention = attention,
                         .text = std::string(text),
                         .runes = static_cast<int64_t>(RuneCount(text)),
                         .began = now.Now(),
                         .started = Time{}};
}

void WorkerSpeaker::markFirstAudio() {
  std::function<void(Time)> tell;
  Time at;
  {
    std::lock_guard<std::mutex> lock(mu);
    // Only the first call per batch stamps it. The attention callback is taken once and called
    // outside mu.
    if (!saying || !inFlight || inFlight->started != Time{}) return;
    at = now.Now();
    inFlight->started = at;
    tell = std::exchange(attentionStarted, nullptr);
  }
  if (tell) tell(at);
}

void WorkerSpeaker::endBatch(bool completed) {
  const Time end = now.Now();
  std::lock_guard<std::mutex> lock(mu);
  std::optional<spokenBatch> b = std::exchange(inFlight, std::nullopt);
  // The rate is learned only from completed answer batches that had first audio and text. Example:
  // 45 code points spoken over 9s from first audio gives a rate of 5 per second.
  if (!completed || !b || b->attention || b->started == Time{} || b->runes <= 0) return;
  const double secs = std::chrono::duration<double>(end - b->started).count();
  if (secs > 0) rate = static_cast<double>(b->runes) / secs;
}

void WorkerSpeaker::captureCut() {
  std::string line;
  {
    std::lock_guard<std::mutex> lock(mu);
    // An earlier stop's cut is kept until TakeCut takes it. Attention batches and batches without
    // first audio give no cut.
    if (!inFlight || inFlight->attention || inFlight->started == Time{} || cut.Stopped) return;
    const double r = rate > 0 ? rate : defaultSpeakingRate;
    const double secs = std::chrono::duration<double>(now.Now() - inFlight->started).count();
    // Example: at 4.5 per second, 2.5s after first audio gives 11.25, truncated to 11 code points,
    // then clamped to the batch length.
    int64_t heard = static_cast<int64_t>(secs * r);
    if (heard < 0) heard = 0;
    if (heard > inFlight->runes) heard = inFlight->runes;
    const std::string anchor = heardAnchor(inFlight->text, static_cast<size_t>(heard));
    cut = core::CutShort{.Stopped = true, .Heard = anchor};
    if (logf) {
      std::string shown = anchor;
      // The logged anchor is shortened to 20 code points plus an ellipsis.
      if (RuneCount(shown) > 20) shown = std::string(FirstRunes(shown, 20)) + "\u2026";
      line = Sprintf("speech_stopped heard=%d batch=%d rate=%.1f anchor=%q", heard, inFlight->runes,
                     r, shown);
    }
  }
  if (!line.empty()) logf(line);
}

}  // namespace qv::runtimehost
