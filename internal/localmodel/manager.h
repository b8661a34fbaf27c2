#pragma once
// The manager of the local clean-up model: owns the engine, opens it on first use, lets one
// generation run at a time, unloads the engine after 5 minutes without use, reports failures to
// an error handler, and warms the engine ahead of the first dictation.
//
// Threads: every method is safe from any thread. Generations queue on a one-place slot (holding
// it is the right to use the engine); the idle unload runs on the clock's timer thread and never
// waits for the slot; Close waits at most 5 s for it. The error handler runs on the generating
// thread, outside the lock.
// Lock: `mu` guards the engine, the timer, the running generation's cancel function, the handler
// and `closed`; nothing is called under it, and the engine is opened outside it (the slot keeps
// a second opening out), so Close and SetErrorHandler never wait for a model to load.
// The engine is never freed while a generation uses it: when Close gives up waiting, the running
// generation closes the engine as it ends.

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "internal/base/chan.h"
#include "internal/base/clock.h"
#include "internal/localmodel/engine.h"

namespace qv::localmodel {

inline constexpr Duration idleUnload = std::chrono::seconds(300);
inline constexpr Duration closeWait = std::chrono::seconds(5);

using OpenFunc = std::function<Result<std::unique_ptr<Engine>>()>;

class Manager {
 public:
  struct Options {
    std::string Libs;       // the folder of the llama.cpp libraries
    std::string ModelPath;  // the GGUF model file
    Duration Idle = idleUnload;
    OpenFunc Open;           // null: the llama.cpp engine over Libs and ModelPath
    int Threads = 0;         // decoding threads of that engine; 0: llama.cpp's choice
    Clock* clock = nullptr;  // null: the real clock
  };
  explicit Manager(Options opts);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  void SetErrorHandler(std::function<void()> handler);
  // Whether the model file exists and is not empty.
  bool Available() const;
  // One generation, opening the engine first when needed. Errors: the refusals of a request
  // ("localmodel: an emit callback is required", "localmodel: max tokens is required",
  // "localmodel: nothing to answer"), "localmodel: manager is closed", the context's error, or
  // the engine's.
  Error Generate(const Context& ctx, const Request& req, const TextFunc& emit);
  // Loads the engine with a one-token generation whose text is dropped. Stopping at that one
  // token is what a warm-up does, so it is neither a failure nor reported.
  Error Warm(const Context& ctx);
  // Once: cancels the running generation, waits up to 5 s for it, closes the engine.
  Error Close();

 private:
  struct state;
  Error generate(const Context& ctx, const Request& req, const TextFunc& emit, bool warm);
  std::shared_ptr<state> s;  // shared with the idle timer's callback
};

// The manager of the llama.cpp engine over `libs` and `modelPath`; nothing is loaded yet.
std::unique_ptr<Manager> NewManager(std::string libs, std::string modelPath);

}  // namespace qv::localmodel
