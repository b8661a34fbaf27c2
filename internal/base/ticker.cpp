/*
 * Calls a function repeatedly from a Clock's timer callbacks. The shared State holds the period,
 * the armed timer and a generation counter under one mutex. Each tick arms the next timer before
 * it calls the function. Stop and Reset bump the generation, so a timer armed before them that
 * still fires sees a stale number and does nothing.
 */
#include "internal/base/ticker.h"

#include <cassert>
#include <mutex>

namespace qv {

struct Ticker::State : std::enable_shared_from_this<Ticker::State> {
  State(Clock& c, Duration p) : clock(c), period(p) {}

  // Arms the next tick; mu held.
  void armLocked() {
    // A weak reference keeps the timer that State owns from keeping State alive through its own
    // callback.
    std::weak_ptr<State> weak = weak_from_this();
    uint64_t gen = generation;
    timer = clock.AfterFunc(period, [weak, gen] {
      if (auto s = weak.lock()) s->tick(gen);
    });
  }

  void tick(uint64_t gen) {
    std::shared_ptr<std::function<void()>> call;
    std::unique_ptr<Timer> old;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (stopped || gen != generation) return;
      old = std::move(timer);  // the timer running this tick; released outside the lock
      armLocked();
      // The function runs after the lock is dropped, so it may call Stop or Reset, which take mu;
      // old stays alive until that call returns.
      call = fn;
    }
    (*call)();
  }

  Clock& clock;
  std::mutex mu;
  Duration period;                            // guarded by mu
  std::shared_ptr<std::function<void()>> fn;  // set once
  std::unique_ptr<Timer> timer;               // guarded by mu
  uint64_t generation = 0;                    // guarded by mu
  bool stopped = false;                       // guarded by mu
};

std::unique_ptr<Ticker> NewTicker(Clock& clock, Duration period, std::function<void()> fn) {
  assert(period > Duration::zero());
  auto s = std::make_shared<Ticker::State>(clock, period);
  s->fn = std::make_shared<std::function<void()>>(std::move(fn));
  {
    std::lock_guard<std::mutex> lock(s->mu);
    s->armLocked();
  }
  return std::unique_ptr<Ticker>(new Ticker(std::move(s)));
}

Ticker::~Ticker() { Stop(); }

void Ticker::Stop() {
  std::unique_ptr<Timer> t;
  {
    std::lock_guard<std::mutex> lock(s_->mu);
    s_->stopped = true;
    ++s_->generation;
    t = std::move(s_->timer);
  }
  if (t) t->Stop();
}

void Ticker::Reset(Duration period) {
  assert(period > Duration::zero());
  std::unique_ptr<Timer> t;
  {
    std::lock_guard<std::mutex> lock(s_->mu);
    t = std::move(s_->timer);
    s_->stopped = false;
    ++s_->generation;
    s_->period = period;
    s_->armLocked();
  }
  if (t) t->Stop();
}

}  // namespace qv
