// The sentence queue: texts wait in arrival order and one speaking thread speaks everything
// waiting as one text, so the voice is called once per batch rather than once per sentence.

#include <pthread.h>

#include <tuple>
#include <utility>
#include <vector>

#include "internal/base/strings.h"
#include "internal/speech/text/sentences.h"

namespace qv::speech {

std::unique_ptr<SentenceQueue> NewSentenceQueue(Context ctx, SentenceQueue::SayFunc say) {
  return std::make_unique<SentenceQueue>(std::move(ctx), std::move(say));
}

SentenceQueue::SentenceQueue(Context ctx, SayFunc say)
    : ctx_(std::move(ctx)), say_(std::move(say)), thread_([this] { run(); }) {}

SentenceQueue::~SentenceQueue() { Close(); }

void SentenceQueue::notifyIdleLocked() {
  changed_->Set();
  changed_ = std::make_shared<Event>();
}

void SentenceQueue::run() {
  pthread_setname_np(pthread_self(), "qv-speaking");
  for (;;) {
    std::vector<std::string> batch;
    Context batchCtx;
    CancelFunc cancel;
    {
      std::unique_lock lock(mu_);
      // Waiting texts are taken before `closed` is looked at: what was queued before Close is
      // still spoken.
      while (pending_.empty()) {
        if (closed_) return;
        lock.unlock();
        (void)wake_.Recv(Background());
        lock.lock();
      }
      batch.assign(std::make_move_iterator(pending_.begin()),
                   std::make_move_iterator(pending_.end()));
      pending_.clear();
      bytes_ = 0;
      inFlight_ = batch.size();
      std::tie(batchCtx, cancel) = WithCancel(ctx_);
      activeCancel_ = cancel;
      notifyIdleLocked();
    }
    std::string text;
    for (const std::string& t : batch) {
      if (!text.empty()) text.push_back('\n');
      text += t;
    }
    const Error err = say_(batchCtx, text);
    cancel();
    std::lock_guard lock(mu_);
    inFlight_ = 0;
    if (err && !Is(err, ErrCanceled) && !failure_) failure_ = err;
    activeCancel_ = nullptr;
    if (err && !idleFailure_) idleFailure_ = err;
    notifyIdleLocked();
  }
}

void SentenceQueue::Speak(std::string_view text) {
  if (TrimSpace(text).empty()) return;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    if (text.size() + bytes_ + 1 > sentenceQueueMaxBytes) {
      ++overflow_;
      return;
    }
    pending_.emplace_back(text);
    bytes_ += text.size() + 1;
    notifyIdleLocked();
  }
  (void)wake_.TrySend(true);  // a wake already pending is enough
}

void SentenceQueue::Drop() {
  CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    cancel = activeCancel_;
    // The batch's first text counts as spoken.
    if (inFlight_ > 1) dropped_ += inFlight_ - 1;
    inFlight_ = 0;
    dropped_ += pending_.size();
    pending_.clear();
    bytes_ = 0;
    notifyIdleLocked();
  }
  // Cancelled outside the lock: the say call's context may run code of its own as it ends.
  if (cancel) cancel();
}

uint64_t SentenceQueue::Dropped() {
  std::lock_guard lock(mu_);
  return dropped_;
}

uint64_t SentenceQueue::TakeOverflowed() {
  std::lock_guard lock(mu_);
  return std::exchange(overflow_, 0);
}

Error SentenceQueue::TakeFailure() {
  std::lock_guard lock(mu_);
  return std::exchange(failure_, nullptr);
}

void SentenceQueue::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    notifyIdleLocked();
  }
  (void)wake_.TrySend(true);
  std::lock_guard join(joinMu_);
  if (thread_.joinable()) thread_.join();
}

bool SentenceQueue::Idle() {
  std::lock_guard lock(mu_);
  return !closed_ && pending_.empty() && inFlight_ == 0;
}

Error SentenceQueue::WaitIdle(const Context& ctx) {
  for (;;) {
    if (Error err = ctx.Err()) return err;
    std::shared_ptr<Event> changed;
    {
      std::lock_guard lock(mu_);
      if (closed_) return ErrCanceled;
      if (pending_.empty() && inFlight_ == 0) return idleFailure_;
      changed = changed_;
    }
    if (Error err = changed->Wait(ctx)) return err;
  }
}

}  // namespace qv::speech
