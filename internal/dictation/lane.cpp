/*
 * Implements the segment buffer and the capture side of the dictation lane. `Begin` sets up one
 * dictation under `beginMu` and `mu`. `WriteAudio`, `Append` and the Mark methods feed it while it
 * is active, and `Abort` and `Close` tear it down. Each method copies the shared pointers and
 * hooks it needs while holding `mu`, then calls streams, recorders, cancels and hooks after
 * releasing it. Worker threads made by `startThread` are kept in `threads` and counted by
 * `delivery`. `Close` waits on `delivery`, then takes the list so the jthreads join outside the
 * lock.
 */
#include "internal/dictation/lane.h"

#include <algorithm>
#include <utility>

#include "internal/base/strings.h"
#include "internal/core/state.h"
#include "internal/dictation/recorder.h"
#include "internal/dictation/text.h"

namespace qv::dictation {

// ---- Buffer ----

void Buffer::Append(Segment seg) {
  // Blank segments never enter `segs`, so `Len` counts only segments with visible text.
  if (TrimSpace(seg.Text).empty()) return;
  segs.push_back(std::move(seg));
}

int Buffer::Len() const { return static_cast<int>(segs.size()); }

void Buffer::Reset() { segs.clear(); }

std::string Buffer::Text() const { return TextFrom(0); }

std::string Buffer::TextFrom(int n) const {
  std::string out;
  // A negative n is clamped to 0, and an n past the end gives an empty string. For example, with
  // segments "a", "b", "c", TextFrom(1) joins "b" and "c".
  for (size_t i = static_cast<size_t>(std::max(n, 0)); i < segs.size(); ++i) {
    out = JoinText(out, segs[i].Text);
  }
  return out;
}

// A linear search keeps first-seen order: adding "x" to {"x"} leaves {"x"}.
void noteReason(std::vector<std::string>& reasons, std::string_view reason) {
  if (std::find(reasons.begin(), reasons.end(), reason) == reasons.end()) {
    reasons.emplace_back(reason);
  }
}

// ---- Lane ----

Lane::Lane(LaneOptions options)
    : opts(std::move(options)),
      clock(opts.Clock != nullptr ? *opts.Clock : RealClock()),
      buffer(opts.Buffer ? opts.Buffer : std::make_shared<dictation::Buffer>()),
      onOutcome(opts.OnOutcome) {
  // Every operation's context is derived from `life`, so `lifeCancel` in `Close` cancels them all
  // at once.
  std::tie(life, lifeCancel) = WithCancel(Background());
}

Lane::~Lane() {
  (void)Close();
  std::vector<laneThread> left;
  {
    std::lock_guard<std::mutex> lock(mu);
    // The list is swapped out and joined outside `mu`, because each thread body first takes `mu`;
    // joining while holding it could block forever.
    left.swap(threads);
  }
  // The jthreads join as `left` goes.
}

std::unique_ptr<Lane> NewLane(LaneOptions options) {
  return std::make_unique<Lane>(std::move(options));
}

// A configured `opts.Now` takes precedence over the clock.
Time Lane::now() { return opts.Now ? opts.Now() : clock.Now(); }

std::shared_ptr<laneOp> Lane::newOpLocked(PolishPlan plan) {
  auto o = std::make_shared<laneOp>();
  // The id is whatever `SetOperationID` last stored; this method does not advance it.
  o->id = nextOperationID;
  std::tie(o->ctx, o->cancel) = WithCancel(life);
  o->translating = !plan.TargetLanguage.empty();
  o->plan = std::move(plan);
  return o;
}

void Lane::startThread(std::function<void()> body) {
  // The flag is shared by the thread and its list entry, so later calls can tell which threads
  // have returned.
  auto exited = std::make_shared<std::atomic<bool>>(false);
  std::vector<laneThread> reaped;  // joined after the lock is released
  // `reaped` is declared before the guard, so it is destroyed after the unlock, and finished
  // threads are joined without holding `mu`.
  std::lock_guard<std::mutex> lock(mu);
  for (auto it = threads.begin(); it != threads.end();) {
    if (it->exited->load()) {
      reaped.push_back(std::move(*it));
      it = threads.erase(it);
    } else {
      ++it;
    }
  }
  threads.push_back(laneThread{std::jthread([this, body = std::move(body), exited] {
                                 // Wait until the thread is in the list, so that Close, which
                                 // joins the list once `delivery` is done, finds it.
                                 { std::lock_guard<std::mutex> started(mu); }
                                 body();
                                 // `delivery` is marked done before `exited` is set, so `Close`
                                 // may take the entry while its thread is still returning; the
                                 // jthread join covers that.
                                 delivery.Done();
                                 exited->store(true);
                               }),
                               exited});
}

Error Lane::Begin(const Context& /*ctx*/, const std::string& frontApp) {
  // Serialising `Begin` keeps two callers from both passing the active check and opening two
  // streams.
  std::lock_guard<std::mutex> serial(beginMu);
  std::unique_lock<std::mutex> lock(mu);
  std::shared_ptr<UtteranceStream> opened;
  for (;;) {
    // An earlier operation's finishing or retry thread still runs: wait for it.
    while (done) {
      std::shared_ptr<Event> earlier = done;
      lock.unlock();
      if (beginWaitsForTesting) beginWaitsForTesting();
      Error err = earlier->Wait(life);
      lock.lock();
      if (err) return errLaneClosed;
    }
    if (closed) return errLaneClosed;
    if (active) return nullptr;
    lock.unlock();

    const bool appStyles = opts.Polish.AppStyleOn && opts.Polish.AppStyleOn();
    // Opened without the lane's lock: a slow recogniser service must not hold up capture.
    opened = opts.Stream ? opts.Stream->OpenStream(life) : nullptr;
    const Time started = now();
    lock.lock();
    // Lane state may have changed while unlocked. The unused stream is aborted outside the lock,
    // and the loop starts over, waiting on the new `done`.
    if (closed || done) {
      // Closed meanwhile, or a translation retry was accepted: this stream is not used.
      lock.unlock();
      if (opened) opened->Abort();
      lock.lock();
      if (closed) return errLaneClosed;
      continue;
    }

    buffer->Reset();
    gap = false;
    lost = false;
    dropped.clear();
    recorder = opts.RecordDir.empty() ? nullptr : std::make_shared<Recorder>(opts.RecordDir, clock);
    stream = std::move(opened);
    active = true;
    startApp = frontApp;
    startedAt = started;

    PolishPlan plan = opts.Polish;
    // `nextSet` is not cleared here, so the stored target and cloud choice apply to every later
    // dictation.
    if (nextSet) {
      plan.TargetLanguage = nextTarget;
      plan.CloudEnhance = nextCloudEnhance;
    }
    // An app with no style gives "", which clears any configured style.
    if (appStyles) plan.Style = AppStyle(frontApp).value_or("");
    std::shared_ptr<laneOp> replaced = std::move(op);
    op = newOpLocked(std::move(plan));
    const bool translating = op->translating;
    const std::string target = op->plan.TargetLanguage;
    // The hook is copied under `mu` so that `SetOnPhase` may replace it concurrently.
    PhaseHook phase = onPhase;
    lock.unlock();

    if (replaced) replaced->cancel();
    if (opts.OnBegin) opts.OnBegin();
    if (translating && phase) phase(std::string(core::DictationListening), target, false);
    return nullptr;
  }
}

void Lane::WriteAudio(const core::PCM& pcm) {
  std::shared_ptr<Recorder> rec;
  std::shared_ptr<UtteranceStream> st;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (!active) return;
    rec = recorder;
    st = stream;
  }
  // A failed or full recording stays as it is; the dictation goes on.
  if (rec) (void)rec->Write(pcm);
  if (st) st->Write(pcm);
}

void Lane::MarkGap() {
  std::lock_guard<std::mutex> lock(mu);
  gap = true;
}

bool Lane::TakesWholeUtterance() {
  std::lock_guard<std::mutex> lock(mu);
  if (!active) return false;
  // Whole-recording mode counts only when a retranscriber and a recorder are both present.
  return stream != nullptr || (opts.WholeRecording && opts.Retranscriber && recorder);
}

void Lane::Append(const Segment& seg) {
  if (TrimSpace(seg.Text).empty()) return;
  std::shared_ptr<Event> settle;
  {
    std::lock_guard<std::mutex> lock(mu);
    // Late segments are still accepted while finishing.
    if (!active && !finishing) return;
    buffer->Append(seg);
    // `settled` is moved out, so only the first late segment signals it; later ones find it null.
    if (finishing && settled) settle = std::move(settled);
  }
  // The first late segment ends the wait for late text.
  if (settle) settle->Set();
}

void Lane::MarkLost() {
  std::lock_guard<std::mutex> lock(mu);
  lost = true;
}

void Lane::MarkDropped(const std::string& reason) {
  std::lock_guard<std::mutex> lock(mu);
  // Reasons reported outside capturing or finishing are ignored.
  if (active || finishing) noteReason(dropped, reason);
}

void Lane::Abort() {
  std::shared_ptr<Recorder> rec;
  std::shared_ptr<UtteranceStream> st;
  std::shared_ptr<laneOp> dropOp;
  {
    std::lock_guard<std::mutex> lock(mu);
    // Only a capturing dictation is abandoned; a finishing one is left alone.
    if (!active) return;
    active = false;
    finishing = false;
    settled.reset();
    buffer->Reset();
    rec = std::move(recorder);
    st = std::move(stream);
    // The abandoned dictation's operation goes too, so that a translation retry is not refused
    // as busy until the next dictation begins.
    dropOp = std::move(op);
  }
  // The stream is aborted, the operation cancelled and `OnEnd` run before the recording is
  // deleted.
  if (st) st->Abort();
  if (dropOp) dropOp->cancel();
  if (opts.OnEnd) opts.OnEnd();
  if (rec) rec->Discard();
}

void Lane::SetNextPreferences(const std::string& target, bool cloudEnhance) {
  // Any target that is not a translation target becomes "", which means no translation.
  const std::string kept = translationTargetName(target) ? target : "";
  std::lock_guard<std::mutex> lock(mu);
  nextTarget = kept;
  nextCloudEnhance = cloudEnhance;
  nextSet = true;
  // The running operation adopts the new preferences only while it is a plain dictation that is
  // neither claimed nor cancelled.
  if (active && op && !op->retry && !op->claimed && !op->cancelled) {
    op->plan.TargetLanguage = kept;
    op->plan.CloudEnhance = cloudEnhance;
    op->translating = !kept.empty();
  }
}

void Lane::SetOnPhase(PhaseHook hook) {
  std::lock_guard<std::mutex> lock(mu);
  onPhase = std::move(hook);
}

void Lane::SetOnOutcome(OutcomeHook hook) {
  std::lock_guard<std::mutex> lock(mu);
  onOutcome = std::move(hook);
}

void Lane::SetOperationID(uint64_t id) {
  std::lock_guard<std::mutex> lock(mu);
  nextOperationID = id;
}

bool Lane::Active() {
  std::lock_guard<std::mutex> lock(mu);
  return active;
}

bool Lane::Finishing() {
  std::lock_guard<std::mutex> lock(mu);
  return finishing;
}

void Lane::Wait() { delivery.Wait(); }

Error Lane::Close() {
  std::shared_ptr<Recorder> rec;
  std::shared_ptr<UtteranceStream> st;
  std::shared_ptr<laneOp> current;
  {
    std::lock_guard<std::mutex> lock(mu);
    // A second call returns at once, which makes the destructor's call harmless.
    if (closed) return nullptr;
    closed = true;
    recent.clear();
    active = false;
    finishing = false;
    settled.reset();
    rec = std::move(recorder);
    st = std::move(stream);
    current = std::move(op);
  }
  if (current) current->cancel();
  // The current op is cancelled first, then `life`, which also cancels every other context derived
  // from it.
  lifeCancel();
  if (st) st->Abort();
  // The recording of a dictation cut off by closing stays on disk.
  if (rec) (void)rec->Close();
  // All finishing and retry threads return before the list is taken; their jthreads join when
  // `finished` goes out of scope.
  delivery.Wait();
  std::vector<laneThread> finished;
  {
    std::lock_guard<std::mutex> lock(mu);
    finished.swap(threads);
  }
  return nullptr;
}

}  // namespace qv::dictation
