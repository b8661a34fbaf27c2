#pragma once
// One run of a sense: its script is loaded once into a sandbox (no globals of the program's), and
// each run calls the script's global `tick` with a fresh `ctx` object whose members are the
// facilities the manifest grants: emit and log always; state, http, sys and secrets when
// declared. Emitted objects become Observations for the conversation host.
//
// Threads: a sense runs on its scheduler task, one run at a time; the `ctx` functions run on
// that thread while the script calls them. `Sink` is called there too, so it must be safe to call
// from any thread. `FileState` has no lock of its own: only its sense's runs use it.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/jsruntime/sandbox.h"
#include "internal/jsruntime/value.h"
#include "internal/net/url.h"
#include "internal/sense/manifest.h"
#include "internal/sense/metrics.h"
#include "internal/sense/observation.h"
#include "internal/sense/secrets.h"

namespace qv::net {
class Client;
class Transport;
}  // namespace qv::net

namespace qv::sense {

inline constexpr int maxEmitsPerCall = 16;
inline constexpr int maxLogLines = 20;
inline constexpr size_t maxStateBytes = 65536;
// An emitted object with more text than this (texts and keys) is dropped unread.
inline constexpr size_t maxEmitBytes = 65536;
inline constexpr Duration httpTimeout = seconds(10);
inline constexpr size_t maxBodyBytes = 1048576;

// Counters of one run, set to zero when it starts. Written by the run's thread; atomic so that
// a status reader may look at them.
struct Counts {
  std::atomic<int> Emits{0};
  std::atomic<int> EmitDropped{0};
  std::atomic<int> Logs{0};
  std::atomic<int> LogDropped{0};
};

// A sense's private key-value state.
class StateStore {
 public:
  virtual ~StateStore() = default;
  // The stored JSON value of `key`, or nothing.
  virtual std::optional<jsruntime::Value> Get(const std::string& key) = 0;
  virtual Error Set(const std::string& key, const jsruntime::Value& value) = 0;
};

// The state as one JSON object in `state.json`; every call reads the file (there is no cache).
class FileState final : public StateStore {
 public:
  explicit FileState(std::string path) : path_(std::move(path)) {}
  std::optional<jsruntime::Value> Get(const std::string& key) override;
  // Refuses a value without a JSON form (that error unchanged) and a file that would exceed
  // maxStateBytes ("sense: state would exceed 65536 bytes"), leaving the old file as it was.
  Error Set(const std::string& key, const jsruntime::Value& value) override;

 private:
  std::string path_;
};
std::shared_ptr<StateStore> NewFileState(std::string path);

// The HTTP access of a sense: its declared hosts and a client of its own (10 s for the whole
// exchange, redirects handed back as answers). No address is filtered beyond the declared
// hosts, so a sense may reach a local name or address it declares.
class httpCapability {
 public:
  httpCapability(std::set<std::string> hosts, std::shared_ptr<net::Transport> transport);
  ~httpCapability();
  // Parses and checks a script's URL: http or https, no user information, a declared host.
  Result<net::URL> checkURL(std::string_view raw) const;
  struct Answer {
    int Status = 0;
    std::string Body;
  };
  // One GET with the script's headers (canonical names, one value each; CR, LF or NUL refused).
  Result<Answer> Get(std::string_view raw, const std::map<std::string, std::string>& headers);

 private:
  std::set<std::string> hosts_;
  std::unique_ptr<net::Client> client_;
};
std::shared_ptr<httpCapability> newHTTPCapability(const std::vector<std::string>& hosts,
                                                  std::shared_ptr<net::Transport> transport);

struct Deps {
  // Told when the user switches a sense off (the registry's; runs do not use it).
  std::function<void(std::string_view id)> OnSourceInactive;
  // Where emitted observations go: the host's PostObservation.
  std::function<void(const Observation&)> Sink;
  std::shared_ptr<StateStore> State;
  std::shared_ptr<SecretStore> Secrets;
  std::shared_ptr<sense::SecretBackend> SecretBackend;  // for the registry
  std::shared_ptr<httpCapability> HTTP;
  // Where accepted log lines go; without one they are counted and dropped.
  std::function<void(std::string_view line)> Log;
  std::shared_ptr<sense::Counts> Counts;
  // Told the name of a declared secret that could not be read.
  std::function<void(const std::string& name)> OnSecretMissing;
  // The system figures for `ctx.sys`; null: Linux's own.
  std::shared_ptr<MetricsReader> Metrics;
  // The transport of the senses' HTTP clients; null: a plain one of each sense's own.
  std::shared_ptr<net::Transport> Transport;
  // Time of observations, of the scheduler's ticks and of its status; null: the real clock.
  Clock* clock = nullptr;
};

// The sink and source-inactive functions of an inbox, for the registry's Deps.
void InboxDeps(const std::shared_ptr<PerceptionInbox>& inbox, Deps* deps);

// Loads a sense's script: name "<id>.js", the manifest's timeout, prefix "sense", no globals.
Result<std::unique_ptr<jsruntime::Sandbox>> Load(std::string_view src, const Manifest& m);

// One run: zeroes the counts and calls the script's `tick` with a new `ctx` under `ctx`. A run
// stopped at the end of `ctx`'s time fails with "sense: <id> did not finish within <timeout>"
// (which still matches ErrDeadlineExceeded); other failures are the call's error.
Error RunOnce(const Context& ctx, jsruntime::Sandbox& sb, const Deps& deps, const Manifest& m);

// The `ctx` object of one run.
jsruntime::Value newContext(const Deps& deps, const Manifest& m);

// An emitted object as an Observation at `now`; nothing when the object is not a valid one.
std::optional<Observation> observationFrom(const jsruntime::Value& raw, Time now,
                                           const Manifest& m);

}  // namespace qv::sense
