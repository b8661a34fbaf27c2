#pragma once
// The script sandbox: one user-installed JavaScript file in an interpreter of its own.
//
// Extensions and senses run scripts that users download from others, so this is a security
// boundary. `Load` refuses a small set of language features before anything runs (the dialect
// check parses the script with acorn in a separate interpreter and walks its tree), compiles it
// in strict mode, and runs its top level in a fresh runtime that has no file, process or network
// access of its own, no runtime code generation (the engine is built without eval, so neither
// eval nor any Function constructor can compile text), and only the globals the host installs
// through `setup`. The refused global names are blanked, and so are the `constructor` links
// that lead from functions and promises back to their constructors. Each runtime has a heap
// cap and a stack quota, so memory bombs and deep recursion end as script errors instead of
// taking the process down.
//
// Every script step (the top level in `Load`, each `Call`) runs on the caller's thread under a
// context: when the context ends, a registration on it raises the runtime's interrupt flag and
// the engine stops at its next poll (also inside a backtracking regular expression, the element
// walks of the generic Array methods and big-number arithmetic). The flag is lowered under the
// guard's lock once the step is over, so an interruption that races with the end of a step
// never leaks into the next one. A C++ exception escaping a host function never
// unwinds through engine frames: the trampoline catches it, ends the step with an uncatchable
// exception, and the step fails with "<prefix>: plugin panicked: <what>". The sandbox stays
// usable after an interruption or a panic.
//
// Threads: a sandbox is single-threaded. Its owner serialises `Call`, `Set` and `HasFunction`
// (an extension runs one call at a time, a sense refuses a run while one is in progress); the
// only cross-thread action is the interrupt request. The dialect checker and compiler are shared
// by all sandboxes of the process and run on a thread of their own, one script at a time, while
// `Load` waits. A thread that runs script steps must have at least twice `StackLimit` of stack
// left.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/jsruntime/value.h"

namespace qv::jsruntime {

inline constexpr Duration defaultTimeout = seconds(5);
inline constexpr size_t defaultMemoryLimit = 64u << 20;  // bytes of script heap
inline constexpr size_t defaultStackLimit = 1u << 20;    // bytes of C stack for script code
// Depth beyond which the dialect check does not descend (and refuses nothing below).
inline constexpr int maxCheckDepth = 200;

// The refused names, compared by exact text.
inline constexpr std::string_view deniedCalls[] = {
    "require",  "setTimeout", "setInterval", "Promise",   "fetch",     "eval",
    "Function", "globalThis", "constructor", "__proto__", "prototype",
};

struct Options {
  std::string Name;        // script name in errors and positions; empty: "plugin.js"
  Duration Timeout{0};     // limit of the top-level run; 0 or less: defaultTimeout
  Context Parent;          // parent of the top-level run's context; default: background
  std::string Prefix;      // first word of every error text; empty: "jsruntime"
  size_t MemoryLimit = 0;  // heap cap; 0: defaultMemoryLimit
  size_t StackLimit = 0;   // stack quota; 0: defaultStackLimit
};

class Sandbox;
// Installs the script's globals before its top level runs.
using Setup = std::function<Error(Sandbox&)>;

class Sandbox {
 public:
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  // Calls the global function `hook` with `args` and an undefined `this`, under `ctx` (no time
  // limit of its own). The result is exported as plain data inside the step (getters and proxy
  // traps it meets run under the same context), with at most maxExportBytes of text. Errors:
  // "<prefix>: <hook> is not a function", the panic error, or the script's own failure unprefixed
  // (its exception as "Name: message at <function> (<file>:<line>)", or the interruption, which
  // matches the context's error with Is and whose text starts with it).
  Result<Value> Call(const Context& ctx, std::string_view hook, const List& args);

  // Defines the global `name` as `v` (replacing any earlier value, never running a setter).
  Error Set(std::string_view name, const Value& v);

  // Whether the global object has an own data property `name` holding a function.
  bool HasFunction(std::string_view name);

  struct State;

 private:
  friend Result<std::unique_ptr<Sandbox>> Load(Options opts, std::string_view src, Setup setup);
  explicit Sandbox(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

// Checks the dialect, compiles, prepares a fresh runtime, calls `setup`, runs the top level
// under `opts.Timeout` and returns the ready sandbox. Every error starts with the prefix:
// "<prefix>: <name>: <cause>" for syntax, compile, setup and run failures, "<prefix>: <word> is
// not available", "<prefix>: async functions are not available", "<prefix>: await is not
// available (there is no event loop)" and "<prefix>: HTML-like comments (<!-- and -->) are not
// available" for refusals (a "--" directly followed by ">" counts as one, since the engine and
// the check could read it differently). A refused name counts wherever it is read, declared,
// bound, used as a label or follows a dot; keys of object literals and names of class methods
// read nothing and pass.
Result<std::unique_ptr<Sandbox>> Load(Options opts, std::string_view src, Setup setup = nullptr);

}  // namespace qv::jsruntime
