// Attention in the host: starting and stopping the perception loop, posts and pauses from the
// senses, and the inbox loop that drains the inbox into the book and saves the book.

#include "internal/runtimehost/perception_loop.h"

#include <algorithm>

#include "internal/base/ticker.h"
#include "internal/runtimehost/attention/attention_text.h"

namespace qv::runtimehost {
namespace {

const char* const errInvalidOptions = "invalid attention options";
const char* const errAlreadyRunning = "attention already running or host closed";

// Whether `e` was set before `ctx` ended.
bool waitEvent(const Event& e, const Context& ctx) { return !e.Wait(ctx); }

}  // namespace

// Caller holds `mu`. Each queued observation is sanitised: kept ones are applied with the current
// time, dropped ones count as Invalid. The inbox's own counters are cumulative, so only their
// growth since the last drain is added; a Full count of 7 after a stored 5 adds 2. Any change
// bumps `rev`, which tells flush that a save is due.
void perceptionLoop::drainLocked() {
  bool changed = false;
  for (;;) {
    auto [o, ok] = inbox.Next();
    if (!ok) break;
    changed = true;
    auto [clean, keep] = sanitizeAttentionObservation(opts.Redact, o);
    if (keep) {
      (void)book->apply(clean, now.Now());
    } else {
      ++book->loss.Invalid;
    }
  }
  const perception::Counts c = inbox.Counts();
  if (c.Full > ingressFull) {
    book->loss.IngressFull += c.Full - ingressFull;
    ingressFull = c.Full;
    changed = true;
  }
  if (c.Invalid > ingressInvalid) {
    book->loss.Invalid += c.Invalid - ingressInvalid;
    ingressInvalid = c.Invalid;
    changed = true;
  }
  if (changed) ++rev;
}

Error Host::StartPerception(AttentionOptions opts) {
  std::shared_ptr<attentionStorage> storage;
  // Only an absolute path gets a file. Any other leaves storage empty, and startPerception then
  // refuses the options.
  if (opts.Path.starts_with("/")) storage = newAttentionFile(opts.Path);
  return startPerception(std::move(opts), std::move(storage), clock);
}

Error Host::startPerception(AttentionOptions opts, std::shared_ptr<attentionStorage> storage,
                            Clock& loopClock) {
  if (!opts.Path.starts_with("/") || !opts.Redact || !opts.SourceActive || !storage) {
    return qv::New(errInvalidOptions);
  }
  {
    std::lock_guard<std::mutex> lock(mu);
    // A cheap check before loading the file. It is repeated below because the load runs without
    // `mu`, and another start may win in the meantime.
    if (perception || base.Done()) return qv::New(errAlreadyRunning);
  }
  auto [snap, loadErr] = storage->load();
  bool writable = true;
  // An unreadable file starts an empty book that is never saved, so the file is not overwritten.
  // The load error becomes the loop's persistErr for StopPerception to return.
  if (loadErr) {
    snap = attentionSnapshot{};
    writable = false;
  }
  Result<std::unique_ptr<attentionBook>> book = newAttentionBook(snap);
  if (!book) return book.error();
  auto loop = std::make_shared<perceptionLoop>(std::move(opts), std::move(storage), loopClock);
  loop->book = std::move(*book);
  loop->writable = writable;
  loop->persistErr = loadErr;
  // Records saved earlier are held to today's rules: one that no longer passes is dropped and
  // counted, one of a sense that is no longer active waits suspended.
  for (auto it = loop->book->records.begin(); it != loop->book->records.end();) {
    auto [clean, keep] = sanitizeAttentionObservation(loop->opts.Redact, it->second->Observation);
    if (!keep) {
      ++loop->book->loss.Invalid;
      it = loop->book->records.erase(it);
      continue;
    }
    it->second->Observation = std::move(clean);
    if (!loop->opts.SourceActive(it->second->Observation.Origin)) it->second->Suspended = true;
    ++it;
  }
  {
    std::lock_guard<std::mutex> lock(mu);
    if (perception || base.Done()) return qv::New(errAlreadyRunning);
    // The loop's context derives from `base`, so cancelling `base` ends the loop too.
    std::tie(loop->ctx, loop->stop) = WithCancel(base);
    // A restart never delays the first automatic notice by more than the cool-down, and a
    // missing last attempt allows one at once.
    const Time t = loopClock.Now();
    // With a cool-down C, a last attempt C/2 ago leaves C/2. One long ago, or the zero time, gives
    // 0 and a notice at once, and one in the future is capped at C.
    const Duration left = std::clamp<Duration>(loop->book->lastAttempt + attentionCooldown - t,
                                               Duration::zero(), attentionCooldown);
    loop->nextAutomatic = t + left;
    perception = loop;
    perceptionLoop* l = loop.get();
    // The threads get a raw pointer; `perception` keeps the loop alive until StopPerception has
    // joined them.
    loop->announceThread = std::jthread([this, l] { attentionRun(l); });
    loop->inboxThread = std::jthread([this, l] { perceptionRun(l); });
  }
  // Queues a save so the book, cleaned of dropped records, is written once the inbox loop runs.
  loop->requestSave();
  return nullptr;
}

namespace {

// One save pass: nothing unless the book changed and the file may be written; a non-final pass
// also waits out the back-off after a failure.
void flush(perceptionLoop* loop, bool final) {
  std::string bytes;
  uint64_t rev;
  Error err;
  {
    std::lock_guard<std::mutex> lock(loop->mu);
    const Time t = loop->now.Now();
    // Nothing to do when the last saved revision is current or the file was unreadable at start.
    if (loop->rev == loop->saved || !loop->writable) return;
    if (!final && loop->lastFailure != Time{} && t - loop->lastFailure < attentionSaveBackoff) {
      return;
    }
    // The bytes are built under the lock and written after it, so posts are not held up by the
    // disk. `rev` remembers which revision the bytes hold.
    auto fitted = loop->book->fit(t);
    rev = loop->rev;
    if (fitted) {
      bytes = std::move(fitted->second);
    } else {
      err = fitted.error();
    }
  }
  // A failure to fit skips the write and is recorded like a failed save, starting the back-off.
  if (!err) err = loop->storage->save(bytes);
  bool again = false;
  {
    std::lock_guard<std::mutex> lock(loop->mu);
    loop->persistErr = err;
    if (err) {
      loop->lastFailure = loop->now.Now();
    } else {
      loop->saved = rev;
      loop->lastFailure = Time{};
      // Changes that arrived during the write need another pass.
      again = loop->rev != rev;
    }
  }
  if (again) loop->requestSave();
}

void drain(perceptionLoop* loop) {
  std::lock_guard<std::mutex> lock(loop->mu);
  loop->drainLocked();
}

}  // namespace

void Host::perceptionRun(perceptionLoop* loop) {
  attentionStorageNotice(loop);
  auto waker = std::make_shared<ChanWaker>();
  auto tick = std::make_shared<Chan<bool>>(1);
  std::unique_ptr<qv::Ticker> ticker =
      NewTicker(loop->now, attentionPruneTick, [tick] { (void)tick->TrySend(true); });
  auto w1 = tick->Watch(waker);
  auto w2 = loop->saveWake.Watch(waker);
  auto w3 = loop->inbox.Ready().Watch(waker);
  auto w4 = loop->ctx.OnDone([waker] { waker->Wake(); });
  for (;;) {
    // Reads the wake sequence before the checks, so a wake that arrives during them makes Wait
    // return at once and is not lost.
    const uint64_t seen = waker->Seq();
    bool woke = false;
    if (tick->TryRecv()) {
      std::lock_guard<std::mutex> lock(loop->mu);
      // A prune tick counts as a change, so the pruned book is saved.
      loop->book->prune(loop->now.Now());
      ++loop->rev;
      woke = true;
    }
    if (loop->saveWake.TryRecv()) woke = true;
    if (loop->inbox.Ready().TryRecv()) woke = true;
    // Checked after the receives, so pending wakes are consumed first; the final drain and flush
    // below still handle their work.
    if (loop->ctx.Done()) break;
    if (woke) {
      drain(loop);
      flush(loop, false);
      attentionStorageNotice(loop);
      continue;
    }
    waker->Wait(seen);
  }
  ticker->Stop();
  // The announce loop must finish before the last drain and save, and `done` is set only after
  // that save.
  loop->remindDone.Wait();
  drain(loop);
  flush(loop, true);
  loop->done.Set();
}

std::pair<perception::Result, bool> Host::PostObservation(const perception::Observation& o) {
  std::shared_ptr<perceptionLoop> loop;
  {
    std::lock_guard<std::mutex> lock(mu);
    loop = perception;
  }
  if (!loop) return {perception::Result::Invalid, false};
  perception::Result r;
  {
    std::lock_guard<std::mutex> lock(loop->mu);
    // The bool is false when no loop exists or the loop is stopping, and the result is then
    // Invalid.
    if (loop->stopping) return {perception::Result::Invalid, false};
    // Put under the loop lock, so no observation can slip in after StopPerception has set
    // `stopping`.
    r = loop->inbox.Put(o);
  }
  // Wakes the inbox loop to drain and save.
  loop->requestSave();
  return {r, true};
}

void Host::PauseAttentionSource(std::string_view primitive) {
  cancelAttention();
  std::shared_ptr<perceptionLoop> loop;
  {
    std::lock_guard<std::mutex> lock(mu);
    loop = perception;
  }
  if (!loop) return;
  {
    std::lock_guard<std::mutex> lock(loop->mu);
    // Drains first, so observations already queued from that source are in the book before it is
    // suspended.
    loop->drainLocked();
    loop->book->suspend(primitive);
    ++loop->rev;
  }
  loop->requestSave();
}

Error Host::StopPerception() {
  std::shared_ptr<perceptionLoop> loop;
  {
    std::lock_guard<std::mutex> lock(mu);
    loop = perception;
  }
  if (!loop) return nullptr;
  {
    std::lock_guard<std::mutex> lock(loop->mu);
    // Set before cancelling, so no new observation is accepted once the stop has begun.
    loop->stopping = true;
  }
  cancelAttention();
  loop->stop();
  // Both loops share one deadline of attentionStopWait. If either is not done by then, the loop
  // stays installed and ErrAttentionStopping is returned, so a later StopPerception can wait
  // again.
  auto [limit, release] = WithTimeout(Background(), attentionStopWait, clock);
  const bool finished = waitEvent(loop->done, limit) && waitEvent(loop->remindDone, limit);
  release();
  if (!finished) return ErrAttentionStopping;
  {
    std::lock_guard<std::mutex> lock(mu);
    // Cleared only if no other loop has replaced it meanwhile.
    if (perception == loop) perception.reset();
  }
  joinPerception(loop);
  std::lock_guard<std::mutex> lock(loop->mu);
  // The last save's error, or the load error if the file could not be read.
  return loop->persistErr;
}

void Host::joinPerception(const std::shared_ptr<perceptionLoop>& loop) {
  // Both loops have returned or are returning; joining waits only for their last steps.
  std::jthread inboxThread, announceThread;
  {
    std::lock_guard<std::mutex> lock(mu);
    inboxThread = std::move(loop->inboxThread);
    announceThread = std::move(loop->announceThread);
  }
}

}  // namespace qv::runtimehost
