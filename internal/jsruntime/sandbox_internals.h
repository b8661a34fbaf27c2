#pragma once
// Private to the sandbox and its tests: a look at a sandbox's worker process.

#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/jsruntime/value.h"

namespace qv::jsruntime {

class Sandbox;

class sandboxInternals {
 public:
  // The worker's process id; -1 when no worker is alive.
  static int WorkerPid(Sandbox& sb);
  // Makes the worker do what its confinement forbids (worker::Probe); the confinement kills it,
  // which fails this exchange as a panic, and the next step starts a fresh worker.
  static Error Probe(Sandbox& sb, int what);
  // Answers a call of the host function the worker names by `handle`, as the program answers the
  // worker's HostCall frame: its result, or the error thrown into the script.
  static Result<Value> CallHandle(Sandbox& sb, double handle, const List& args);
  // Returns once every worker killed so far is reaped: the program's thread that reaps them does
  // so in the background.
  static void WaitForReaping();
  // While held, killed workers are left unreaped (and WaitForReaping would wait for ever).
  static void HoldReaping(bool held);
};

}  // namespace qv::jsruntime
