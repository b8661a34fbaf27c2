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
//   Close           ends the model calls of the write pass, a remembered fact and a merge on
//                   request, in flight or later (they fail as cancelled): the runtime that owns
//                   the memory closes it, so that its teardown never waits for a model.
//                   Maintain runs under its caller's context.
//
// Threads: every method may be called from any thread (the host calls AfterRun, Remember and
// Search from run, request and tool threads, Maintain from its housekeeping thread). `mu_` guards
// the status fields and is held only to test or copy them, never across a model call or a file
// operation; `writeMu_` admits one remembered fact at a time and is only ever tried, never
// waited for. No lock is held while another is taken. Writers of the profile meet only at its
// content check (ErrProfileChanged), which the steps retry where a retry is safe.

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
};

class Memory {
 public:
  explicit Memory(Options opts);

  void AfterRun(const std::vector<core::Message>& messages);
  void Close();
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
  Error recordMaintenance(Time now, bool done, int attempt);
  Error maintain(const Context& ctx, Time now, const Document& profile);
  Error retire(const Context& ctx, Time now, const std::vector<std::string>& entries,
               std::vector<Verdict> verdicts);
  Error consolidateIfFull(const Context& ctx, Time now);
  Error archive(Time now);

  const Options opts_;
  // The context of the model calls that have no caller's context, and its cancel (Close); set
  // once.
  Context life_;
  CancelFunc endLife_;
  std::mutex mu_;
  bool running_ = false;            // guarded by mu_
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
