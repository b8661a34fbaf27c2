#pragma once
// Chan<T>: a bounded, closable queue between threads.
//
// `TrySend` never blocks: it reports false when the queue is full or closed, so callers that must
// not wait (the audio worker, event publishers) drop or report busy. `Send` and `Recv` block and
// honour a Context. After `Close`, sends fail with ErrChanClosed and receivers drain what is left
// before they get ErrChanClosed. Any number of senders and receivers on any threads.
//
// One thread can wait on several channels at once with a `ChanWaker`: each channel it `Watch`es
// wakes it after every value put in and when it closes. The waiter reads `Seq`, tries its
// channels with `TryRecv`, and only when all are empty waits for `Seq` to move, so no value is
// missed and nothing spins. Lock order: a channel's lock before its wakers' locks.

#include <cassert>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"

namespace qv {

inline constinit const Sentinel ErrChanClosed{"channel closed"};

// Wakes one thread that waits on several channels (and, through Context::OnDone, contexts).
class ChanWaker {
 public:
  // Grows with every Wake.
  uint64_t Seq() const {
    std::lock_guard<std::mutex> lock(mu_);
    return seq_;
  }
  void Wake() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++seq_;
    }
    cv_.notify_all();
  }
  // Waits until Seq() differs from `seen`.
  void Wait(uint64_t seen) const {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return seq_ != seen; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  uint64_t seq_ = 0;  // guarded by mu_
};

template <class T>
class Chan {
 public:
  explicit Chan(size_t capacity) : core_(std::make_shared<Core>()) {
    assert(capacity > 0);
    core_->cap = capacity;
  }
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  size_t Cap() const { return core_->cap; }
  size_t Len() const {
    std::lock_guard<std::mutex> lock(core_->mu);
    return core_->q.size();
  }

  // Each operation below works through its own reference to the core: the other side may
  // destroy the channel as soon as it has seen the value or the close, while this side is
  // still waking its waiters.

  // False at once when full or closed.
  bool TrySend(T v) {
    std::shared_ptr<Core> core = core_;
    {
      std::lock_guard<std::mutex> lock(core->mu);
      if (core->closed || core->q.size() >= core->cap) return false;
      core->q.push_back(std::move(v));
      core->wakeWatchers();
    }
    core->notEmpty.notify_one();
    return true;
  }

  // Waits for room; ErrChanClosed, or the context's error when it ends first.
  Error Send(const Context& ctx, T v) {
    std::shared_ptr<Core> core = core_;
    auto reg = wake(ctx);
    {
      std::unique_lock<std::mutex> lock(core->mu);
      for (;;) {
        if (core->closed) return ErrChanClosed;
        if (core->q.size() < core->cap) break;
        if (Error err = ctx.Err()) return err;
        core->notFull.wait(lock);
      }
      core->q.push_back(std::move(v));
      core->wakeWatchers();
    }
    core->notEmpty.notify_one();
    return nullptr;
  }

  // The oldest value, or nothing at once when empty.
  std::optional<T> TryRecv() {
    std::shared_ptr<Core> core = core_;
    std::optional<T> out;
    {
      std::lock_guard<std::mutex> lock(core->mu);
      if (core->q.empty()) return std::nullopt;
      out.emplace(std::move(core->q.front()));
      core->q.pop_front();
    }
    core->notFull.notify_one();
    return out;
  }

  // Waits for a value; ErrChanClosed once closed and drained, or the context's error.
  Result<T> Recv(const Context& ctx) {
    std::shared_ptr<Core> core = core_;
    if (auto v = TryRecv()) return std::move(*v);
    auto reg = wake(ctx);
    std::optional<T> out;
    {
      std::unique_lock<std::mutex> lock(core->mu);
      for (;;) {
        if (!core->q.empty()) break;
        if (core->closed) return ErrChanClosed;
        if (Error err = ctx.Err()) return err;
        core->notEmpty.wait(lock);
      }
      out.emplace(std::move(core->q.front()));
      core->q.pop_front();
    }
    core->notFull.notify_one();
    return std::move(*out);
  }

  // Ends the channel: later sends fail, waiting receivers wake once it is drained. Idempotent.
  void Close() {
    std::shared_ptr<Core> core = core_;
    {
      std::lock_guard<std::mutex> lock(core->mu);
      core->closed = true;
      core->wakeWatchers();
    }
    core->notEmpty.notify_all();
    core->notFull.notify_all();
  }

  bool Closed() const {
    std::lock_guard<std::mutex> lock(core_->mu);
    return core_->closed;
  }

 private:
  struct Core;

 public:
  // Keeps a waker watching the channel; destroying it (or Release) stops the watch.
  class Watcher {
   public:
    Watcher() = default;
    Watcher(Watcher&& o) noexcept : core_(std::move(o.core_)), w_(std::move(o.w_)) {}
    Watcher& operator=(Watcher&& o) noexcept {
      if (this != &o) {
        Release();
        core_ = std::move(o.core_);
        w_ = std::move(o.w_);
      }
      return *this;
    }
    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;
    ~Watcher() { Release(); }
    void Release() {
      if (std::shared_ptr<Core> core = core_.lock()) {
        std::lock_guard<std::mutex> lock(core->mu);
        std::erase(core->watchers, w_);
      }
      core_.reset();
      w_.reset();
    }

   private:
    friend class Chan;
    Watcher(std::weak_ptr<Core> core, std::shared_ptr<ChanWaker> w)
        : core_(std::move(core)), w_(std::move(w)) {}
    std::weak_ptr<Core> core_;
    std::shared_ptr<ChanWaker> w_;
  };

  // Wakes `w` after every value put in and when the channel closes, while the result lives.
  [[nodiscard]] Watcher Watch(std::shared_ptr<ChanWaker> w) {
    {
      std::lock_guard<std::mutex> lock(core_->mu);
      core_->watchers.push_back(w);
    }
    return Watcher(core_, std::move(w));
  }

 private:
  struct Core {
    mutable std::mutex mu;
    std::condition_variable notEmpty;
    std::condition_variable notFull;
    std::deque<T> q;                                   // guarded by mu
    size_t cap = 0;                                    // fixed after construction
    bool closed = false;                               // guarded by mu
    std::vector<std::shared_ptr<ChanWaker>> watchers;  // guarded by mu

    // mu held.
    void wakeWatchers() {
      for (const std::shared_ptr<ChanWaker>& w : watchers) w->Wake();
    }
  };

  // Wakes this channel's waiters when ctx ends. The function holds the core by shared
  // ownership, so it is safe even if it runs after the waiter returned.
  Context::Registration wake(const Context& ctx) {
    if (!ctx.CanBeDone()) return {};
    std::shared_ptr<Core> core = core_;
    return ctx.OnDone([core] {
      { std::lock_guard<std::mutex> lock(core->mu); }
      core->notEmpty.notify_all();
      core->notFull.notify_all();
    });
  }

  std::shared_ptr<Core> core_;
};

}  // namespace qv
