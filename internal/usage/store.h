#pragma once
// The usage ledger store: what the assistant spent per local calendar day, kept in memory and
// written to `state/usage.json` at most every flush interval (2 s) when something changed, plus
// the cached USD to CNY rate (`fx.json` beside the ledger).
//
// Start-up opens it with `New` before anything that could spend (falling back to `NewMemory`),
// hands it to every model and speech client as their `core::UsageRecorder`, and closes it last.
// Records arrive from any thread; each is priced before any lock is taken and then merged
// under `mu`, so a record never waits for the disk or the network. One flush task (a thread of
// the store) encodes under `mu` and writes outside it; `Close` joins it before its own final
// write, so two writes never overlap.
//
// A second running copy of the program is kept off the file by an exclusive flock on
// "usage.json.lock" (opened close-on-exec, so children never inherit it): that copy reads the
// ledger once, keeps working in memory and reports the problem "locked".
//
// Locks: `mu` (ledger and flags) and `rateMu` (the rate) are never held together; neither is
// held during a request or a file write.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/core/usage.h"
#include "internal/usage/ledger.h"

namespace qv {
class Ticker;
}
namespace qv::net {
class Client;
}

namespace qv::usage {

class prices;

// The ledger's problem codes, as the usage pages show them.
inline constexpr std::string_view ProblemLocked = "locked";
inline constexpr std::string_view ProblemCorrupt = "corrupt";
inline constexpr std::string_view ProblemTooLarge = "too-large";
inline constexpr std::string_view ProblemWrite = "write";
inline constexpr std::string_view ProblemUnreadable = "unreadable";

inline constexpr int64_t maxLedgerBytes = 8 << 20;
inline constexpr Duration rateFresh = hours(6);
inline constexpr size_t rateMaxBytes = 65536;

// The USD to CNY rate as cached in `fx.json`.
struct Rate {
  double USDCNY = 0;  // "rate": CNY per US dollar
  std::string Date;   // "date": as the rate service gives it
  Time FetchedAt{};   // "fetched_at": RFC 3339 with fraction and zone offset
};

struct StoreOptions {
  Duration flushEvery = seconds(2);
  Clock* clock = nullptr;  // null: the real clock
  // Origin of the currency-rate service ("https://host"); the store asks it for
  // "/v1/latest?base=USD&symbols=CNY".
  std::string rateHost = "https://api.frankfurter.dev";
  // Null: a client with a 5 s limit on the whole request that follows no redirect.
  std::shared_ptr<net::Client> http;
  // Price data in place of the shipped lists (tests); empty: the shipped ones.
  std::string modelPrices;
  std::string speechPrices;
  // Called on the flush task after each timed flush (tests wait on it).
  std::function<void()> onFlush;
};

class Store final : public core::UsageRecorder {
 public:
  ~Store() override;  // closes
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  void RecordModel(const core::ModelUsage& u) override;
  void RecordSpeech(const core::SpeechUsage& u) override;

  // A deep copy of every day, `Date` set, in ascending date order.
  std::vector<Day> Days();
  // One of the problem codes above, or empty.
  std::string Problem();
  // The failure of the last write, with the system's reason ("… no space left on device");
  // null when the last write succeeded or none was tried.
  Error WriteError();
  // Writes now when something changed since the last good write and writes are allowed; the
  // flush task does this every interval, so a failed write is tried again at the next one. The
  // problem code follows the outcome.
  void Flush();
  // Stops the flush task, writes once more when needed and releases the lock file. Later records
  // are dropped. A failed final write is returned with the number of calls the file lacks.
  Error Close();

  struct RateValue {
    ::qv::usage::Rate rate;
    bool known = false;
  };
  RateValue Rate();
  bool RateProblem();
  // No rate known, or the rate is at least six hours old at `now`.
  bool RateStale(Time now);
  // Fetches and caches a new rate unless the known one is fresh.
  Error RefreshRate(const Context& ctx);

 private:
  friend Result<std::unique_ptr<Store>> newStore(const std::string&, StoreOptions);
  friend std::unique_ptr<Store> NewMemory(StoreOptions);
  explicit Store(StoreOptions opts);

  Error load();
  void loadRate();
  std::string ratePath() const;
  void record(const std::function<void(Day&, Time)>& merge);
  void flushLoop();
  // Writes `data` (the ledger holding `calls` calls, encoded under mu) and records the outcome.
  Error write(const Result<std::string>& data, int64_t calls);
  void release();

  const StoreOptions opts;
  std::string path;  // empty for the in-memory store
  std::unique_ptr<prices> book;
  Clock& clock;
  std::string rateURL;
  net::Client& rateClient();
  std::once_flag clientOnce;
  std::shared_ptr<net::Client> httpClient;  // set once under clientOnce

  std::mutex mu;
  Ledger ledger;              // guarded by mu
  bool dirty = false;         // guarded by mu; set again when a write fails
  int64_t writtenCalls = 0;   // guarded by mu; the calls the file holds
  Error writeErr;             // guarded by mu
  std::string problem;        // guarded by mu
  bool closed = false;        // guarded by mu
  bool writeBlocked = false;  // guarded by mu
  int lockFD = -1;            // owned by the opening and Close

  std::mutex rateMu;
  ::qv::usage::Rate rate;    // guarded by rateMu
  bool rateOK = false;       // guarded by rateMu
  Time rateAt{};             // guarded by rateMu
  bool rateProblem = false;  // guarded by rateMu

  std::mutex flushMu;  // guards the two flags below
  std::condition_variable flushCV;
  bool tick = false;
  bool done = false;
  std::unique_ptr<Ticker> ticker;
  std::jthread flusher;
};

// Opens the ledger at `path` (start-up passes state/usage.json).
Result<std::unique_ptr<Store>> New(const std::string& path, StoreOptions opts = {});
Result<std::unique_ptr<Store>> newStore(const std::string& path, StoreOptions opts);
// A store that never touches the disk: problem "unreadable", the rate kept in memory only.
std::unique_ptr<Store> NewMemory(StoreOptions opts = {});

// The rate answer of the currency-rate service, and the cache file.
Result<Rate> fetchRate(const Context& ctx, net::Client& client, const std::string& endpoint,
                       Time now);
Error writeRate(const std::string& path, const Rate& r);

}  // namespace qv::usage
