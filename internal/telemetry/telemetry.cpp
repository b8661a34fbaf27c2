/*
 * Queues usage reports from any thread and sends them from one background thread, one HTTP POST at
 * a time. Client methods build a report and enqueue it; Impl::loop takes reports off the queue in
 * order, adds the start ping and hourly pings, and posts each through post(). Feature counts first
 * pass the gates, which count uses per feature and UTC day; a refused feature post feeds back
 * through done() to start a cool-down. The device identifier is read or created on first post and
 * cached, and LoadDeviceID persists it as a small JSON file replaced by rename.
 */
#include "internal/telemetry/telemetry.h"

#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "internal/appdata/paths.h"
#include "internal/base/atomic_file.h"
#include "internal/base/json.h"
#include "internal/base/random.h"
#include "internal/base/ticker.h"
#include "internal/base/timefmt.h"
#include "internal/core/platform.h"
#include "internal/net/http.h"

namespace qv::telemetry {

namespace {

// One queued report: empty strings and a zero count are left out of the posted body, and `gate`
// marks feature counts, whose send result goes back to the gates.
struct report {
  std::string event;
  std::string feature;
  std::string code;
  int64_t count = 0;
  bool gate = false;
};

// Ascending, so use() keeps the last threshold passed: if several are crossed while reports are
// held back, only the highest is reported.
constexpr int64_t gateValues[] = {1, 5, 20, 100};

std::string utcDay(Time t) {
  // Offset 0 makes the day key UTC, so the gates roll over at UTC midnight whatever the local
  // zone.
  CivilTime c = InZone(t, 0);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", c.year, c.month, c.day);
  return buf;
}

// Per feature and UTC day: which thresholds were reported and when the next may go out.
class gates {
 public:
  explicit gates(std::function<Time()> now) : now_(std::move(now)) {}

  // The count to report, or 0 when this use is not admitted.
  int64_t use(const std::string& feature) {
    std::lock_guard<std::mutex> l(mu_);
    Time now = now_();
    std::string today = utcDay(now);
    // A new UTC day drops every feature's state, attempts and cool-down included, so counting
    // restarts from 1.
    if (today != day_) {
      states_.clear();
      day_ = today;
    }
    gateState& s = states_[feature];
    if (s.uses < gateUseCap) ++s.uses;
    // Example: uses 5 with reported 1 gives crossed 5; uses 4 with reported 1 crosses nothing.
    int64_t crossed = 0;
    for (int64_t v : gateValues) {
      if (s.uses >= v && v > s.reported) crossed = v;
    }
    // Reaching retryAfter exactly is enough to be admitted again.
    if (crossed == 0 || s.attempts >= gateDailyAttempts || now < s.retryAfter) return 0;
    // Marked reported on admission, before the send: if that post fails, this threshold is not
    // offered again and the next admitted report is for a higher one.
    s.reported = crossed;
    ++s.attempts;
    // Returns the use count, not the threshold: after a cool-down it can exceed it, e.g. use 7
    // admitted for threshold 5.
    return s.uses;
  }

  void done(const std::string& feature, bool ok) {
    // Only a failure matters; if the day rolled over since use(), the feature is no longer in the
    // map and nothing is set.
    if (ok) return;
    std::lock_guard<std::mutex> l(mu_);
    auto it = states_.find(feature);
    if (it != states_.end()) it->second.retryAfter = now_() + gateCooldown;
  }

 private:
  struct gateState {
    int64_t uses = 0;
    int64_t reported = 0;
    int attempts = 0;
    Time retryAfter{};
  };
  std::function<Time()> now_;
  std::mutex mu_;
  std::string day_;                          // guarded by mu_
  std::map<std::string, gateState> states_;  // guarded by mu_
};

}  // namespace

struct Client::Impl {
  explicit Impl(Options o) : opts(std::move(o)), g(opts.Now) {}

  // A null Enabled function means always enabled.
  bool enabled() const { return !opts.Enabled || opts.Enabled(); }

  void enqueue(report r) {
    if (!enabled()) return;
    {
      std::lock_guard<std::mutex> l(qmu);
      // At queueSize entries the report is dropped and the caller does not wait.
      if (queue.size() >= queueSize) return;
      queue.push_back(std::move(r));
    }
    qcv.notify_one();
  }

  Result<std::string> deviceID() {
    std::lock_guard<std::mutex> l(idMu);
    if (!id.empty()) return id;
    if (!opts.DeviceID) return qv::New("telemetry: no device identifier");
    auto got = opts.DeviceID();
    // Only a successful lookup is cached; a failure is returned and tried again on the next post.
    if (got.has_value()) id = *got;
    return got;
  }

  ::qv::Error post(const Context& ctx, const std::string& path, const report& r) {
    auto dev = deviceID();
    if (!dev.has_value()) return dev.error();
    // OrderedValue keeps insertion order, so members appear as deviceId, version, platform,
    // product, then whichever of event, feature, code and count are set.
    json::OrderedValue body = json::OrderedValue::object();
    body["deviceId"] = *dev;
    body["version"] = opts.Version;
    body["platform"] = std::string(core::Platform);
    body["product"] = "voice";
    if (!r.event.empty()) body["event"] = r.event;
    if (!r.feature.empty()) body["feature"] = r.feature;
    if (!r.code.empty()) body["code"] = r.code;
    if (r.count != 0) body["count"] = r.count;
    auto data = json::Marshal(body);
    if (!data.has_value()) return data.error();
    net::Request req;
    req.Method = "POST";
    req.URL = opts.BaseURL + path;
    req.Headers.Set("Content-Type", "application/json");
    req.Body = std::move(*data);
    auto [rctx, cancel] = WithTimeout(ctx, requestTimeout);
    auto resp = opts.HTTP->Do(rctx, req);
    ::qv::Error err;
    if (!resp.has_value()) {
      err = resp.error();
    } else {
      if ((*resp)->Body) {
        (void)net::ReadAtMost(*(*resp)->Body, 4096);
        (*resp)->Body->Close();
      }
      // Any status outside 2xx, a redirect included, counts as a refusal.
      if ((*resp)->Status < 200 || (*resp)->Status > 299) {
        err = qv::New("telemetry: the API refused the report");
      }
    }
    cancel();
    return err;
  }

  void send(const Context& ctx, const report& r) {
    if (!enabled()) return;
    ::qv::Error err = post(ctx, r.event.empty() ? "/v1/telemetry/ping" : "/v1/telemetry/event", r);
    // Only gated feature reports feed their result back.
    if (r.gate) g.done(r.feature, !err);
  }

  void loop(Context ctx) {
    auto ticker = NewTicker(*opts.clock, pingInterval, [this] {
      {
        std::lock_guard<std::mutex> l(qmu);
        pingDue = true;
      }
      qcv.notify_one();
    });
    // Taking qmu before notifying keeps the wake from falling between the waiter's check of
    // ctx.Done() and its sleep, where it would be lost.
    Context::Registration wake = ctx.OnDone([this] {
      { std::lock_guard<std::mutex> l(qmu); }
      qcv.notify_all();
    });
    // Sent before any queued report, and skipped when switched off.
    send(ctx, report{});  // the ping at start
    for (;;) {
      report r;
      bool ping = false;
      {
        std::unique_lock<std::mutex> l(qmu);
        qcv.wait(l, [&] { return ctx.Done() || pingDue || !queue.empty(); });
        // Cancellation ends the loop at once; reports still queued are dropped.
        if (ctx.Done()) break;
        // Queued reports go before a due ping; pingDue stays set until the queue is empty.
        if (!queue.empty()) {
          r = std::move(queue.front());
          queue.pop_front();
        } else {
          pingDue = false;
          ping = true;
        }
      }
      send(ctx, ping ? report{} : r);
    }
    ticker->Stop();
  }

  Options opts;
  gates g;

  std::mutex mu;
  bool started = false;  // guarded by mu
  bool closed = false;   // guarded by mu
  CancelFunc cancel;     // guarded by mu
  std::jthread task;

  std::mutex idMu;
  std::string id;  // guarded by idMu

  std::mutex qmu;
  std::condition_variable qcv;
  std::deque<report> queue;  // guarded by qmu
  bool pingDue = false;      // guarded by qmu
};

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Client::~Client() { Close(); }

std::unique_ptr<Client> New(Options opts) {
  if (opts.clock == nullptr) opts.clock = &RealClock();
  if (!opts.Now) {
    Clock* c = opts.clock;
    opts.Now = [c] { return c->Now(); };
  }
  if (!opts.HTTP) {
    net::ClientOptions co;
    co.Timeout = requestTimeout;
    // Default client: post also puts the same timeout on each request's context.
    opts.HTTP = net::NewClient(std::move(co));
  }
  return std::unique_ptr<Client>(new Client(std::make_unique<Client::Impl>(std::move(opts))));
}

void Client::Start(const Context& ctx) {
  std::lock_guard<std::mutex> l(impl_->mu);
  if (impl_->started || impl_->closed) return;
  impl_->started = true;
  // A derived context, so Close can end the loop without cancelling the caller's context.
  auto [c, cancel] = WithCancel(ctx);
  impl_->cancel = cancel;
  Impl* impl = impl_.get();
  // The thread holds a raw Impl pointer; the destructor calls Close, which joins the thread before
  // impl_ is destroyed.
  impl_->task = std::jthread([impl, c = c] { impl->loop(c); });
}

void Client::Close() {
  std::jthread task;
  {
    std::lock_guard<std::mutex> l(impl_->mu);
    if (impl_->closed) return;
    impl_->closed = true;
    if (impl_->cancel) impl_->cancel();
    // Moved out under mu and joined after mu is released; a Close before Start finds nothing
    // joinable.
    task = std::move(impl_->task);
  }
  if (task.joinable()) task.join();
}

void Client::Event(std::string_view name) { impl_->enqueue({std::string(name), "", "", 0, false}); }

void Client::Error(std::string_view code) {
  impl_->enqueue({"error", "", std::string(code), 0, false});
}

void Client::Update(std::string_view code) {
  impl_->enqueue({"update_result", "", std::string(code), 0, false});
}

void Client::Feature(std::string_view name) {
  // Checked before counting, so uses while switched off leave no trace in the gates.
  if (!impl_->enabled()) return;
  int64_t count = impl_->g.use(std::string(name));
  if (count == 0) return;
  impl_->enqueue({"feature_use", std::string(name), "", count, true});
}

namespace {

// uuidPattern: 8-4-4-4-12 lower-case hexadecimal digits, any version nibble.
bool validID(const std::string& s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    char c = s[i];
    if (dash != (c == '-')) return false;
    if (!dash && !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

Result<std::string> LoadDeviceID(const std::string& path) {
  // Reads at most 64 KiB of the file.
  auto data = ReadFile(path, 64 * 1024);
  if (data.has_value()) {
    auto v = json::Parse(*data);
    if (v.has_value() && v->is_object()) {
      std::string id;
      // Only a string member `id` in the accepted form is kept; other members are ignored.
      if (!json::GetString(*v, "id", &id) && validID(id)) return id;
    }
  }
  // A missing, unreadable, unparsable or invalid file gets a new identifier that replaces it.
  std::string id = NewUUID();
  if (id.empty()) return ::qv::New("telemetry: no random source for a device id");
  size_t slash = path.rfind('/');
  // slash > 0 skips a path with no folder part or one directly under the root.
  if (slash != std::string::npos && slash > 0) {
    if (::qv::Error err = EnsureDir(path.substr(0, slash), 0700)) return err;
  }
  json::OrderedValue o = json::OrderedValue::object();
  o["id"] = id;
  auto text = json::Marshal(o);
  if (!text.has_value()) return text.error();
  // Written beside the file and renamed over it, so a stale file stays until the new one is whole.
  std::string tmp = path + ".tmp";
  std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
  f << *text;
  f.close();
  // Checked after close so a failed flush is caught too.
  if (!f) return PathErr("write", tmp, errno);
  ::chmod(tmp.c_str(), 0600);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return PathErr("rename", path, e);
  }
  return id;
}

Result<std::string> persistedDeviceID() {
  auto p = appdata::DeviceID();
  if (!p.has_value()) return p.error();
  return LoadDeviceID(*p);
}

}  // namespace qv::telemetry
