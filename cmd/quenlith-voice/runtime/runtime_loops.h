#pragma once
// The background work of one live runtime and the live facts it exposes: the speech event pump
// that carries every event of the session to the desktop façade, the restore of interrupted
// agent runs, the sense registry whose observations go to the conversation host, the recogniser
// route the desktop shows, and the two tests the attention store asks of the runtime. All of
// them are bound to the runtime's context and end when its close function cancels it.
//
// Threads: a `runtimeTask` owns one thread, started by its constructor and joined by Wait (or
// the destructor). The pump is the only reader of the session's event queue; `handle` runs on
// its thread, one event at a time. The route function and the attention tests may be called
// from any thread; they read only what the sense registry and the outbound policy guard
// themselves.

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "internal/base/chan.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/base/sync.h"
#include "internal/core/speech.h"
#include "internal/desktop/app/app.h"

namespace qv::speech {
class Speech;
}
namespace qv::sense {
class Registry;
class SecretBackend;
struct Observation;
}  // namespace qv::sense
namespace qv::security {
class Egress;
}

namespace qv::cmd {

// One line for the error stream (the runtime's log).
using lineLog = std::function<void(const std::string& line)>;
// Writes the line and a newline to the standard error stream.
void stderrLine(const std::string& line);

// One background task of a runtime: `run` on a thread of its own, a done signal raised when it
// returns.
class runtimeTask {
 public:
  explicit runtimeTask(std::function<void()> run);
  ~runtimeTask();  // waits
  runtimeTask(const runtimeTask&) = delete;
  runtimeTask& operator=(const runtimeTask&) = delete;

  // Waits until the task has ended (and joins its thread). Safe to call more than once.
  void Wait();
  bool Done() const { return done->IsSet(); }

 private:
  std::shared_ptr<Event> done = std::make_shared<Event>();
  std::mutex joinMu;  // serialises the join
  std::jthread thread;
};

// The error-stream line of a "barge_in" event.
std::string bargeInLine(const core::SpeechEvent& ev);

// The event pump: waits for the end of `ctx` or the next event of `events`; stops when the
// context ended or the queue was closed; writes the barge-in line for "barge_in" events; hands
// every event, in order, to `handle` (which it waits for).
std::unique_ptr<runtimeTask> startEventPump(const Context& ctx, Chan<core::SpeechEvent>& events,
                                            std::function<void(const core::SpeechEvent&)> handle,
                                            lineLog log);

// The journal restore: `restore(ctx)` on its own thread; an error other than the context's
// cancellation is written as "runjournal: <error>".
std::unique_ptr<runtimeTask> startJournalRestore(const Context& ctx,
                                                 std::function<Error(const Context&)> restore,
                                                 lineLog log);

// The desktop's route of `engine`: Unavailable without one; an engine that reports its route
// is asked afresh on every call (Online, Local and Unavailable map one to one, anything else is
// Unknown); any other engine is Local.
std::function<desktop::ASRRoute()> asrRouteSource(std::shared_ptr<speech::Speech> engine);

// What the sense registry is opened with.
struct senseWiring {
  std::function<void(const sense::Observation&)> post;  // the host's inbox; may be absent
  std::function<void(std::string_view id)> inactive;    // a sense was switched off; may be absent
  std::shared_ptr<sense::SecretBackend> secrets;        // with a credential vault; may be absent
  lineLog log;
};

// Opens the senses of the data folder's `senses` folder. Only a folder that cannot be resolved
// is an error; a failed seeding or opening is written as "sense: <error>" and gives no registry.
Result<std::shared_ptr<sense::Registry>> openSenses(const senseWiring& w);

// The attention store's test of an observation's origin: active exactly when `senses` lists a
// sense whose id is the origin's primitive and that is enabled, neither "disabled" nor
// "invalid", and needs no approval (new or changed).
bool senseSourceActive(sense::Registry* senses, std::string_view primitive);

// The attention store's test of an observation: allowed when the outbound policy lets its
// source through without the user's confirmation.
bool observationAllowed(security::Egress* egress, std::string_view source);

}  // namespace qv::cmd
