#pragma once
// Private to the sandbox: the QuickJS runtime wrapper shared by sandboxes and the dialect
// checker, the guard that turns a context's end into an interruption, host functions, and the
// conversions between Values and script values.
//
// A `Guard` belongs to one runtime. Its interrupt flag is read by the engine's interrupt handler
// and by the regular-expression matcher's poll (any thread may read it); it is raised only by
// the registration of the step in progress and lowered at the end of that step, both under
// `mu`. `panic` is written by a host-function trampoline on the step's own thread and read by
// that thread after the step.

extern "C" {
#include "quickjs.h"
}

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/jsruntime/value.h"

namespace qv::jsruntime::engine {

struct Guard {
  std::mutex mu;
  std::atomic<bool> interrupt{false};
  uint64_t step = 0;      // guarded by mu: the step being watched, 0 between steps
  uint64_t lastStep = 0;  // guarded by mu
  Error cause;            // guarded by mu: the context error that interrupted the step
  // Set by a trampoline whose host function threw; read after the step (step thread only).
  bool panicked = false;
  std::string panic;
};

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
  bool failed = false;  // the step left an exception (or a panic)
  Error interrupted;    // the context error, when the guard interrupted the step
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

// Runs `run` as one script step of `e` under `ctx`: watches ctx, resets the stack top to this
// thread, catches any C++ exception, then stops watching and lowers the flag. `run` returns
// false when a script exception is pending.
StepOutcome Guarded(Engine& e, const Context& ctx, const std::function<bool()>& run);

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
