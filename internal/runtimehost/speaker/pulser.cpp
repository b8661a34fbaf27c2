/*
 * Runs the waiting cue. Start spawns a thread that builds a ticker and calls Tick on each tick
 * until the loop context is cancelled; Stop cancels that context and waits for the loop's done
 * event. Tick reads a state snapshot, picks NeedsYou or Working or no cue, asks the cue binding
 * for the cue and waits for its answer. Each outcome becomes a status line that reaches the log
 * only when it differs from the previous one.
 */
#include "internal/runtimehost/speaker/pulser.h"

#include <cstdio>

#include "internal/base/gofmt.h"
#include "internal/base/ticker.h"
#include "internal/base/timefmt.h"
#include "internal/earcon/earcon.h"
#include "internal/speech/notifications.h"

namespace qv::runtimehost {
namespace {

class clockTicker final : public Ticker {
 public:
  // The channel holds one tick and TrySend drops a tick while one is still untaken, so a slow Tick
  // makes ticks skip rather than pile up.
  clockTicker(Clock& clock, Duration interval)
      : ticks(std::make_shared<Chan<Time>>(1)),
        t(NewTicker(clock, interval,
                    [ticks = ticks, &clock] { (void)ticks->TrySend(clock.Now()); })) {}
  Chan<Time>& C() override { return *ticks; }
  void Stop() override { t->Stop(); }

 private:
  std::shared_ptr<Chan<Time>> ticks;
  std::unique_ptr<qv::Ticker> t;
};

void stderrLine(const std::string& line) {
  std::string out = line + "\n";
  std::fwrite(out.data(), 1, out.size(), stderr);
}

}  // namespace

std::unique_ptr<Ticker> realTicker(Clock& clock, Duration interval) {
  return std::make_unique<clockTicker>(clock, interval);
}

Result<std::unique_ptr<Pulser>> NewPulser(PulserConfig cfg) {
  if (!cfg.State || !cfg.Speaker) return qv::New("runtimehost: pulser needs a state and a speaker");
  if (!cfg.Notifications) return qv::New("runtimehost: pulser needs notifications");
  return std::unique_ptr<Pulser>(new Pulser(std::move(cfg)));
}

Pulser::Pulser(PulserConfig cfg)
    : state(std::move(cfg.State)),
      speaker(std::move(cfg.Speaker)),
      ticker(cfg.NewTicker ? std::move(cfg.NewTicker)
                           : TickerFunc([](Duration d) { return realTicker(RealClock(), d); })),
      notifications(std::move(cfg.Notifications)),
      log(cfg.Log ? std::move(cfg.Log) : lineWriter(stderrLine)),
      clock(cfg.Now ? *cfg.Now : RealClock()) {}

Pulser::~Pulser() { Stop(); }

void Pulser::Start(const Context& ctx) {
  std::lock_guard<std::mutex> lock(mu);
  // A set stop means a loop runs; Stop clears it, so Start works again afterwards.
  if (stop) return;
  auto [loopCtx, cancelLoop] = WithCancel(ctx);
  stop = cancelLoop;
  done = std::make_shared<Event>();
  log("cue-pulse started interval=" + FormatDuration(pulseInterval));
  // The thread holds its own copy of the done event, so it still signals it after Stop has taken
  // the member away.
  thread = std::jthread([this, loopCtx, d = done] { loop(loopCtx, d); });
}

void Pulser::Stop() {
  CancelFunc s;
  std::shared_ptr<Event> d;
  std::jthread t;
  {
    std::lock_guard<std::mutex> lock(mu);
    // The handles are moved out under mu and waited on without it, so the loop's report, which
    // locks mu, cannot deadlock against Stop; the thread is joined when t leaves scope.
    s = std::exchange(stop, nullptr);
    d = std::exchange(done, nullptr);
    t = std::move(thread);
  }
  if (!s) return;
  s();
  d->Wait();
}

void Pulser::loop(Context ctx, std::shared_ptr<Event> finished) {
  std::unique_ptr<Ticker> ticks = ticker(pulseInterval);
  for (;;) {
    // Recv fails once the loop context is cancelled, which ends the loop.
    Result<Time> tick = ticks->C().Recv(ctx);
    if (!tick) break;
    Tick(ctx);
  }
  // The ticker is stopped before done is set, so no tick fires after Stop returns.
  ticks->Stop();
  finished->Set();
}

void Pulser::Tick(const Context& ctx) {
  const core::Snapshot snap = state->Snapshot();
  const bool echo = speaker->EchoEnabled();
  earcon::Kind kind = earcon::Kind::None;
  // No cue without echo unless muted, with no open session, or while speaking; a waiting
  // confirmation wins over running tasks, so pending with two running tasks gives NeedsYou.
  if ((!echo && !snap.Muted) || !snap.SessionOpen || snap.Speaking) {
    kind = earcon::Kind::None;
  } else if (snap.Pending) {
    kind = earcon::Kind::NeedsYou;
  } else if (snap.RunningTasks > 0 ||
             (snap.Task && (snap.Task->Status == core::TaskStatus::Running ||
                            snap.Task->Status == core::TaskStatus::Cancelling))) {
    kind = earcon::Kind::Working;
  }
  if (kind == earcon::Kind::None) {
    report("cue-skip " + describe(echo, snap));
    return;
  }
  speech::NotificationChan result = notifications->Notify(
      ctx, speech::CueRequest{.Kind = kind, .Scope = {.Generation = snap.Generation}});
  // A failed receive, such as on a cancelled context, counts like a failed cue.
  Result<speech::NotificationResult> r = result->Recv(ctx);
  Error err = r ? r->Err : r.error();
  if (err) {
    report("cue-dropped " + describe(echo, snap));
  } else {
    // The line carries the clock's time, so with an advancing clock each cue line differs from the
    // last and is logged, while repeated skips over the same state are logged once.
    report("cue " + FormatRFC3339NanoLocal(clock.Now()));
  }
}

void Pulser::report(const std::string& line) {
  {
    std::lock_guard<std::mutex> lock(mu);
    // The log call stays outside mu so a slow writer does not block Start or Stop.
    if (line == last) return;
    last = line;
  }
  log(line);
}

std::string describe(bool echo, const core::Snapshot& snap) {
  std::string task = snap.Task ? std::string(core::TaskStatusText(snap.Task->Status)) : "none";
  // For example "echo=true session=true speaking=false hearing=false pending=true running=0
  // task=none".
  return Sprintf("echo=%v session=%v speaking=%v hearing=%v pending=%v running=%d task=%s", echo,
                 snap.SessionOpen, snap.Speaking, snap.Hearing, snap.Pending.has_value(),
                 snap.RunningTasks, task);
}

}  // namespace qv::runtimehost
