/*
 * Keeps the per-local-day usage ledger in memory and writes it to one JSON file. newStore takes an
 * exclusive flock beside the file, clears leftover temporary files, loads and decodes the ledger,
 * and loads the rate. It then starts a ticker whose callback sets `tick` under flushMu and wakes
 * the flusher thread. RecordModel and RecordSpeech price a call before taking `mu`, and record()
 * then merges it into today's Day and sets `dirty`. Flush and Close encode under `mu` and write
 * outside it through write(), which sets `dirty` again when a write fails. `writeBlocked` (no
 * lock, file too large, memory store) keeps all work in memory.
 */
#include "internal/usage/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>

#include "internal/base/atomic_file.h"
#include "internal/base/gofmt.h"
#include "internal/base/ticker.h"
#include "internal/net/http.h"
#include "internal/usage/prices.h"
#include "internal/usage/report.h"

namespace qv::usage {

namespace {

// Floors to whole seconds so an instant just before a second boundary is not rounded up into the
// next hour. localtime_r uses the process's time zone and touches no shared buffer, so the result
// (0 to 23) indexes Day.Hours directly.
int localHour(Time t) {
  time_t s =
      static_cast<time_t>(std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count());
  std::tm tm{};
  localtime_r(&s, &tm);
  return tm.tm_hour;
}

// Takes the exclusive lock beside the ledger. Returns the descriptor, -1 when another process
// holds it, or the failure.
Result<int> lockLedger(const std::string& path) {
  std::string lockPath = path + ".lock";
  // O_CLOEXEC keeps the descriptor, and with it the flock, out of child processes; otherwise a
  // child still running after Close would keep other copies locked out.
  int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return PathErr("open", lockPath, errno);
  // LOCK_NB makes a held lock fail at once instead of blocking start-up. A signal arriving during
  // the call (EINTR) only retries.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    if (e == EINTR) continue;
    ::close(fd);
    // A lock held elsewhere is a value, not an error. newStore goes on with lockFD -1, and that
    // later sets the problem "locked" and blocks writes.
    if (e == EWOULDBLOCK) return -1;
    return PathErr("flock", lockPath, e);
  }
  // The descriptor must stay open for as long as the lock is held; release() is the only place
  // that closes it.
  return fd;
}

// Removes temporary files a killed writer left beside the ledger. Only the holder of the lock
// writes them, so at opening every one of them is a leftover.
void removeLeftovers(const std::string& path) {
  size_t slash = path.rfind('/');
  // Keeps the trailing slash; a bare file name such as "usage.json" scans the working directory
  // ".".
  std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  DIR* d = ::opendir(folder.c_str());
  // A folder that cannot be opened is skipped silently; opening the ledger still goes on.
  if (d == nullptr) return;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    // Matches the temporary-name pattern ".usage-*.json" that write() passes to
    // WriteFileAtomicTemp, so changing one means changing the other.
    if (name.starts_with(".usage-") && name.ends_with(".json")) {
      ::unlinkat(::dirfd(d), e->d_name, 0);
    }
  }
  ::closedir(d);
}

// Every call of the ledger, models and speech.
int64_t callsOf(const Ledger& l) {
  // Counts calls over every day and both row kinds. Close subtracts writtenCalls from this count
  // to report what the file lacks. For example, if the file holds 1 call and the ledger holds 4,
  // the file lacks 3.
  int64_t n = 0;
  for (const auto& [key, d] : l.Days) {
    for (const ModelRow& r : d.Models) n += r.Calls;
    for (const SpeechRow& r : d.Speech) n += r.Calls;
  }
  return n;
}

}  // namespace

// rateURL is the configured rateHost with the fixed path and query appended; the rate test checks
// that the request target matches. `http` may be null, in which case rateClient makes one on first
// use.
Store::Store(StoreOptions o)
    : opts(std::move(o)),
      book(std::make_unique<prices>(opts.modelPrices, opts.speechPrices)),
      clock(opts.clock != nullptr ? *opts.clock : RealClock()),
      rateURL(opts.rateHost + "/v1/latest?base=USD&symbols=CNY"),
      httpClient(opts.http) {}

net::Client& Store::rateClient() {
  // Made on first use: most stores never refresh the rate, and a transport costs a thread.
  std::call_once(clientOnce, [this] {
    if (httpClient) return;
    net::ClientOptions co;
    co.Timeout = seconds(5);
    httpClient = net::NewClient(std::move(co));
  });
  return *httpClient;
}

Store::~Store() { Close(); }

Result<std::unique_ptr<Store>> New(const std::string& path, StoreOptions opts) {
  // Only forwards to newStore, which is the friend allowed to build a Store.
  return newStore(path, std::move(opts));
}

Result<std::unique_ptr<Store>> newStore(const std::string& path, StoreOptions opts) {
  auto fd = lockLedger(path);
  // Only a real open or flock failure stops the opening; the value -1 (lock held elsewhere) goes
  // on.
  if (!fd.has_value()) return fd.error();
  std::unique_ptr<Store> s(new Store(std::move(opts)));
  s->path = path;
  s->lockFD = *fd;
  // Only the lock holder clears temporary files. A locked-out copy could otherwise delete a file
  // the holder is writing at that moment.
  if (s->lockFD >= 0) removeLeftovers(path);
  // When loading fails, the lock is released and `closed` is set, so the destructor's Close
  // returns at once; no ticker or flusher has been started yet.
  if (Error err = s->load()) {
    s->release();
    s->closed = true;
    return err;
  }
  // This runs after load(), so for a locked-out copy "locked" replaces any "corrupt" or
  // "too-large" that load set. A corrupt file is also never renamed by a copy without the lock.
  if (s->lockFD < 0) {
    s->problem = std::string(ProblemLocked);
    s->writeBlocked = true;
  }
  s->loadRate();
  Store* raw = s.get();
  // The callback only sets `tick` under flushMu and notifies the flusher. A tick that fires while
  // a flush is still running stays set and is seen by the next wait, not lost. ~Store calls Close,
  // which stops the ticker and joins the flusher before the store goes away.
  s->ticker = NewTicker(s->clock, s->opts.flushEvery, [raw] {
    {
      std::lock_guard<std::mutex> l(raw->flushMu);
      raw->tick = true;
    }
    raw->flushCV.notify_one();
  });
  // The flusher is started last, after every field it reads has been set.
  s->flusher = std::jthread([raw] { raw->flushLoop(); });
  return s;
}

std::unique_ptr<Store> NewMemory(StoreOptions opts) {
  opts.flushEvery = hours(1);
  // No path, no lock, no ticker and no flusher thread. loadRate is not called, so the rate starts
  // unknown. `writeBlocked` keeps Flush and Close from writing, and release() finds no descriptor.
  std::unique_ptr<Store> s(new Store(std::move(opts)));
  s->writeBlocked = true;
  s->problem = std::string(ProblemUnreadable);
  return s;
}

Error Store::load() {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A missing file is a first start: the ledger stays empty and no problem is set.
    if (errno == ENOENT) return nullptr;
    return PathErr("open", path, errno);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return PathErr("stat", path, e);
  }
  // A file above maxLedgerBytes (8 << 20 = 8,388,608 bytes) is neither read nor moved aside. The
  // ledger stays empty and writes are blocked, so the file is left byte for byte. Exactly
  // 8,388,608 bytes is still read.
  if (st.st_size > maxLedgerBytes) {
    ::close(fd);
    problem = std::string(ProblemTooLarge);
    writeBlocked = true;
    return nullptr;
  }
  std::string data;
  // The buffer is sized to the limit. Reading stops there even if the file grew after fstat, and
  // the unused tail is cut off after the loop.
  data.resize(static_cast<size_t>(maxLedgerBytes));
  size_t got = 0;
  while (got < data.size()) {
    ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return PathErr("read", path, e);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  data.resize(got);
  auto l = DecodeLedger(data);
  // A decode failure and a version other than ledgerVersion are treated alike; a version-2 file
  // counts as corrupt.
  if (!l.has_value() || l->Version != ledgerVersion) {
    // The damaged file is kept aside under a new name so a fresh ledger never overwrites it.
    // A copy that does not hold the lock leaves it to the copy that does.
    if (lockFD >= 0) {
      // The name is the path plus ".corrupt-" and Unix seconds. A clock at 1,773,000,000 s gives
      // "usage.json.corrupt-1773000000".
      int64_t secs =
          std::chrono::floor<std::chrono::seconds>(clock.Now().time_since_epoch()).count();
      std::string aside = Sprintf("%s.corrupt-%d", path, secs);
      ::rename(path.c_str(), aside.c_str());
    }
    // Unlike the too-large case, writes stay allowed: the next flush starts a new ledger at the
    // same path.
    problem = std::string(ProblemCorrupt);
    return nullptr;
  }
  ledger = std::move(*l);
  // Starts the count of calls the file holds from what was just read.
  writtenCalls = callsOf(ledger);
  return nullptr;
}

void Store::record(const std::function<void(Day&, Time)>& merge) {
  std::lock_guard<std::mutex> l(mu);
  // After Close, records are dropped rather than merged into a ledger that will not be written
  // again.
  if (closed) return;
  Time now = clock.Now();
  // The day is taken from the clock read under `mu`. operator[] creates the Day on first use, and
  // Date is set again each time.
  std::string key = DayKey(now);
  Day& d = ledger.Days[key];
  d.Date = key;
  merge(d, now);
  // Set even when merge changed nothing visible, so the next interval writes.
  dirty = true;
}

void Store::RecordModel(const core::ModelUsage& u) {
  // Priced before record() takes `mu`, so a slow lookup never holds the ledger lock.
  ModelCost cost = book->model(u.Provider, u.Model, u);
  ModelRow row;
  row.Provider = u.Provider;
  row.Model = u.Model;
  row.Input = u.Input;
  row.Output = u.Output;
  row.CacheRead = u.CacheRead;
  row.CacheWrite = u.CacheWrite;
  row.Calls = 1;
  // An unpriced call adds 0 USD and marks the row unpriced, not dropping the call.
  row.CostUSD = cost.priced ? cost.USD : 0;
  row.Unpriced = !cost.priced;
  record([&](Day& d, Time now) {
    // Rows are keyed by provider and model, so "openai" and "openai:work" with the same model stay
    // two rows.
    auto it = std::find_if(d.Models.begin(), d.Models.end(), [&](const ModelRow& r) {
      return r.Provider == row.Provider && r.Model == row.Model;
    });
    if (it == d.Models.end()) {
      d.Models.push_back(row);
    } else {
      it->Input += row.Input;
      it->Output += row.Output;
      it->CacheRead += row.CacheRead;
      it->CacheWrite += row.CacheWrite;
      it->Calls += row.Calls;
      it->CostUSD += row.CostUSD;
      // Once any call of a row was unpriced, the row stays flagged even after later priced calls.
      it->Unpriced = it->Unpriced || row.Unpriced;
    }
    // Only output tokens fill Hours. It grows only up to the latest hour used: output at 09:30
    // gives 10 entries, and output at 00:00 gives 1.
    if (row.Output != 0) {
      size_t h = static_cast<size_t>(localHour(now));
      if (d.Hours.size() <= h) d.Hours.resize(h + 1, 0);
      d.Hours[h] += row.Output;
    }
  });
}

void Store::RecordSpeech(const core::SpeechUsage& u) {
  SpeechCost cost = book->speech(u.Provider, u.Model, u.Quantity);
  double cny = 0;
  bool priced = cost.priced;
  // CNY prices are taken as they are; USD prices are multiplied by the cached rate. For example,
  // 0.2 USD at 7.25 gives 1.45 CNY. Without a known rate above 0, the call is recorded as unpriced
  // with 0 CNY.
  if (priced && cost.currency == "CNY") {
    cny = cost.amount;
  } else if (priced) {
    // Rate() takes rateMu before record() takes mu, so the two locks are never held together.
    RateValue r = Rate();
    if (r.known && r.rate.USDCNY > 0) {
      cny = cost.amount * r.rate.USDCNY;
    } else {
      priced = false;
    }
  }
  SpeechRow row{u.Kind, u.Provider, u.Model, u.Quantity, 1, cny, !priced};
  record([&](Day& d, Time) {
    auto it = std::find_if(d.Speech.begin(), d.Speech.end(), [&](const SpeechRow& r) {
      // Speech rows are keyed by kind, provider and model, so recognition and synthesis on one
      // provider stay apart.
      return r.Kind == row.Kind && r.Provider == row.Provider && r.Model == row.Model;
    });
    if (it == d.Speech.end()) {
      d.Speech.push_back(row);
      return;
    }
    it->Quantity += row.Quantity;
    it->Calls += row.Calls;
    it->CostCNY += row.CostCNY;
    it->Unpriced = it->Unpriced || row.Unpriced;
  });
}

std::vector<Day> Store::Days() {
  std::lock_guard<std::mutex> l(mu);
  std::vector<Day> out;
  out.reserve(ledger.Days.size());
  for (const auto& [key, d] : ledger.Days) {
    out.push_back(d);
    // Date is set from the map key, so the copy's Date matches its key even if the stored one
    // differs.
    out.back().Date = key;
  }
  return out;  // the map keeps its keys in ascending byte order
}

std::string Store::Problem() {
  std::lock_guard<std::mutex> l(mu);
  return problem;
}

Error Store::WriteError() {
  std::lock_guard<std::mutex> l(mu);
  return writeErr;
}

Error Store::write(const Result<std::string>& data, int64_t calls) {
  // The write happens outside `mu`, so records keep merging meanwhile. A temporary file named by
  // the pattern is made with mode 0600, and an encoding failure is reported in place of a write.
  Error err = data.has_value() ? WriteFileAtomicTemp(path, *data, ".usage-*.json", 0600)
                               : Wrap(data.error(), "usage: encode ledger");
  std::lock_guard<std::mutex> l(mu);
  writeErr = err;
  if (err) {
    // What was not written stays to be written: the next flush or Close tries again.
    dirty = true;
    problem = std::string(ProblemWrite);
  } else {
    // writtenCalls is the count encoded with this data, not the live count, so calls recorded
    // during the write still show as missing.
    writtenCalls = calls;
    // Only the write problem is cleared on success; "corrupt" stays for the rest of the run.
    if (problem == ProblemWrite) problem.clear();
  }
  return err;
}

void Store::Flush() {
  // The empty string is only a placeholder; it is replaced under the lock before any write.
  Result<std::string> data = std::string();
  int64_t calls = 0;
  {
    std::lock_guard<std::mutex> l(mu);
    if (!dirty || writeBlocked) return;
    data = EncodeLedger(ledger);
    calls = callsOf(ledger);
    // `dirty` is cleared before the write, so a record arriving during the write sets it again and
    // is written next time.
    dirty = false;
  }
  (void)write(data, calls);
}

void Store::flushLoop() {
  for (;;) {
    {
      std::unique_lock<std::mutex> l(flushMu);
      // `done` wins over a pending tick, so after Close signals, no timed flush starts and the
      // final write is Close's own.
      flushCV.wait(l, [this] { return tick || done; });
      if (done) return;
      tick = false;
    }
    Flush();
    // Runs after every timed flush, including ones that wrote nothing; the tests count these
    // calls.
    if (opts.onFlush) opts.onFlush();
  }
}

void Store::release() {
  if (lockFD >= 0) {
    ::flock(lockFD, LOCK_UN);
    ::close(lockFD);
    // Setting -1 makes a second call a no-op.
    lockFD = -1;
  }
}

Error Store::Close() {
  {
    std::lock_guard<std::mutex> l(mu);
    if (closed) return nullptr;
    // Set first, so records arriving during shutdown are dropped; a second Close returns null at
    // once.
    closed = true;
  }
  if (ticker) ticker->Stop();
  {
    std::lock_guard<std::mutex> l(flushMu);
    done = true;
  }
  flushCV.notify_all();
  // The flusher is joined before the final encode, so its write and Close's write never overlap.
  if (flusher.joinable()) flusher.join();
  Result<std::string> data = std::string();
  int64_t calls = 0;
  bool wanted = false;
  {
    std::lock_guard<std::mutex> l(mu);
    // `dirty` is cleared even when writing is blocked, so nothing is left pending.
    wanted = dirty && !writeBlocked;
    dirty = false;
    if (wanted) {
      data = EncodeLedger(ledger);
      calls = callsOf(ledger);
    }
  }
  Error err;
  if (wanted) {
    if (Error failed = write(data, calls)) {
      std::lock_guard<std::mutex> l(mu);
      // writtenCalls is read under `mu` because write() updates it there.
      err = Errorf("usage: %s lacks %d recorded calls: %w", path, calls - writtenCalls, failed);
    }
  }
  // The lock is released only after the final write, so another copy cannot take it while this one
  // is still writing.
  release();
  return err;
}

}  // namespace qv::usage
