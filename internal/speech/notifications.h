#pragma once
// The cue service: plays the program's synthesised cues (the start-up chime, the farewell, the
// dictation cues, the working pulse and the attention cue) for the rest of the program.
//
// It holds at most one cue playing and one waiting, lets important cues replace others, refuses
// minor cues while something plays, respects a mute switch and a 2 s budget per cue, and reports
// every outcome through a one-shot result channel that receives exactly one value and is then
// closed. While a speech session is bound and open, cues play inside it (CueSession) so they mix
// with speech and echo cancellation; otherwise they go to the device's output-cue player.
// Start-up builds one service for the program's life; each live runtime binds its session with
// BindSession and closes the binding at teardown (the session must outlive its binding).
//
// Threads: every operation is safe from any thread. One play loop thread, owned here and ended by
// Close. The play loop calls the session or the player outside the lock, so a cancellation (mute,
// supersede, close) only cancels the job's context and the loop finishes the job when playback
// returns.
// Locks: `mu` guards everything; nothing outside is called while it is held (log lines are
// written after it is released).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/chan.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/base/sync.h"
#include "internal/core/speech.h"
#include "internal/earcon/earcon.h"
#include "internal/speech/contract/session.h"

namespace qv::audio {
class OutputCuePlayer;
}

namespace qv::speech {

inline constinit const Sentinel ErrNotificationMuted{"notification: muted"};
inline constinit const Sentinel ErrNotificationBusy{"notification: busy"};
inline constinit const Sentinel ErrNotificationSuperseded{"notification: superseded"};
inline constinit const Sentinel ErrNotificationClosed{"notification: closed"};
inline constinit const Sentinel ErrNotificationUnavailable{"notification: unavailable"};

// The longest a cue may wait and play.
inline constexpr Duration NotificationBudget = seconds(2);

// Who asked, for the timing lines only.
struct CueScope {
  uint64_t Generation = 0;
  uint64_t Interaction = 0;
};

struct CueRequest {
  earcon::Kind Kind = earcon::Kind::None;
  CueScope Scope;
};

// What one request came to: no error when the cue was heard.
struct NotificationResult {
  Error Err;
};
using NotificationChan = std::shared_ptr<Chan<NotificationResult>>;

// The result word of a request's outcome: "complete", "muted", "busy", "superseded", "closed",
// "unavailable", "timeout", "canceled", "route" or "device_failure".
std::string_view notificationResult(const Error& err);
// Whether an outcome is worth a log line even without timing lines.
bool notificationProblem(const Error& err);

class Notifications;

// A live runtime's hold on the service; its requests play inside the bound session.
class CueBinding {
 public:
  CueBinding() = default;
  NotificationChan Notify(const Context& ctx, const CueRequest& req) const;
  // Unbinds (if still current), ends this binding's jobs as closed and waits for a playing one
  // (or ctx); returns the session's playback and clean-up failures kept since the last close.
  Error Close(const Context& ctx) const;

 private:
  friend class Notifications;
  CueBinding(Notifications* owner, uint64_t id) : owner_(owner), id_(id) {}
  Notifications* owner_ = nullptr;
  uint64_t id_ = 0;
};

class Notifications {
 public:
  struct Options {
    bool trace = false;                           // timing lines on
    std::function<void(const std::string&)> log;  // a diagnostic line; stderr when empty
    Clock* clock = nullptr;                       // the budget's clock; the real one when null
  };

  Notifications(audio::OutputCuePlayer* out, std::map<earcon::Kind, core::PCM> cues, Options opts);
  ~Notifications();
  Notifications(const Notifications&) = delete;
  Notifications& operator=(const Notifications&) = delete;

  // An unbound request: only Start and Quit, played through the bound open session or the
  // output-cue player.
  NotificationChan Notify(const Context& ctx, const CueRequest& req);
  CueBinding BindSession(CueSession* session);
  void SetMuted(bool muted);
  // Ends the play loop (waiting for it or ctx) and returns the kept failures.
  Error Close(const Context& ctx);

 private:
  friend class CueBinding;
  struct job {
    Context ctx;  // the request's context with the budget
    CancelFunc cancel;
    CueRequest req;
    uint64_t binding = 0;       // the requester's binding; 0 = unbound
    uint64_t routeBinding = 0;  // the service's binding when it started to play
    NotificationChan result = std::make_shared<Chan<NotificationResult>>(1);
    std::shared_ptr<Event> done = std::make_shared<Event>();
    const Sentinel* reason = nullptr;  // what whoever cancelled it wants reported
    Time at{};                         // when it was accepted
  };

  NotificationChan notify(const Context& ctx, const CueRequest& req, uint64_t binding);
  Error closeBinding(const Context& ctx, uint64_t id);
  void run();
  Error play(const job& j, CueSession* session);
  // mu held.
  void finishLocked(const std::shared_ptr<job>& j, Error err);
  void cancelActiveLocked(const Sentinel& reason);
  void terminalLineLocked(const CueRequest& req, const Time& accepted, const Error& err);
  Error takeCleanupLocked();
  // Writes the lines gathered under the lock; call without it.
  void flushLog();

  audio::OutputCuePlayer* const out;  // may be null
  const std::map<earcon::Kind, core::PCM> cues;
  const bool trace;
  const std::function<void(const std::string&)> logLine;
  Clock& clock;

  std::mutex mu;
  CueSession* session = nullptr;   // guarded by mu
  uint64_t binding = 0;            // guarded by mu
  bool muted = false;              // guarded by mu
  bool closing = false;            // guarded by mu
  bool quitting = false;           // guarded by mu
  std::shared_ptr<job> active;     // guarded by mu
  std::shared_ptr<job> pending;    // guarded by mu
  std::vector<Error> cleanupErrs;  // guarded by mu
  std::vector<std::string> lines;  // guarded by mu: log lines to write once unlocked

  Chan<bool> wake{1};
  Event done;         // set when the play loop has ended
  std::jthread loop;  // last: starts once everything above is ready
};

// The service over `out` (may be null), with every cue rendered at 44,100 Hz. Timing lines are
// on when VOICE_TIMING is "1".
Result<std::unique_ptr<Notifications>> NewNotifications(audio::OutputCuePlayer* out);

}  // namespace qv::speech
