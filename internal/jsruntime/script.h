#pragma once
// Private to the sandbox: one script in a runtime of its own, the way its worker process holds it
// (the in-process benchmark uses it directly). `New` compiles the script in strict mode in a
// compiler runtime that is freed again, then prepares the script's own runtime, which has no
// compiler at all: the prelude runs and the refused global names are blanked. Steps (the top
// level, each call) are numbered by the caller; `guard().RequestStop(n)` stops step n at the
// engine's next poll, from any thread or a signal handler.
//
// Threads: one thread runs everything but RequestStop, which needs at least twice the stack
// quota of stack left (and `CompileStack` while `New` compiles).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/result.h"
#include "internal/jsruntime/engine.h"
#include "internal/jsruntime/value.h"

namespace qv::jsruntime::engine {

struct ScriptOptions {
  std::string Name;         // in error texts and positions
  std::string Prefix;       // first word of the errors New makes
  size_t Memory = 0;        // heap cap of the script's runtime
  size_t Stack = 0;         // stack quota of script code
  size_t CompileStack = 0;  // stack quota of the compiler
};

// How a step ended.
struct StepResult {
  enum class End { Done, Thrown, Interrupted, Panicked, NotAFunction };
  End end = End::Done;
  Value value;        // Done: the result as plain data
  std::string text;   // Thrown: the exception's text; Panicked: what the host function said
  std::string frame;  // Thrown, Interrupted: the first frame of the stack, when there is one
};

class Script {
 public:
  // Errors are complete texts: "<prefix>: <name>: <cause>".
  static Result<std::unique_ptr<Script>> New(const ScriptOptions& o, std::string_view src);
  ~Script();
  Script(const Script&) = delete;
  Script& operator=(const Script&) = delete;

  StepResult RunTopLevel(uint64_t step);
  // Calls the global function `hook` with `args` and an undefined `this`; the result is read as
  // plain data inside the step.
  StepResult Call(uint64_t step, std::string_view hook, const List& args);
  // Defines the global `name` (never running a setter). Errors: "<prefix>: cannot set <name>:
  // out of memory" or "...: the script made it read-only".
  Error Set(std::string_view name, const Value& v);
  bool HasFunction(std::string_view name);
  Guard& guard() { return *e_->guard; }

 private:
  Script() = default;
  std::unique_ptr<Engine> e_;
  std::string prefix_;
  std::string bytecode_;  // the compiled top level
};

}  // namespace qv::jsruntime::engine
