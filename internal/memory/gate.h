#pragma once
// The gate of the memory folder: what the memories built over that folder share, and what
// outlives each of them. Every runtime builds a memory of its own; a settings change closes that
// runtime and builds the next one over the same folder while the old memory's write pass or a
// remembered fact may still be waiting for the model. The gate
//   - admits one write pass at a time over the folder, whichever memory runs it;
//   - runs the write passes and remembered facts on threads of its own, so that a memory whose
//     runtime has closed (Memory::Release) lets its callers go while the work ends as it would
//     have, with only the limit of each model call;
//   - ends that work when the program quits (Close): the model calls in flight and later fail
//     as cancelled, and Close returns once its threads have ended.
// The program keeps one gate from start-up to the quit and hands it to every memory it builds
// (Options::Gate). A memory keeps only a weak hold on the gate itself: the gate's owner alone
// keeps it, so the gate goes on the owner's thread, never on a thread it has to join. The work
// it runs holds its memory and lets it go on the gate's thread as it ends.
//
// Threads: any thread. The pass flag has the lock of its own record (`passes::mu`), a leaf held
// only to test or change the flag; the threads are TaskThreads'. Close must not be called from
// the work the gate runs.

#include <functional>
#include <memory>
#include <mutex>

#include "internal/base/context.h"
#include "internal/base/task_threads.h"

namespace qv::memory {

class Gate {
 public:
  Gate();
  ~Gate();  // Close
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  // The quit: ends the model calls of every memory over the gate, in flight and later (they fail
  // as cancelled), and waits for the threads of its work to end. A second call does nothing.
  void Close();

 private:
  friend class Memory;

  // What every memory over the gate keeps: the context of their model calls that have no
  // caller's context (it ends at Close), and the one write pass.
  struct passes {
    Context life;  // set once
    std::mutex mu;
    bool running = false;  // guarded by mu: a write pass runs over the folder

    bool enter();  // false while another pass runs
    void leave();
    bool idle();
  };

  // Starts `fn` on a thread of the gate; false once the gate is closed (nothing runs).
  bool carry(std::function<void()> fn);

  std::shared_ptr<passes> passes_;  // set once
  CancelFunc end_;
  TaskThreads threads_;  // the work's threads, each joined once it has ended or at Close
};

}  // namespace qv::memory
