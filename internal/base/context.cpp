/*
 * Implements cancellation contexts on a shared ContextState: an error set once, a list of done
 * callbacks, an optional deadline, a link to the parent and an optional timer. finish records the
 * first error, then outside the lock wakes waiters, runs the callbacks, stops the timer and drops
 * the parent link; later calls return at once. WithCancel chains a child to its parent through the
 * parent's OnDone, and WithDeadline adds a clock timer on top. Values form an immutable linked
 * list shared between copies, and a Context without state is never done.
 */
#include "internal/base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

namespace qv {
namespace detail {

// Owned through shared_ptr by each Context copy and each cancel function; the parent link and the
// deadline timer reach it only through weak pointers, so they never keep it alive.
struct ContextState {
  std::mutex mu;
  std::condition_variable cv;
  Error err;                                            // guarded by mu
  std::optional<Time> deadline;                         // set before the state is shared
  uint64_t nextID = 0;                                  // guarded by mu
  std::map<uint64_t, std::function<void()>> callbacks;  // guarded by mu
  Context::Registration parentLink;                     // guarded by mu
  std::unique_ptr<Timer> timer;                         // guarded by mu

  // The first error wins: a second cancel, deadline or parent end finds err set and returns at the
  // early check.
  void finish(const Error& why) {
    std::map<uint64_t, std::function<void()>> run;
    Context::Registration link;
    std::unique_ptr<Timer> t;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (err) return;
      err = why;
      // Swapping the callbacks out under the lock lets them run unlocked, so a callback may call
      // OnDone or Release on this same context without deadlock; an OnDone that arrives after err
      // is set runs its function directly instead.
      run.swap(callbacks);
      link = std::move(parentLink);
      t = std::move(timer);
    }
    cv.notify_all();
    for (auto& [id, fn] : run) fn();
    // When the deadline itself called finish, the timer has already fired and Stop's result does
    // not matter.
    if (t) t->Stop();
    // `link` unregisters from the parent here, outside our lock.
  }
};

}  // namespace detail

using detail::ContextState;

struct Context::ValueNode {
  const void* key;
  std::shared_ptr<void> value;
  std::shared_ptr<const ValueNode> next;
};

std::shared_ptr<void> Context::Value(const void* key) const {
  for (const ValueNode* n = values_.get(); n != nullptr; n = n->next.get()) {
    // The newest node is reached first, so a later WithValue with the same key shadows an earlier
    // one.
    if (n->key == key) return n->value;
  }
  return nullptr;
}

Context WithValue(const Context& parent, const void* key, std::shared_ptr<void> value) {
  Context c = parent;
  c.values_ = std::make_shared<const Context::ValueNode>(
      Context::ValueNode{key, std::move(value), parent.values_});
  return c;
}

Context WithoutCancel(const Context& parent) {
  // The copy carries the values but no state, so it is never done and has no deadline, whatever
  // the parent does.
  Context c;
  c.values_ = parent.values_;
  return c;
}

Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    Release();
    s_ = std::move(o.s_);
    // Zeroing o.id_ makes the moved-from registration's Release and destructor do nothing.
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

void Context::Registration::Release() {
  // id 0 marks an empty registration; issued ids start at 1 because nextID is pre-incremented.
  if (id_ == 0) return;
  // If the state is gone, or finish has already taken the callbacks, there is nothing to remove.
  if (auto s = s_.lock()) {
    // The function is destroyed after the lock is let go: its captures may end contexts
    // (a child's cancel), whose destruction unregisters from this one.
    std::function<void()> fn;
    std::lock_guard<std::mutex> lock(s->mu);
    if (auto it = s->callbacks.find(id_); it != s->callbacks.end()) {
      fn = std::move(it->second);
      s->callbacks.erase(it);
    }
  }
  s_.reset();
  id_ = 0;
}

Error Context::Err() const {
  if (!s_) return nullptr;
  std::lock_guard<std::mutex> lock(s_->mu);
  return s_->err;
}

std::optional<Time> Context::Deadline() const {
  if (!s_) return std::nullopt;
  // Read without the lock, as the comment on the field requires that it is set before the state is
  // shared.
  return s_->deadline;
}

void Context::Wait() const {
  if (!s_) {
    // Never done: block for good, as a receive from a nil channel would.
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [] { return false; });
    return;
  }
  std::unique_lock<std::mutex> lock(s_->mu);
  s_->cv.wait(lock, [&] { return static_cast<bool>(s_->err); });
}

bool Context::WaitFor(Duration d) const {
  if (!s_) {
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock<std::mutex> lock(m);
    // Blocks for the whole duration, then reports not done.
    cv.wait_for(lock, d, [] { return false; });
    return false;
  }
  std::unique_lock<std::mutex> lock(s_->mu);
  return s_->cv.wait_for(lock, d, [&] { return static_cast<bool>(s_->err); });
}

Context::Registration Context::OnDone(std::function<void()> fn) const {
  if (!s_) return Registration();
  {
    std::lock_guard<std::mutex> lock(s_->mu);
    // Once the context is done, the function runs at once on the caller's thread and the returned
    // registration is empty.
    if (!s_->err) {
      uint64_t id = ++s_->nextID;
      s_->callbacks.emplace(id, std::move(fn));
      return Registration(s_, id);
    }
  }
  fn();
  return Registration();
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto s = std::make_shared<ContextState>();
  // Copying the parent's deadline lets Deadline() on the child report the nearer bound without
  // walking up the chain.
  if (parent.s_) s->deadline = parent.s_->deadline;
  std::weak_ptr<ContextState> weak = s;
  Context child(s);
  child.values_ = parent.values_;
  if (parent.s_) {
    // The parent runs this from its own finish, so its state is alive; holding it by pointer
    // keeps the parent from owning itself through its callback list.
    ContextState* p = parent.s_.get();
    Context::Registration link = parent.OnDone([weak, p] {
      Error why;
      {
        std::lock_guard<std::mutex> lock(p->mu);
        why = p->err;
      }
      if (auto c = weak.lock()) c->finish(why);
    });
    std::lock_guard<std::mutex> lock(s->mu);
    // If the child has already finished, because the parent was done first or ended meanwhile, the
    // link is not stored and is released when it goes out of scope.
    if (!s->err) s->parentLink = std::move(link);
  }
  // cancel shares ownership of the state, so the context can still be cancelled after every copy
  // of it is gone.
  CancelFunc cancel = [s] { s->finish(ErrCanceled); };
  return {child, cancel};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Time deadline, Clock& clock) {
  // A parent deadline at or before the requested one already bounds the child: a parent due at 5s
  // with a request for 8s gives a plain cancelable child whose Deadline reports 5s.
  if (auto pd = parent.Deadline(); pd && *pd <= deadline) return WithCancel(parent);
  auto [child, cancel] = WithCancel(parent);
  auto s = child.s_;
  {
    std::lock_guard<std::mutex> lock(s->mu);
    s->deadline = deadline;
  }
  Duration left = deadline - clock.Now();
  // A deadline already past finishes the child at once with ErrDeadlineExceeded and arms no timer.
  if (left <= Duration::zero()) {
    s->finish(ErrDeadlineExceeded);
    return {child, cancel};
  }
  std::weak_ptr<ContextState> weak = s;
  // The timer holds the state weakly, so a pending timer never keeps the context alive.
  auto timer = clock.AfterFunc(left, [weak] {
    if (auto c = weak.lock()) c->finish(ErrDeadlineExceeded);
  });
  std::lock_guard<std::mutex> lock(s->mu);
  // If finish already ran, the timer is not stored and is destroyed on return, which stops it.
  if (!s->err) s->timer = std::move(timer);
  return {child, cancel};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration d, Clock& clock) {
  return WithDeadline(parent, clock.Now() + d, clock);
}

Error Sleep(const Context& ctx, Duration d, Clock& clock) {
  auto [waitCtx, cancel] = WithTimeout(ctx, d, clock);
  // Returns once d elapses or ctx ends; ctx.Err() is reported, so a plain timeout yields no error
  // and only the end of ctx itself does.
  waitCtx.Wait();
  // Cancelling releases the child's timer and its link to ctx.
  cancel();
  return ctx.Err();
}

}  // namespace qv
