#pragma once
// The memory layer: what the conversation host and the settings window use of the long-term
// memory.
//
//   AfterRun        the write pass after every agent run: the run's digest, its events into
//                   today's log, candidate facts judged into the profile. One pass at a time; a
//                   run that ends while a pass works is not recorded.
//   Maintain        today's maintenance when it is due (a marker in profile.md): the review of
//                   the assistant's lines against two weeks of events, a merge when the profile
//                   is over its cap, the archive pass. At most once a day when it succeeds, three
//                   attempts a day when it fails.
//   Block, Search   the memory block of the system prompt and the search over the event log,
//                   both in an envelope that tells the model they are records, not instructions.
//   Remember        one fact on the user's request; a second request at the same time fails.
//   ConsolidateNow, View, Dir   for the settings window.
//   Release         the runtime that owned the memory has closed: callers still waiting for a
//                   write pass or a remembered fact return at once (Remember with ErrReleased),
//                   and that work goes on to its end on the gate's threads.
//
// The gate (gate.h, Options::Gate) is what the memories of one folder share across runtimes:
// over it no second write pass starts in any of them while one runs, the write pass and a
// remembered fact run on its threads while their caller waits, and the model calls of the write
// pass, a remembered fact and a merge on request end only at the quit, when the gate closes (they
// fail as cancelled), or at a call's own 60-second limit. Maintain runs under its caller's
// context. Without a gate the memory is alone: its work runs on the caller's thread and never
// ends early. Over a gate the memory is owned by a shared_ptr (New's result made shared), which
// its work holds while it runs; one that is not runs its work on the caller's thread.
//
// Threads: every method may be called from any thread (the host calls AfterRun, Remember and
// Search from run, request and tool threads, Maintain from its housekeeping thread; the runtime's
// close calls Release). `mu_` guards the status fields and is held only to test or copy them,
// never across a model call or a file operation; `writeMu_` admits one remembered fact at a time
// and is only ever tried, never waited for. No lock is held while another is taken, the gate's
// included. Writers of the profile meet only at its content check (ErrProfileChanged), which the
// steps retry where a retry is safe.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/core/model.h"
#include "internal/memory/completer.h"
#include "internal/memory/gate.h"
#include "internal/memory/steps.h"
#include "internal/memory/store.h"

namespace qv::memory {

// The number of days the search covers.
inline constexpr int SearchWindowDays = 90;
inline constexpr size_t searchLimit = 10;
inline constexpr size_t perNeedle = 3;
inline constexpr size_t searchByteLimit = 1200;
inline constexpr size_t digestLimit = 8192;
inline constexpr int maintenanceTries = 3;

// The status of the memory for the settings window.
struct View {
  int Active = 0;
  int Events = 0;
  int Days = 0;
  Time Maintained{};  // the marker's day (midnight UTC of that date); zero without one
  std::string WriteFailure;
  std::string MaintenanceFailure;
  int PendingRetire = 0;
};

struct Options {
  std::shared_ptr<::qv::memory::Store> Store;
  std::shared_ptr<Completer> Model;  // absent: the memory has no model
  std::shared_ptr<Redactor> Egress;  // may be absent
  bool RememberTasks = false;        // the write pass, review and merge run only when set
  std::function<Time()> Now;         // the system clock when empty
  Clock* ModelClock = nullptr;       // clock of the 60-second model limits; the real one when null
  LogFunc Log;                       // message lines; standard error ("memory: …") when empty
  // Shared by the memories of this folder (gate.h); absent: this memory is alone. The memory
  // keeps a weak hold on it: once its owner has let it go (the quit), the memory's work runs on
  // the caller's thread, and its model calls fail as cancelled.
  std::shared_ptr<::qv::memory::Gate> Gate;
};

class Memory : public std::enable_shared_from_this<Memory> {
 public:
  explicit Memory(Options opts);

  void AfterRun(const std::vector<core::Message>& messages);
  void Release();
  Error Maintain(const Context& ctx);
  std::string Block();
  std::string Search(std::string_view query);
  Result<bool> Remember(std::string_view text);
  Error ConsolidateNow();
  ::qv::memory::View View();
  std::string Dir() const;

 private:
  Time now() const;
  Clock& clock() const;
  void log(std::string_view line) const;
  std::string redact(std::string_view text) const;
  bool enter();
  void leave(const Error& err);
  bool idle();
  void writePass(const std::vector<core::Message>& messages);
  Result<bool> remember(const std::string& fact);
  bool handOff(const std::function<void(Memory&)>& work, std::function<void(Memory&)> abandoned);
  Error recordMaintenance(Time now, bool done, int attempt);
  Error maintain(const Context& ctx, Time now, const Document& profile);
  Error retire(const Context& ctx, Time now, const std::vector<std::string>& entries,
               std::vector<Verdict> verdicts);
  Error consolidateIfFull(const Context& ctx, Time now);
  Error archive(Time now);

  // The gate, held weakly: its owner keeps it; and what every memory over it shares.
  const std::weak_ptr<::qv::memory::Gate> gate_;
  const std::shared_ptr<::qv::memory::Gate::passes> passes_;
  const Options opts_;  // without its Gate
  // The context of the model calls that have no caller's context: the gate's life, or one that
  // never ends; set once.
  Context life_;
  // Ends when the runtime that owned the memory lets it go (Release); set once.
  Context owned_;
  CancelFunc release_;
  std::mutex mu_;
  bool running_ = false;            // guarded by mu_; a write pass of a memory without a gate
  std::string failure_;             // guarded by mu_
  std::string maintenanceFailure_;  // guarded by mu_
  int pendingRetire_ = 0;           // guarded by mu_
  std::mutex writeMu_;              // one remembered fact at a time; only tried
};

// The store of the memory folder `dir`, once the leftovers of writes a crash cut short are gone.
std::unique_ptr<Store> NewStore(const std::string& dir);
std::unique_ptr<Memory> New(Options opts);

// The run's transcript for extraction: one line per message, tool results and arguments cut,
// the oldest lines dropped until it fits in 8192 bytes.
std::string Digest(const std::vector<core::Message>& messages);

// The searches made of a query: its letter-and-digit runs of two characters or more, and the
// neighbouring pairs of a Han run of five or more.
std::vector<std::string> SearchNeedles(std::string_view query);

// The tagged envelope around lines handed to the model; no stored text can close or open it.
std::string Envelope(std::string_view heading, const std::vector<std::string>& lines);
std::string InjectionBlock(const std::vector<std::string>& lines, Redactor* redactor);

}  // namespace qv::memory
