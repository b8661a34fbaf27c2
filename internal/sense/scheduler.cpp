/*
 * Builds one plugin record per subfolder of the senses folder, in sorted name order, and drives
 * each loaded one. NewScheduler reads the folder and calls load for each subfolder. Start spawns a
 * jthread per enabled plugin, whose ticker feeds a one-slot channel, and every tick goes through
 * RunOnce, which records the outcome in the plugin's status under the plugin's own lock. Plugins
 * that fail to load stay in listed_ with state "invalid" and no sandbox, so find, Start and
 * startLoop skip them while Status still reports them. root_ is the parent context of every loop;
 * Stop cancels it and joins each loop outside any lock.
 */
#include "internal/sense/scheduler.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <thread>

#include "internal/base/atomic_file.h"
#include "internal/base/chan.h"
#include "internal/base/gofmt.h"
#include "internal/base/ticker.h"

namespace qv::sense {

// Scripts of senses are small; this bounds what a broken folder can make the program read.
inline constexpr size_t maxSenseFile = 1u << 20;

// One subfolder's record. The fields above mu are written only while the scheduler is being built,
// so later readers take no lock for them; the fields below change at run time and are read and
// written under mu.
struct Scheduler::plugin {
  Manifest manifest;
  bool parsed = false;                          // the manifest loaded
  std::unique_ptr<jsruntime::Sandbox> sandbox;  // null when loading failed
  Deps deps;                                    // for runs; fixed after loading

  std::mutex mu;
  sense::Status status;                // guarded by mu
  bool running = false;                // guarded by mu
  std::unique_ptr<std::jthread> loop;  // guarded by mu
  CancelFunc stop;                     // guarded by mu
};

namespace {

// Fills a plugin step by step and returns at the first failure with the error text, so the caller
// always gets a record to list. Before the manifest parses, ID and Name are the folder name; after
// that they come from the manifest. Deps are built only once the script has also loaded into a
// sandbox, so a non-null sandbox is what marks a usable plugin.
std::shared_ptr<Scheduler::plugin> load(const std::string& folder, const std::string& name,
                                        const Deps& creator) {
  auto p = std::make_shared<Scheduler::plugin>();
  p->status.ID = name;
  p->status.Name = name;
  // Starts as invalid so the two early returns below need to set only LastError.
  p->status.State = "invalid";
  Result<std::string> data = ReadFile(folder + "/sense.json", maxSenseFile);
  if (!data) {
    p->status.LastError = data.error().Text();
    return p;
  }
  Result<Manifest> m = ParseManifest(*data);
  if (!m) {
    p->status.LastError = m.error().Text();
    return p;
  }
  p->manifest = std::move(*m);
  p->parsed = true;
  sense::Status& s = p->status;
  s.ID = p->manifest.ID;
  s.Name = p->manifest.Name;
  s.State = "ok";
  s.Enabled = true;
  s.Capabilities = p->manifest.Capabilities;
  s.Interval = p->manifest.Interval;
  s.Timeout = p->manifest.Timeout;

  Result<std::string> src = ReadFile(folder + "/sense.js", maxSenseFile);
  if (!src) {
    // State was set to "ok" above, so each later failure must set it back to "invalid".
    s.State = "invalid";
    s.LastError = src.error().Text();
    return p;
  }
  Result<std::unique_ptr<jsruntime::Sandbox>> sb = Load(*src, p->manifest);
  if (!sb) {
    s.State = "invalid";
    s.LastError = sb.error().Text();
    return p;
  }
  p->sandbox = std::move(*sb);

  Deps& d = p->deps;
  d.Sink = creator.Sink;
  d.Log = creator.Log;
  d.Metrics = creator.Metrics;
  d.clock = creator.clock;
  // Each plugin keeps its state file inside its own folder.
  d.State = NewFileState(folder + "/state.json");
  const std::vector<std::string>& names = p->manifest.SecretNames();
  // A backend given by the creator wins; otherwise the plugin gets a keychain store limited to the
  // names its manifest declares.
  d.Secrets = creator.SecretBackend ? creator.SecretBackend->For(p->manifest.ID, names)
                                    : NewKeychainSecrets(p->manifest.ID, names);
  // A manifest that names no hosts gets no HTTP capability at all.
  if (!p->manifest.Hosts().empty()) {
    d.HTTP = newHTTPCapability(p->manifest.Hosts(), creator.Transport);
  }
  d.Counts = std::make_shared<Counts>();
  // The plugin owns these deps, so a plain pointer back to it never outlives it.
  Scheduler::plugin* self = p.get();
  // Takes the plugin's own lock because status is guarded by mu; the lambda holds a plain pointer
  // and no ownership.
  d.OnSecretMissing = [self](const std::string& secret) {
    std::lock_guard<std::mutex> lock(self->mu);
    self->status.MissingSecret = secret;
  };
  return p;
}

}  // namespace

// The root context is made here so that RunOnce works before Start; Start replaces it. A missing
// folder (ENOENT) gives a scheduler with nothing listed; any other open failure is an error.
Result<std::unique_ptr<Scheduler>> NewScheduler(std::string dir, Deps deps) {
  std::unique_ptr<Scheduler> s(new Scheduler());
  s->dir_ = dir;
  s->deps_ = std::move(deps);
  std::tie(s->root_, s->cancelRoot_) = WithCancel(Background());

  DIR* d = opendir(dir.c_str());
  if (d == nullptr) {
    if (errno == ENOENT) return s;
    return Errorf("sense: %w", PathErr("open", dir, errno));
  }
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // Only directories count, and lstat means a symlink to a folder is skipped; plain files are
    // ignored.
    if (lstat((dir + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) names.push_back(name);
  }
  closedir(d);
  // Sorting fixes the folder order, which decides which of two duplicate ids wins and the order of
  // Status and manifests.
  std::sort(names.begin(), names.end());

  std::map<std::string, std::shared_ptr<Scheduler::plugin>, std::less<>> loaded;
  for (const std::string& name : names) {
    // Checked before each load, so a 21st subfolder fails the whole scheduler even when earlier
    // folders were invalid.
    if (s->listed_.size() >= maxPlugins) {
      return Errorf("sense: at most %d plugins may be loaded", maxPlugins);
    }
    std::shared_ptr<Scheduler::plugin> p = load(dir + "/" + name, name, s->deps_);
    // The first loaded plugin with an id keeps it. A later one with the same parsed id loses its
    // sandbox and is listed invalid, so find never sees two. For example, if folders a-dup and
    // b-dup both declare dup, a-dup stays ok and b-dup becomes invalid.
    if (p->parsed && loaded.contains(p->manifest.ID)) {
      p->sandbox.reset();
      p->status.State = "invalid";
      p->status.LastError = "another plugin already declares the id " + p->manifest.ID;
    } else if (p->sandbox != nullptr) {
      loaded.emplace(p->manifest.ID, p);
    }
    s->listed_.push_back(std::move(p));
  }
  return s;
}

Scheduler::~Scheduler() { Stop(); }

// A clock given in deps_ wins over the real clock; tickers and LastRun both read it.
Clock& Scheduler::clock() const { return deps_.clock != nullptr ? *deps_.clock : RealClock(); }

// Linear scan that matches only plugins with a sandbox, so invalid and duplicate entries answer as
// "no plugin".
std::shared_ptr<Scheduler::plugin> Scheduler::find(std::string_view id) const {
  for (const auto& p : listed_) {
    if (p->sandbox != nullptr && p->manifest.ID == id) return p;
  }
  return nullptr;
}

// Checks only parsed, so a plugin whose script failed to load still contributes its manifest.
std::vector<Manifest> Scheduler::manifests() const {
  std::vector<Manifest> out;
  for (const auto& p : listed_) {
    if (p->parsed) out.push_back(p->manifest);
  }
  return out;
}

// The root made in NewScheduler is cancelled and replaced by a child of ctx, so cancelling ctx
// ends every loop. Enabled is read under the plugin's lock, but startLoop is called only after
// that lock is released, because startLoop takes the lock itself.
void Scheduler::Start(const Context& ctx) {
  std::lock_guard<std::mutex> lock(mu_);
  if (started_) return;
  cancelRoot_();
  std::tie(root_, cancelRoot_) = WithCancel(ctx);
  started_ = true;
  for (const auto& p : listed_) {
    if (p->sandbox == nullptr) continue;
    bool enabled = false;
    {
      std::lock_guard<std::mutex> pl(p->mu);
      enabled = p->status.Enabled && p->status.State != "invalid";
    }
    if (enabled) startLoop(p, root_);
  }
}

void Scheduler::startLoop(const std::shared_ptr<plugin>& p, const Context& ctx) {
  std::lock_guard<std::mutex> lock(p->mu);
  // An existing loop makes this a no-op, so a repeated switch-on never starts a second thread for
  // one plugin.
  if (p->loop != nullptr || p->sandbox == nullptr) return;
  auto [child, cancel] = WithCancel(ctx);
  p->stop = cancel;
  Context loopCtx = child;  // a variable of its own, for the thread to capture
  const std::string id = p->manifest.ID;
  const Duration interval = p->manifest.Interval;
  // The thread captures copies and not the plugin; each tick it reaches the plugin again by id
  // through RunOnce.
  p->loop = std::make_unique<std::jthread>([this, loopCtx, id, interval] {
    // A tick that falls due while a run is in progress waits; later ones are dropped.
    auto ticks = std::make_shared<Chan<int>>(1);
    std::unique_ptr<Ticker> ticker = NewTicker(clock(), interval, [ticks] { ticks->TrySend(0); });
    while (ticks->Recv(loopCtx)) (void)RunOnce(id);
    ticker->Stop();
  });
}

// Moves the loop and its cancel function out under the lock, then cancels and joins without it.
// The run in progress takes the same lock to record its result, so joining while holding it would
// never finish.
void Scheduler::stopLoop(plugin& p) {
  std::unique_ptr<std::jthread> loop;
  CancelFunc stop;
  {
    std::lock_guard<std::mutex> lock(p.mu);
    loop = std::move(p.loop);
    stop = std::move(p.stop);
  }
  if (loop == nullptr) return;
  stop();
  loop->join();  // the loop ends after the run in progress, if any
}

// Copies the list under mu_ and joins outside it, because a loop's RunOnce briefly takes mu_ to
// read root_.
void Scheduler::Stop() {
  std::vector<std::shared_ptr<plugin>> list;
  {
    std::lock_guard<std::mutex> lock(mu_);
    started_ = false;
    cancelRoot_();
    list = listed_;
  }
  for (const auto& p : list) stopLoop(*p);
}

// Switching off moves any state to "off". Switching on revives only "off", so a "disabled" plugin
// stays disabled until it is switched off and on again, which also clears its failure count.
Error Scheduler::SetEnabled(std::string_view id, bool on) {
  std::shared_ptr<plugin> p = find(id);
  if (p == nullptr) return Errorf("sense: no plugin %q", id);
  {
    std::lock_guard<std::mutex> lock(p->mu);
    p->status.Enabled = on;
    if (!on) {
      p->status.State = "off";
    } else if (p->status.State == "off") {
      p->status.State = "ok";
      p->status.ConsecutiveFailures = 0;
    }
  }
  if (on) {
    std::lock_guard<std::mutex> lock(mu_);
    // Starts a loop only while the scheduler is started; otherwise the next Start picks up
    // Enabled.
    if (started_) startLoop(p, root_);
  } else {
    stopLoop(*p);
  }
  return nullptr;
}

// running is claimed under the lock so one sandbox never runs twice at once; a second caller adds
// a skip and gets errBusy.
Error Scheduler::RunOnce(std::string_view id) {
  std::shared_ptr<plugin> p = find(id);
  if (p == nullptr) return Errorf("sense: no plugin %q", id);
  {
    std::lock_guard<std::mutex> lock(p->mu);
    if (!p->status.Enabled || p->status.State == "disabled" || p->status.State == "invalid") {
      return errDisabled;
    }
    if (p->running) {
      p->status.Skipped++;
      return errBusy;
    }
    p->running = true;
  }
  Context root;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Copied under mu_ because Start and Stop replace or cancel root_ from other threads; a
    // cancelled root also cancels the run's context.
    root = root_;
  }
  // The limit of a run is real time: it bounds a script's work, whatever clock the ticks use.
  auto [ctx, cancel] = WithTimeout(root, p->manifest.Timeout);
  Error err = sense::RunOnce(ctx, *p->sandbox, p->deps, p->manifest);
  cancel();
  std::lock_guard<std::mutex> lock(p->mu);
  // Uses the scheduler's clock, so with a fake clock LastRun equals the tick time.
  p->status.LastRun = clock().Now();
  if (err) {
    p->status.ConsecutiveFailures++;
    p->status.LastError = err.Text();
    // With failureLimit 3, the sequence fail, fail, succeed resets the count to 0. Three failures
    // in a row set "disabled", after which RunOnce returns errDisabled.
    if (p->status.ConsecutiveFailures >= failureLimit) p->status.State = "disabled";
  } else {
    p->status.ConsecutiveFailures = 0;
    p->status.LastError.clear();
  }
  p->running = false;
  return err;
}

// Reads listed_ without mu_ since it is fixed after NewScheduler. Stale means enabled, run at
// least once, and more than staleAfter intervals since the last run: with a 10 s interval, 30 s
// after the run is not stale but 31 s is.
std::vector<sense::Status> Scheduler::Status() {
  const Time now = clock().Now();
  std::vector<sense::Status> out;
  for (const auto& p : listed_) {
    std::lock_guard<std::mutex> lock(p->mu);
    sense::Status s = p->status;
    s.Running = p->running;
    s.Stale = s.Enabled && s.LastRun != Time{} && now - s.LastRun > staleAfter * s.Interval;
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace qv::sense
