#pragma once
// Cancellation contexts.
//
// A `Context` is a cheap, copyable handle that becomes done once: when it is cancelled, when its
// deadline passes, or when its parent becomes done. `Err` then gives `ErrCanceled` ("context
// canceled") or `ErrDeadlineExceeded` ("context deadline exceeded"). Waiting code either polls
// `Err`, blocks in `Wait`/`WaitFor`, or registers a wake-up with `OnDone`. All operations are
// thread-safe; no lock is held while an `OnDone` function runs.
//
// A context may also carry values for the work it scopes (`WithValue`); children made by
// `WithCancel`, `WithDeadline` and `WithoutCancel` see their parent's values.

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "internal/base/clock.h"
#include "internal/base/error.h"

namespace qv {

inline constinit const Sentinel ErrCanceled{"context canceled"};
inline constinit const Sentinel ErrDeadlineExceeded{"context deadline exceeded"};

namespace detail {
struct ContextState;
}

class Context {
 public:
  // Keeps an OnDone function registered; destroying it (or calling Release) unregisters.
  // A function that had already started when the registration ends still runs to its end,
  // so it must capture what it touches by shared ownership.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&& o) noexcept : s_(std::move(o.s_)), id_(o.id_) { o.id_ = 0; }
    Registration& operator=(Registration&& o) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration() { Release(); }
    void Release();

   private:
    friend class Context;
    Registration(std::weak_ptr<detail::ContextState> s, uint64_t id) : s_(std::move(s)), id_(id) {}
    std::weak_ptr<detail::ContextState> s_;
    uint64_t id_ = 0;
  };

  Context() = default;  // the background context: never done

  // Null while live; the reason once done.
  Error Err() const;
  bool Done() const { return static_cast<bool>(Err()); }
  std::optional<Time> Deadline() const;
  // Whether this context can ever become done (false for Background and WithoutCancel).
  bool CanBeDone() const { return s_ != nullptr; }

  // Blocks until done.
  void Wait() const;
  // Blocks until done or `d` of real time has passed; true when done.
  bool WaitFor(Duration d) const;
  // Runs `fn` once when the context becomes done; at once, on this thread, when it already is.
  [[nodiscard]] Registration OnDone(std::function<void()> fn) const;

  // The value stored under `key` on this context or its nearest ancestor that has one; null
  // when none. Keys are addresses of objects private to the package that defines them.
  std::shared_ptr<void> Value(const void* key) const;

 private:
  struct ValueNode;
  friend Context WithValue(const Context&, const void*, std::shared_ptr<void>);
  friend Context WithoutCancel(const Context&);
  friend std::pair<Context, std::function<void()>> WithCancel(const Context&);
  friend std::pair<Context, std::function<void()>> WithDeadline(const Context&, Time, Clock&);
  explicit Context(std::shared_ptr<detail::ContextState> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::ContextState> s_;
  std::shared_ptr<const ValueNode> values_;  // innermost value first
};

using CancelFunc = std::function<void()>;

inline Context Background() { return Context(); }

// A child that is done when `cancel` is called or the parent is done. Call `cancel` when the
// work is finished to release the child's hold on its parent.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// A child that is also done at `deadline` on `clock` (ErrDeadlineExceeded).
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Time deadline,
                                            Clock& clock = RealClock());
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration d,
                                           Clock& clock = RealClock());
// A context that is never done but keeps the parent's values; for work that must outlive the
// caller's cancellation.
Context WithoutCancel(const Context& parent);
// A context done exactly when `parent` is, carrying `value` under `key` besides the parent's
// values.
Context WithValue(const Context& parent, const void* key, std::shared_ptr<void> value);

// Blocks for `d` on `clock`, or until ctx is done (then its error).
Error Sleep(const Context& ctx, Duration d, Clock& clock = RealClock());

}  // namespace qv
