#pragma once
// Private to the sandbox and its tests: a look at a sandbox's worker process.

#include "internal/base/error.h"

namespace qv::jsruntime {

class Sandbox;

class sandboxInternals {
 public:
  // The worker's process id; -1 when no worker is alive.
  static int WorkerPid(Sandbox& sb);
  // Makes the worker do what its confinement forbids (worker::Probe); the confinement kills it,
  // which fails this exchange as a panic, and the next step starts a fresh worker.
  static Error Probe(Sandbox& sb, int what);
};

}  // namespace qv::jsruntime
