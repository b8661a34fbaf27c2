#pragma once
// The script sandbox: one user-installed JavaScript file in a process of its own.
//
// Extensions and senses run scripts that users download from others, so this is a security
// boundary. `Load` refuses a small set of language features before anything runs (the dialect
// check parses the script with acorn in an interpreter of the program's own, where the script's
// text is only data), then starts the script's worker process (`quenlith-voice-sandbox`, see
// worker.h), which compiles the script in strict mode and runs it in a runtime that has no file,
// process or network access, no runtime code generation (the engine is built without eval, so
// neither eval nor any Function constructor can compile text), and only the globals the host
// installs through `setup`. The refused global names are blanked, and so are the `constructor`
// links that lead from functions and promises back to their constructors. The runtime has a heap
// cap and a stack quota, so memory bombs and deep recursion end as script errors; the worker
// itself holds nothing but its socket (and no capability, whoever runs the program), runs under a
// system-call filter that kills it on anything but its socket, memory and clocks, and has limits on
// its address space and processor time.
//
// Host functions (`Value::Func`) stay in the program: the worker gets stand-ins, and a call from
// the script becomes a request the program answers on the thread that runs the step, with the
// host's own checks; what comes back is plain data, bounded in size. Every script step (the top
// level in `Load`, each `Call`) runs under a context: when the context ends the worker is asked
// to stop the step (the engine stops at its next poll), and killed when it has not stopped
// within a few tens of milliseconds, whatever native work it is in. The step then fails with the
// interruption error. A killed or crashed worker is replaced by the next step: a fresh worker
// loads the script again, with the globals the host set, and runs its top level again (under
// that step's context and the load's limit), so what the script kept in its own variables is
// lost while what the host keeps stays. Workers are readied ahead of time; one that died while it
// waited, before it was given the script, is replaced once within the step that needs it, so
// that its loss fails nothing. A C++ exception escaping a host function ends the step
// with "<prefix>: plugin panicked: <what>"; a worker that crashes or is killed by its filter
// ends it with "<prefix>: plugin panicked: the script's worker was killed by ...". The sandbox
// stays usable after any of these. Destroying the sandbox kills its worker; no step or
// destructor waits while the kernel releases a killed worker's memory (a thread of the sandbox
// reaps it meanwhile). Workers also die with the program, however it ends.
//
// Threads: a sandbox is single-threaded. Its owner serialises `Call`, `Set` and `HasFunction`
// (an extension runs one call at a time, a sense refuses a run while one is in progress), and
// host functions run on the thread of the step that calls them. The dialect checker is shared by
// all sandboxes of the process and runs on the sandbox's own thread, one script at a time, while
// `Load` waits; workers are started from that thread too (process.h).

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

  // Defines the global `name` as `v` (replacing any earlier value, never running a setter). The
  // host keeps it for a fresh worker.
  Error Set(std::string_view name, const Value& v);

  // Whether the global object has an own data property `name` holding a function.
  bool HasFunction(std::string_view name);

  struct State;

 private:
  friend Result<std::unique_ptr<Sandbox>> Load(Options opts, std::string_view src, Setup setup);
  friend class sandboxInternals;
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
