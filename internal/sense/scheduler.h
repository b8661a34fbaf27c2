#pragma once
// The Scheduler loads every sense of the senses folder once, keeps a status for each (including
// those that failed to load), runs each enabled sense on a task of its own at the manifest's
// interval under the manifest's timeout, and switches a sense to "disabled" after three failed
// runs in a row. The registry sits in front of it and decides which senses are enabled.
//
// Threads: one loop task per enabled sense; runs of different senses happen side by side, runs
// of one sense never overlap. Locks: the scheduler's `mu_` guards started and the root context;
// each sense's own lock guards its status, running mark and loop. Where both are held `mu_` comes
// first (Start); SetEnabled and RunOnce release the sense's lock before taking `mu_`. No lock is
// held while a loop is joined, and none while a script runs. Status may be called from any
// thread at any time.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/sense/manifest.h"
#include "internal/sense/run.h"

namespace qv::sense {

inline constexpr size_t maxPlugins = 20;
inline constexpr int failureLimit = 3;
inline constexpr int staleAfter = 3;  // intervals

inline constinit const Sentinel errDisabled{"sense: the plugin is disabled"};
inline constinit const Sentinel errBusy{"sense: the plugin is still running"};

struct Status {
  std::string ID;
  std::string Name;
  std::string State;  // "ok", "off", "disabled" or "invalid"
  std::string LastError;
  Time LastRun;  // zero before the first run
  int ConsecutiveFailures = 0;
  sense::Capabilities Capabilities;
  bool Running = false;
  int Skipped = 0;
  Duration Interval{0};
  Duration Timeout{0};
  bool Enabled = false;
  bool Stale = false;
  std::string MissingSecret;
  bool NeedsApproval = false;    // filled by the registry
  bool ApprovalChanged = false;  // filled by the registry
};

class Scheduler {
 public:
  ~Scheduler();  // stops
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Starts the loops of the enabled senses; nothing while started.
  void Start(const Context& ctx);
  // Stops every loop and waits for them; harmless when nothing runs.
  void Stop();
  Error SetEnabled(std::string_view id, bool on);
  // One run now with its bookkeeping (what the loops call on each tick).
  Error RunOnce(std::string_view id);
  // A copy of every listed sense's status, in folder order.
  std::vector<sense::Status> Status();
  const std::string& Dir() const { return dir_; }

  // Loaded manifests in folder order, duplicates included (for the registry).
  std::vector<Manifest> manifests() const;

  struct plugin;

 private:
  friend Result<std::unique_ptr<Scheduler>> NewScheduler(std::string dir, Deps deps);
  Scheduler() = default;
  void startLoop(const std::shared_ptr<plugin>& p, const Context& ctx);
  void stopLoop(plugin& p);
  std::shared_ptr<plugin> find(std::string_view id) const;
  Clock& clock() const;

  std::string dir_;
  Deps deps_;
  // Built by NewScheduler, read-only afterwards.
  std::vector<std::shared_ptr<plugin>> listed_;
  std::mutex mu_;
  bool started_ = false;   // guarded by mu_
  Context root_;           // guarded by mu_
  CancelFunc cancelRoot_;  // guarded by mu_
};

// Loads the folder. A missing folder gives an empty scheduler; an unreadable one, or one with
// more than 20 subfolders, fails ("sense: %w", "sense: at most 20 plugins may be loaded").
Result<std::unique_ptr<Scheduler>> NewScheduler(std::string dir, Deps deps);

}  // namespace qv::sense
