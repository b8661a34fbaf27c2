#pragma once
// child_reaper: the program's guard over its own process and its children, set up once at
// start-up.
//
// ProtectProcess makes the program non-dumpable, so that no other process of the same user can
// read its environment or memory through /proc or attach to it, and makes it the child subreaper
// of its descendants: what a helper it starts leaves running (a browser that xdg-open started,
// say) comes back to the program instead of to an init process elsewhere.
//
// Such orphans are the program's children, but no code of the program waits for them. The
// ChildReaper reaps them: every Interval it looks at the program's children without reaping
// (waitid with WNOWAIT), and reaps a child only once it has stayed exited, unreaped, for Linger.
// Every part of the program that starts a process waits for it as soon as it exits (a process
// descriptor, a blocking wait, or the toolkit's own child watch), well within Linger, so a wait
// status that code is waiting for is never taken from it; a child nobody waits for is gone
// within Interval + Linger.
//
// Threads: the reaper owns one thread, started by Start and joined by Close (or the destructor).

#include <memory>
#include <thread>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/sync.h"

namespace qv::tools {

// Non-dumpable and child subreaper; the first failure is returned, and the rest still done.
Error ProtectProcess();

class ChildReaper {
 public:
  struct Options {
    Duration Interval = seconds(5);
    Duration Linger = seconds(10);
  };

  static std::unique_ptr<ChildReaper> Start(Options opts);
  static std::unique_ptr<ChildReaper> Start() { return Start(Options{}); }
  ~ChildReaper();
  ChildReaper(const ChildReaper&) = delete;
  ChildReaper& operator=(const ChildReaper&) = delete;

  // Stops and joins the thread; later calls do nothing.
  void Close();

 private:
  explicit ChildReaper(Options opts);
  void loop();

  const Options opts_;
  Event stop_;
  std::jthread thread_;
};

}  // namespace qv::tools
