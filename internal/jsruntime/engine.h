#pragma once
// Private to the sandbox: the QuickJS runtime wrapper shared by the script's runtime (in the
// worker process) and the dialect checker (in the program), the guard that stops a step on
// request, host functions, and the conversions between Values and script values.
//
// A `Guard` belongs to one runtime. Steps are numbered by whoever runs them; a request to stop
// step n is kept as the highest step number asked to stop (`stopAt`), so a request that comes
// before its step starts still stops it, and a late request for an earlier step never stops a
// later one. `stopAt` may be raised from any thread or from a signal handler; the engine's
// interrupt handler and the regular-expression matcher's poll read it on the step's thread.
// `step` and `panic` belong to the step's thread.

extern "C" {
#include "quickjs.h"
}

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "internal/base/result.h"
#include "internal/jsruntime/value.h"

namespace qv::jsruntime::engine {

struct Guard {
  std::atomic<uint64_t> stopAt{0};  // the highest step asked to stop
  uint64_t step = 0;                // the step running, 0 between steps
  // Set by a trampoline whose host function threw; read after the step.
  bool panicked = false;
  std::string panic;

  bool stopping() const { return step != 0 && stopAt.load(std::memory_order_relaxed) >= step; }
  // Asks step `n` to stop (safe in a signal handler: one lock-free atomic).
  void RequestStop(uint64_t n) {
    uint64_t cur = stopAt.load(std::memory_order_relaxed);
    while (cur < n && !stopAt.compare_exchange_weak(cur, n, std::memory_order_relaxed)) {
    }
  }
};
static_assert(std::atomic<uint64_t>::is_always_lock_free);

// One runtime with one context, freed together.
struct Engine {
  Engine() = default;
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  JSRuntime* rt = nullptr;
  JSContext* ctx = nullptr;
  std::shared_ptr<Guard> guard = std::make_shared<Guard>();
};

struct Limits {
  size_t memory = 0;
  size_t stack = 0;
};

// A runtime with the guard's interrupt handler, the heap cap and the stack quota, no blocking
// waits, and the host-function class. `full` adds every intrinsic including eval (the checker's
// trusted context); otherwise the context has the standard library without eval, so no script
// can compile text at run time. Null on allocation failure.
std::unique_ptr<Engine> NewEngine(const Limits& limits, bool full);

// The outcome of one guarded step.
struct StepOutcome {
  bool failed = false;       // the step left an exception (or a panic)
  bool interrupted = false;  // it failed after it was asked to stop
  bool panicked = false;
  std::string panic;  // what the escaping C++ exception said
};

// A script exception as text: "Name: message" and, apart, the first frame of its stack
// ("at run (x.js:3)") when it has one.
struct ScriptException {
  std::string text;
  std::string frame;
  std::string Full() const { return frame.empty() ? text : text + " " + frame; }
};

// Runs `run` as step number `step` (above every earlier one) of `e`: resets the stack top to
// this thread and catches any C++ exception. `run` returns false when a script exception is
// pending.
StepOutcome Guarded(Engine& e, uint64_t step, const std::function<bool()>& run);

// Takes the pending exception and describes it, cut to a bounded length. Must run inside the
// step that raised it: converting may run script code.
ScriptException TakeException(JSContext* ctx);

// A host value as a script value (JS_EXCEPTION on allocation failure). Records and lists are
// built with definitions, so no setter a script planted on a prototype ever runs.
JSValue ToScript(JSContext* ctx, const Value& v);

// A script value as plain data. Getters and proxy traps run (call it inside a step); false when
// one of them threw, with the exception pending. Lists and records are read to a bounded depth
// and size; beyond that, and for functions, symbols, big integers and cycles, an Other value
// stands in.
bool FromScript(JSContext* ctx, JSValueConst v, Value* out);

// The own data property `name` of the global object, without running any getter; undefined
// when absent or an accessor. The caller frees the result.
JSValue OwnGlobal(JSContext* ctx, std::string_view name);

// Defines the global `name` (writable, configurable), replacing any earlier property.
bool DefineGlobal(JSContext* ctx, std::string_view name, JSValue v);

}  // namespace qv::jsruntime::engine
