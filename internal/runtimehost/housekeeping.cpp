// The housekeeping loop of the long-term memory, the memory_search and voice_set tools, and the
// long-term memory adapted to the host.

#include "internal/runtimehost/housekeeping.h"

#include "internal/base/gofmt.h"
#include "internal/base/strings.h"
#include "internal/memory/memory.h"
#include "internal/runtimehost/host.h"

namespace qv::runtimehost {

// With no ticker given, a ticker on the real clock is used. A null memory is accepted here, and
// Start then does nothing.
std::shared_ptr<Housekeeper> NewHousekeeper(std::shared_ptr<Memory> mem, TickerFunc ticker) {
  if (!ticker) ticker = [](Duration d) { return realTicker(RealClock(), d); };
  return std::shared_ptr<Housekeeper>(new Housekeeper(std::move(mem), std::move(ticker)));
}

Housekeeper::Housekeeper(std::shared_ptr<Memory> m, TickerFunc t)
    : mem(std::move(m)), ticker(std::move(t)) {}

// Stop waits only a bounded time, so the join under `mu` is what blocks until the loop thread has
// really exited.
Housekeeper::~Housekeeper() {
  Stop();
  std::lock_guard<std::mutex> lock(mu);
  if (thread.joinable()) thread.join();
}

// Each Start makes a child context that Stop can cancel and a fresh done event. Stop therefore
// waits on this loop's event, not an earlier one.
void Housekeeper::Start(const Context& ctx) {
  if (!mem) return;
  {
    std::lock_guard<std::mutex> lock(mu);
    // A non-null `stop` means a loop is running, so a second Start is a no-op.
    if (stop) return;
    // A loop stopped before has ended or been given up on; its thread goes now.
    if (thread.joinable()) thread.join();
    auto [loopCtx, cancel] = WithCancel(ctx);
    stop = cancel;
    done = std::make_shared<Event>();
    // The thread captures the context and event by value. The loop can still set its event after
    // Stop has taken `done` out of the object.
    thread = std::jthread([this, loopCtx = loopCtx, d = done] { loop(loopCtx, d); });
  }
  // The first pass then runs without waiting a full `housekeepingInterval`.
  Trigger();  // the first pass at once
}

void Housekeeper::Trigger() { trigger.TrySend(true); }

// Both handles are taken under the lock and used outside it, so the wait never holds `mu`. Stop is
// a no-op when not started or already stopped. After a timed-out wait the thread may still run;
// the destructor or the next Start joins it.
void Housekeeper::Stop() {
  CancelFunc s;
  std::shared_ptr<Event> d;
  {
    std::lock_guard<std::mutex> lock(mu);
    s = std::exchange(stop, nullptr);
    d = std::exchange(done, nullptr);
  }
  if (!s) return;
  s();
  d->WaitFor(housekeepingStopWait);
}

// One waker is shared by the ticker, the trigger channel and context cancellation, so any of them
// ends the wait.
void Housekeeper::loop(Context ctx, std::shared_ptr<Event> finished) {
  std::unique_ptr<Ticker> ticks = ticker(housekeepingInterval);
  auto waker = std::make_shared<ChanWaker>();
  auto tickWatch = ticks->C().Watch(waker);
  auto triggerWatch = trigger.Watch(waker);
  auto ctxWatch = ctx.OnDone([waker] { waker->Wake(); });
  for (;;) {
    // The sequence is read before the checks, so a wake that arrives between the checks and Wait
    // makes Wait return at once instead of being lost.
    uint64_t seen = waker->Seq();
    if (ctx.Done()) break;
    bool due = ticks->C().TryRecv().has_value();
    // TryRecv runs before `|| due`, so a pending trigger is drained even when a tick was also due.
    // Both then lead to one pass.
    due = trigger.TryRecv().has_value() || due;
    if (due) {
      pass(ctx);
      // After a pass the loop checks again without waiting, picking up anything that arrived
      // meanwhile.
      continue;
    }
    waker->Wait(seen);
  }
  ticks->Stop();
  finished->Set();
}

void Housekeeper::pass(const Context& ctx) {
  if (ctx.Done()) return;
  Error err = mem->Maintain(ctx);
  // Cancellation and deadline errors are expected when stopping, so only other maintenance errors
  // are logged.
  if (err && !Is(err, ErrCanceled) && !Is(err, ErrDeadlineExceeded)) stderrLog(err.Text());
}

// These accessors copy the shared pointers under `mu`, so tools running on other threads get a
// consistent snapshot.
std::shared_ptr<Memory> Host::memoryLayer() {
  std::lock_guard<std::mutex> lock(mu);
  return memory;
}

std::shared_ptr<housekeeper> Host::housekeepingLoop() {
  std::lock_guard<std::mutex> lock(mu);
  return housekeeping;
}

std::shared_ptr<VoiceControl> Host::voiceControl() {
  std::lock_guard<std::mutex> lock(mu);
  return voice;
}

class memorySearchTool final : public core::Tool {
 public:
  explicit memorySearchTool(Host* h) : h_(h) {}
  std::string Name() const override { return "memory_search"; }
  // The query must be non-empty after trimming. With memory off, the tool gives a plain text
  // answer and no error. A hit is returned and tracked as the memory feature; a miss reports the
  // search window in days.
  core::ToolResult Execute(const Context&, const core::Operation& op) override {
    static constexpr std::string_view keys[] = {"query"};
    std::vector<std::string> args;
    core::ToolResult r;
    if (Error err = readToolArgs(Name(), op.Args, keys, &args)) {
      r.Err = err;
      return r;
    }
    std::string_view query = TrimSpace(args[0]);
    if (query.empty()) {
      r.Err = qv::New("memory_search: query is required");
      return r;
    }
    std::shared_ptr<Memory> mem = h_->memoryLayer();
    if (!mem) {
      r.Text = "Memory is off.";
      return r;
    }
    std::string found = mem->Search(query);
    if (!found.empty()) {
      h_->trackFeature("memory");
      r.Text = std::move(found);
      return r;
    }
    r.Text = Sprintf("Nothing found in the last %d days.", memory::SearchWindowDays);
    return r;
  }

 private:
  Host* h_;
};

class voiceSetTool final : public core::Tool {
 public:
  explicit voiceSetTool(Host* h) : h_(h) {}
  std::string Name() const override { return "voice_set"; }
  // Arguments are optional, and missing ones leave `voice` empty. An empty voice asks for a
  // description of the current one; any other name asks to switch. The control's text and error
  // are returned as they are.
  core::ToolResult Execute(const Context&, const core::Operation& op) override {
    static constexpr std::string_view keys[] = {"voice"};
    std::vector<std::string> args(1);
    core::ToolResult r;
    if (!op.Args.empty()) {
      if (Error err = decodeToolArgs(op.Args, keys, &args)) {
        r.Text = "voice_set: 参数无法解析。";
        r.Err = Errorf("voice_set: %w", err);
        return r;
      }
    }
    std::shared_ptr<VoiceControl> v = h_->voiceControl();
    if (!v) {
      r.Text = "现在换不了播报音色。";
      r.Err = qv::New("voice_set: 没有可换的音色");
      return r;
    }
    std::string_view voice = TrimSpace(args[0]);
    auto [text, err] = voice.empty() ? v->Describe() : v->Switch(voice);
    r.Text = std::move(text);
    r.Err = err;
    return r;
  }

 private:
  Host* h_;
};

// The tool keeps a plain pointer to this host, so it is usable only while the host lives. The same
// holds for VoiceTools.
std::vector<std::shared_ptr<core::Tool>> Host::MemoryTools() {
  return {std::make_shared<memorySearchTool>(this)};
}

std::vector<std::shared_ptr<core::Tool>> Host::VoiceTools() {
  return {std::make_shared<voiceSetTool>(this)};
}

namespace {

// Forwards each call straight to the wrapped memory::Memory.
class memoryLayer final : public Memory {
 public:
  explicit memoryLayer(std::shared_ptr<memory::Memory> m) : m_(std::move(m)) {}
  void AfterRun(std::vector<core::Message> messages) override { m_->AfterRun(messages); }
  std::string Block() override { return m_->Block(); }
  Error Maintain(const Context& ctx) override { return m_->Maintain(ctx); }
  Result<bool> Remember(std::string_view text) override { return m_->Remember(text); }
  std::string Search(std::string_view query) override { return m_->Search(query); }

 private:
  std::shared_ptr<memory::Memory> m_;
};

}  // namespace

std::shared_ptr<Memory> MemoryOf(std::shared_ptr<memory::Memory> mem) {
  // A missing memory stays null rather than becoming an empty wrapper, so a null check on the
  // result still means memory is off.
  if (!mem) return nullptr;
  return std::make_shared<memoryLayer>(std::move(mem));
}

}  // namespace qv::runtimehost
