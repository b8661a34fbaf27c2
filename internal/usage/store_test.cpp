/*
 * Tests the store against a real ledger in a temporary "state" folder, with time on a FakeClock
 * and the rate service on a local HTTP server. The Fixture counts timed flushes through onFlush,
 * and tick() advances one 2 s interval and waits for the flusher to report. Faults come from the
 * atomic writer's injection hook and from a child process holding the lock file. Each case reads
 * the file, the lock file, the aside copy or the rate cache back from disk, checking write timing
 * and format, day splitting, damaged files, the lock, failed writes, speech pricing, the rate
 * cache, the memory store and the ledger codec.
 */
#include "internal/usage/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <mutex>

#include "internal/base/atomic_file.h"
#include "internal/base/json.h"
#include "internal/testing/child_process.h"
#include "internal/testing/fake_clock.h"
#include "internal/testing/http_server.h"
#include "internal/testing/local_zone.h"
#include "internal/testing/temp_dir.h"
#include "internal/usage/ledger.h"

namespace qv::usage {
namespace {

using qv::testing::berlinZone;
using qv::testing::LocalTime;
using qv::testing::ZoneGuard;

using testing::FakeClock;
using testing::HTTPReply;
using testing::HTTPServer;
using testing::TempDir;

std::string readAll(const std::string& path) {
  // A missing file gives an empty string, since the failed stream yields no characters.
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// A small model list so that model calls are priced in these tests.
constexpr const char* modelList =
    R"({"gpt-x": {"mode": "chat", "input_cost_per_token": 1e-06, "output_cost_per_token": 2e-06}})";

// A store on a FakeClock whose timed flushes the test can wait for.
class Fixture {
 public:
  // The default start is 1,773,000,000 s after the epoch. The "state" folder is made up front so
  // the ledger path's folder exists.
  explicit Fixture(Time start = FromUnixNano(1'773'000'000'000'000'000)) : clock(start) {
    EXPECT_FALSE(EnsureDir(dir.Join("state")));
    path = dir.Join("state/usage.json");
  }

  StoreOptions options() {
    StoreOptions o;
    o.clock = &clock;
    o.modelPrices = modelList;
    // Points the rate URL at the local server, so no test reaches the network.
    o.rateHost = server.URL("");
    // The count only grows, and waiters compare it with a value read earlier.
    o.onFlush = [this] {
      std::lock_guard<std::mutex> l(mu);
      ++flushes;
      cv.notify_all();
    };
    return o;
  }

  std::unique_ptr<Store> open() {
    auto s = New(path, options());
    // A failed open is reported and yields null, so the case stops at its next use of the store.
    EXPECT_TRUE(s.has_value()) << s.error().Text();
    return s.has_value() ? std::move(*s) : nullptr;
  }

  // Moves the clock by one flush interval and waits until the flush task has run.
  void tick() {
    // The count is read before advancing, so only a flush caused by this advance ends the wait.
    // The 2 s step matches the default flushEvery, and the 30 s wait is real time.
    int before = 0;
    {
      std::lock_guard<std::mutex> l(mu);
      before = flushes;
    }
    // Advancing the fake clock fires the ticker, which wakes the flusher.
    clock.Advance(seconds(2));
    std::unique_lock<std::mutex> l(mu);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(30), [&] { return flushes > before; }));
  }

  TempDir dir;
  std::string path;
  FakeClock clock;
  HTTPServer server;
  std::mutex mu;
  std::condition_variable cv;
  int flushes = 0;  // guarded by mu
};

HTTPReply answer(std::string body, int status = 200) {
  HTTPReply r;
  r.status = status;
  r.content_type = "application/json";
  r.body = std::move(body);
  return r;
}

core::ModelUsage call(std::string provider, int64_t in, int64_t out) {
  // Model "gpt-x" is the one priced in modelList; the two cache counts are 0.
  return {std::move(provider), "gpt-x", in, out, 0, 0};
}

TEST(StoreTest, FirstStartWritesTheCompactLedgerAfterTheInterval) {
  ZoneGuard zone(berlinZone);
  // Local time is 09:30 in the Berlin zone, so output lands in Hours[9].
  Fixture f(LocalTime(2026, 3, 14, 9, 30));
  auto s = f.open();
  EXPECT_EQ(s->Problem(), "");
  EXPECT_TRUE(s->Days().empty());
  // The lock file exists as soon as the store is open, before any ledger write.
  EXPECT_TRUE(exists(f.path + ".lock"));

  s->RecordModel(call("openai", 1000, 120));
  s->RecordModel(call("openai", 1000, 0));
  s->RecordModel(call("openai:work", 10, 0));
  // At 1999 ms no tick has fired; the extra 1 ms reaches the 2 s interval.
  f.clock.Advance(milliseconds(1999));
  EXPECT_FALSE(exists(f.path));  // nothing before the interval has passed
  f.clock.Advance(milliseconds(1));
  {
    std::unique_lock<std::mutex> l(f.mu);
    // Waits for exactly the first timed flush.
    ASSERT_TRUE(f.cv.wait_for(l, std::chrono::seconds(30), [&] { return f.flushes == 1; }));
  }
  // The two "openai" calls merge: in 2000, out 120, calls 2, cost 2000 × 1e-06 + 120 × 2e-06 =
  // 0.00224. The "openai:work" row costs 10 × 1e-06, written with all the digits of the double.
  // Hours has 10 entries and only index 9 is set, since the zero-output calls add nothing.
  EXPECT_EQ(readAll(f.path),
            R"({"version":1,"days":{"2026-03-14":{"models":[)"
            R"({"provider":"openai","model":"gpt-x","in":2000,"out":120,"cache_read":0,)"
            R"("cache_write":0,"calls":2,"cost_usd":0.00224},)"
            R"({"provider":"openai:work","model":"gpt-x","in":10,"out":0,"cache_read":0,)"
            R"("cache_write":0,"calls":1,"cost_usd":0.000009999999999999999}],)"
            R"("hours":[0,0,0,0,0,0,0,0,0,120]}}})");
  struct stat st {};
  ASSERT_EQ(::stat(f.path.c_str(), &st), 0);
  // Only the owner can read or write the ledger.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Nothing changed: the next interval writes nothing (the file keeps its inode).
  f.tick();
  struct stat again {};
  ASSERT_EQ(::stat(f.path.c_str(), &again), 0);
  // The first flush cleared `dirty` and nothing was recorded since, so Flush returned before
  // writing.
  EXPECT_EQ(again.st_ino, st.st_ino);
  // Nothing is pending, so Close writes nothing and returns null.
  EXPECT_FALSE(s->Close());
}

TEST(StoreTest, CallsAroundLocalMidnightLandInTwoDays) {
  ZoneGuard zone(berlinZone);
  // One second before local midnight, so the next call lands on the next day.
  Fixture f(LocalTime(2026, 3, 14, 23, 59, 59));
  auto s = f.open();
  s->RecordModel(call("openai", 10, 5));
  f.clock.Advance(seconds(1));
  s->RecordModel(call("openai", 10, 7));
  std::vector<Day> days = s->Days();
  ASSERT_EQ(days.size(), 2u);
  EXPECT_EQ(days[0].Date, "2026-03-14");
  EXPECT_EQ(days[0].Hours.size(), 24u);
  // Hour 23 makes Hours 24 entries long, and only the last one is set.
  EXPECT_EQ(days[0].Hours[23], 5);
  EXPECT_EQ(days[1].Date, "2026-03-15");
  // Output at 00:00:00 fills a single entry for the new day.
  EXPECT_EQ(days[1].Hours, std::vector<int64_t>{7});
  ASSERT_FALSE(s->Close());
  // Close wrote what the interval had not: a new store reads both days back.
  auto again = f.open();
  EXPECT_EQ(again->Days().size(), 2u);
}

TEST(StoreTest, DamagedFilesAreKeptAside) {
  struct Case {
    const char* name;
    std::string content;
    size_t padTo;  // 0: as is
    std::string wantProblem;
    bool movedAside;
    bool writesAllowed;
  };
  // The extra member shows that unknown members are accepted, while trailing data after the object
  // is not.
  const std::string valid = R"({"version":1,"days":{"2026-01-01":{"models":[{"provider":"p",)"
                            R"("model":"m","in":1,"out":2,"calls":1}]}},"extra":true})";
  // Damaged contents are moved aside and writing goes on. Contents padded with spaces to exactly
  // 8,388,608 bytes still load, while one byte more is refused, never moved and never overwritten.
  const Case cases[] = {
      {"version 2", R"({"version":2,"days":{}})", 0, "corrupt", true, true},
      {"broken json", R"({"version":1,"days":)", 0, "corrupt", true, true},
      {"trailing data", valid + "{}", 0, "corrupt", true, true},
      {"wrong type", R"({"version":1,"days":{"d":{"hours":"x"}}})", 0, "corrupt", true, true},
      {"exactly 8 MiB is read", valid, size_t(maxLedgerBytes), "", false, true},
      {"one byte more is too large", valid, size_t(maxLedgerBytes) + 1, "too-large", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new Fixture for each case gives a fresh folder, clock and server.
    Fixture f;
    std::string content = c.content;
    if (c.padTo > 0) content.resize(c.padTo, ' ');
    ASSERT_FALSE(WriteFileAtomic(f.path, content));
    auto s = f.open();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->Problem(), c.wantProblem);
    int64_t secs =
        std::chrono::floor<std::chrono::seconds>(f.clock.Now().time_since_epoch()).count();
    // The fixture clock stands at 1,773,000,000 s, which matches the name load() builds.
    std::string aside = f.path + ".corrupt-" + std::to_string(secs);
    EXPECT_EQ(exists(aside), c.movedAside);
    if (c.movedAside) {
      // The aside copy is byte for byte what was on disk.
      EXPECT_EQ(readAll(aside), content);
    }
    if (c.wantProblem.empty()) {
      EXPECT_EQ(s->Days().size(), 1u);
    }
    if (!c.wantProblem.empty()) {
      EXPECT_TRUE(s->Days().empty());
    }

    // One record, one timed flush and Close decide whether the path is written again.
    s->RecordModel(call("openai", 1, 1));
    f.tick();
    ASSERT_FALSE(s->Close());
    if (c.writesAllowed) {
      // In the corrupt cases a fresh version-1 ledger replaced the moved file.
      auto l = DecodeLedger(readAll(f.path));
      ASSERT_TRUE(l.has_value());
      EXPECT_EQ(l->Version, 1);
    } else {
      EXPECT_EQ(readAll(f.path), content);  // never written
    }
  }
}

TEST(StoreTest, SecondCopyIsLockedAndNeverWrites) {
  Fixture f;
  auto first = f.open();
  first->RecordModel(call("openai", 5, 5));
  // The first store writes one call and releases the lock.
  ASSERT_FALSE(first->Close());
  const std::string before = readAll(f.path);

  // Another process holds the lock file.
  auto holder = testing::ChildProcess::Start(
      {"/usr/bin/flock", "-n", f.path + ".lock", "/bin/sh", "-c", "echo ready; exec cat"});
  ASSERT_TRUE(holder.has_value()) << holder.error().Text();
  // Waits until the lock is actually held before opening the second store.
  ASSERT_EQ((*holder)->ReadLine(seconds(30)), "ready");

  auto s = f.open();
  EXPECT_EQ(s->Problem(), "locked");
  s->RecordModel(call("openai", 1, 1));
  std::vector<Day> days = s->Days();
  ASSERT_EQ(days.size(), 1u);
  // The locked copy still loaded the file and keeps recording in memory.
  EXPECT_EQ(days[0].Models[0].Calls, 2);  // what it loaded plus its own record
  f.tick();
  EXPECT_FALSE(s->Close());
  // Neither the tick nor Close wrote, since a store without the lock has writes blocked.
  EXPECT_EQ(readAll(f.path), before);
  (*holder)->Stop(seconds(10));

  // Once the other copy has gone, the lock is free again.
  auto after = f.open();
  // The lock is free again, so no problem is reported.
  EXPECT_EQ(after->Problem(), "");
}

TEST(StoreTest, ChildrenDoNotInheritTheLock) {
  Fixture f;
  auto s = f.open();
  // A program started while the store is open outlives it.
  auto child = testing::ChildProcess::Start({"/bin/sh", "-c", "echo ready; exec cat"});
  ASSERT_TRUE(child.has_value());
  ASSERT_EQ((*child)->ReadLine(seconds(30)), "ready");
  ASSERT_FALSE(s->Close());
  auto next = f.open();
  EXPECT_EQ(next->Problem(), "");
  (*child)->Stop(seconds(10));
}

TEST(StoreTest, FailedWriteIsRetriedAndCloseReportsWhatItCouldNotWrite) {
  Fixture f;
  auto s = f.open();
  // Fails only the "write" step, with ENOSPC. Its system message, "no space left on device", is
  // what the tests look for.
  auto diskFull = [](std::string_view step) -> Error {
    return step == "write" ? PathErr("write", "state/.usage-x.json", ENOSPC) : nullptr;
  };
  detail::SetAtomicWriteFault(diskFull);
  s->RecordModel(call("openai", 1, 1));
  f.tick();
  EXPECT_EQ(s->Problem(), "write");
  ASSERT_TRUE(s->WriteError());
  EXPECT_NE(s->WriteError().Text().find("no space left on device"), std::string::npos)
      << s->WriteError().Text();
  // The failed write left no ledger behind.
  EXPECT_FALSE(exists(f.path));
  // Space is back: the next interval writes what the failed one could not, though nothing new
  // arrived.
  detail::SetAtomicWriteFault(nullptr);
  // Without the fault, the retry writes because write() set `dirty` again, though nothing new
  // arrived.
  f.tick();
  EXPECT_EQ(s->Problem(), "");
  EXPECT_FALSE(s->WriteError());
  auto l = DecodeLedger(readAll(f.path));
  ASSERT_TRUE(l.has_value());
  EXPECT_EQ(l->Days.begin()->second.Models[0].Calls, 1);

  // The disk fills again before the last calls are written: Close says how many the file lacks
  // and why, and the file keeps what it held.
  detail::SetAtomicWriteFault(diskFull);
  // The ledger now holds 4 calls and the file 1, so Close reports that 3 are missing.
  for (int i = 0; i < 3; ++i) s->RecordModel(call("openai", 1, 1));
  f.tick();
  EXPECT_EQ(s->Problem(), "write");
  Error err = s->Close();
  // The fault is cleared only after Close, so the final write fails too.
  detail::SetAtomicWriteFault(nullptr);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("lacks 3 recorded calls"), std::string::npos) << err.Text();
  EXPECT_NE(err.Text().find("no space left on device"), std::string::npos) << err.Text();
  l = DecodeLedger(readAll(f.path));
  ASSERT_TRUE(l.has_value());
  // The failed writes never touched the file on disk, which still holds one call.
  EXPECT_EQ(l->Days.begin()->second.Models[0].Calls, 1);
  // No temporary file is left behind by the failed writes.
  for (const std::string& name : testing::ListDir(f.dir.Join("state"))) {
    // rfind with position 0 tests only for the ".usage-" prefix.
    EXPECT_NE(name.rfind(".usage-", 0), 0u) << name;
  }
}

TEST(StoreTest, ClosedStoreDropsRecords) {
  Fixture f;
  auto s = f.open();
  s->RecordModel(call("openai", 1, 1));
  ASSERT_FALSE(s->Close());
  const std::string written = readAll(f.path);
  // Both records come after Close and are dropped, though the in-memory days can still be read.
  s->RecordModel(call("openai", 1, 1));
  s->RecordSpeech({"asr", "doubao", "doubao-asr-2.0-hourly", 60});
  EXPECT_EQ(s->Days()[0].Models[0].Calls, 1);
  EXPECT_TRUE(s->Days()[0].Speech.empty());
  // A second Close finds the store closed and returns null without writing.
  EXPECT_FALSE(s->Close());
  EXPECT_EQ(readAll(f.path), written);
}

TEST(StoreTest, SpeechInDollarsNeedsARate) {
  Fixture f;
  auto s = f.open();
  // The first record is a USD synthesis row and no rate is known yet, so it is kept unpriced at 0
  // CNY.
  s->RecordSpeech({"tts", "elevenlabs", "eleven_flash_v2_5", 5000});
  s->RecordSpeech({"asr", "doubao", "doubao-asr-2.0-hourly", 90});
  s->RecordSpeech({"asr", "doubao", "doubao-asr-2.0-hourly", 90});
  s->RecordSpeech({"tts", "minimax", "unknown-voice", 10});
  std::vector<Day> days = s->Days();
  ASSERT_EQ(days.size(), 1u);
  ASSERT_EQ(days[0].Speech.size(), 3u);
  // Speech never fills Hours, which holds model output tokens only.
  EXPECT_TRUE(days[0].Hours.empty());
  const SpeechRow& usd = days[0].Speech[0];
  EXPECT_TRUE(usd.Unpriced);
  EXPECT_EQ(usd.CostCNY, 0);
  EXPECT_EQ(usd.Quantity, 5000);
  EXPECT_EQ(usd.Calls, 1);
  // Two recognition records of 90 on the CNY hourly row merge into one row of 2 calls costing 180
  // / 3600 × 1.0 = 0.05 CNY.
  EXPECT_NEAR(days[0].Speech[1].CostCNY, 0.05, 1e-12);
  EXPECT_EQ(days[0].Speech[1].Calls, 2);
  EXPECT_FALSE(days[0].Speech[1].Unpriced);
  // A resource missing from the price table is recorded as unpriced.
  EXPECT_TRUE(days[0].Speech[2].Unpriced);

  f.server.Reply("GET", "/v1/latest",
                 answer(R"({"amount":1.0,"base":"USD","date":"2026-03-13","rates":{"CNY":7.25}})"));
  ASSERT_FALSE(s->RefreshRate(Background()));
  s->RecordSpeech({"tts", "elevenlabs", "eleven_flash_v2_5", 5000});
  // The priced call adds 5000 / 10,000 × 0.4 = 0.2 USD, times 7.25, so 1.45 CNY. The first call
  // adds 0, and the row keeps its unpriced flag.
  const SpeechRow after = s->Days()[0].Speech[0];
  EXPECT_TRUE(after.Unpriced);  // the earlier use stays unpriced
  EXPECT_NEAR(after.CostCNY, 0.2 * 7.25, 1e-12);
  EXPECT_EQ(after.Calls, 2);
}

TEST(RateTest, RefreshCachesAndStaysFreshForSixHours) {
  Fixture f;
  f.server.Reply("GET", "/v1/latest",
                 answer(R"({"date":"2026-03-13","rates":{"CNY":7.1,"EUR":0.9},"x":1})"));
  auto s = f.open();
  // With no cache file and no fetch, the rate is unknown and counts as stale.
  EXPECT_TRUE(s->RateStale(f.clock.Now()));
  EXPECT_FALSE(s->Rate().known);
  ASSERT_FALSE(s->RefreshRate(Background()));
  ASSERT_EQ(f.server.RequestCount(), 1u);
  // The request carries the fixed path and query the store appends to rateHost.
  EXPECT_EQ(f.server.Requests()[0].target, "/v1/latest?base=USD&symbols=CNY");
  Store::RateValue r = s->Rate();
  EXPECT_TRUE(r.known);
  EXPECT_EQ(r.rate.USDCNY, 7.1);
  EXPECT_EQ(r.rate.Date, "2026-03-13");
  EXPECT_FALSE(s->RateProblem());

  const Time at = f.clock.Now();
  // A rate counts as fresh for less than six hours: 5 h 59 min 59 s is fresh and exactly 6 h is
  // stale.
  EXPECT_FALSE(s->RateStale(at + hours(6) - seconds(1)));
  EXPECT_TRUE(s->RateStale(at + hours(6)));
  f.clock.Advance(hours(5));
  ASSERT_FALSE(s->RefreshRate(Background()));
  EXPECT_EQ(f.server.RequestCount(), 1u);  // still fresh: no request

  // The cache file is compact JSON, private, and read back by the next store.
  const std::string fx = f.dir.Join("state/fx.json");
  struct stat st {};
  ASSERT_EQ(::stat(fx.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The first 31 bytes show compact JSON, with "rate" before "date".
  EXPECT_EQ(readAll(fx).substr(0, 31), R"({"rate":7.1,"date":"2026-03-13")");
  ASSERT_FALSE(s->Close());
  auto next = f.open();
  EXPECT_TRUE(next->Rate().known);
  // FetchedAt comes back from the file equal to the fetch instant.
  EXPECT_EQ(next->Rate().rate.FetchedAt, at);
  EXPECT_FALSE(next->RateStale(at + hours(6) - seconds(1)));
}

TEST(RateTest, RefusedAnswers) {
  struct Case {
    const char* name;
    HTTPReply reply;
    std::string wantText;  // empty: any error
  };
  // The store's client follows no redirect, so a 301 reaches the store as an answer and is
  // refused.
  HTTPReply moved = answer("", 301);
  moved.headers = {{"Location", "/elsewhere"}};
  const Case cases[] = {
      {"redirect is an answer", moved, "usage: rate endpoint answered 301"},
      {"server error", answer("", 500), "usage: rate endpoint answered 500"},
      {"no CNY", answer(R"({"date":"d","rates":{"EUR":0.9}})"),
       "usage: the rate answer carries no CNY rate"},
      {"zero CNY", answer(R"({"date":"d","rates":{"CNY":0}})"),
       "usage: the rate answer carries no CNY rate"},
      {"no rates", answer(R"({"date":"d"})"), "usage: the rate answer carries no CNY rate"},
      {"not json", answer("<html>"), ""},
      {"over 64 KiB", answer(R"({"date":")" + std::string(70000, 'x') + R"("})"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.server.Reply("GET", "/v1/latest", c.reply);
    auto s = f.open();
    Error err = s->RefreshRate(Background());
    ASSERT_TRUE(err);
    if (!c.wantText.empty()) {
      EXPECT_EQ(err.Text(), c.wantText);
    }
    EXPECT_TRUE(s->RateProblem());
    EXPECT_FALSE(s->Rate().known);
    // Each refusal costs exactly one request and leaves no cache file.
    EXPECT_EQ(f.server.RequestCount(), 1u);
    EXPECT_FALSE(exists(f.dir.Join("state/fx.json")));
  }
}

TEST(RateTest, CachedRatesThatAreNotPositiveAreIgnored) {
  struct Case {
    const char* name;
    std::string fx;
    bool known;
  };
  const Case cases[] = {
      {"good", R"({"rate":7.2,"date":"d","fetched_at":"2026-03-13T10:00:00.5+08:00"})", true},
      {"zero", R"({"rate":0,"date":"d","fetched_at":"2026-03-13T10:00:00Z"})", false},
      {"negative", R"({"rate":-1,"date":"d","fetched_at":"2026-03-13T10:00:00Z"})", false},
      {"bad time", R"({"rate":7.2,"date":"d","fetched_at":"yesterday"})", false},
      {"broken", R"({"rate":)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    ASSERT_FALSE(WriteFileAtomic(f.dir.Join("state/fx.json"), c.fx));
    auto s = f.open();
    EXPECT_EQ(s->Rate().known, c.known);
    // A bad cache file only leaves the rate unknown; it does not set RateProblem.
    EXPECT_FALSE(s->RateProblem());
  }
}

TEST(MemoryStoreTest, WritesNothingAnywhere) {
  TempDir cwd;
  char old[4096];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  // The working directory is moved into an empty temporary folder, so any relative write by the
  // memory store would show up in the final listing.
  ASSERT_EQ(::chdir(cwd.path().c_str()), 0);
  HTTPServer server;
  server.Reply("GET", "/v1/latest", answer(R"({"date":"d","rates":{"CNY":7}})"));
  StoreOptions o;
  o.rateHost = server.URL("");
  auto s = NewMemory(o);
  EXPECT_EQ(s->Problem(), "unreadable");
  s->RecordModel(call("openai", 1, 1));
  s->RecordSpeech({"tts", "elevenlabs", "eleven_flash_v2_5", 100});
  // The rate is fetched and kept in memory only, and the second synthesis record is priced with
  // it.
  EXPECT_FALSE(s->RefreshRate(Background()));
  EXPECT_TRUE(s->Rate().known);
  s->RecordSpeech({"tts", "elevenlabs", "eleven_flash_v2_5", 100});
  EXPECT_EQ(s->Days().size(), 1u);
  EXPECT_FALSE(s->Close());
  // Neither the ledger, the lock file nor a rate cache was written.
  EXPECT_TRUE(testing::ListDir(cwd.path()).empty());
  ASSERT_EQ(::chdir(old), 0);
}

TEST(LedgerCodecTest, LenientNamesAndUnknownMembers) {
  // Member names match regardless of case ("VERSION", "Models", "IN"). Unknown members ("future",
  // "days2") are skipped, and "hours": null is accepted.
  auto l = DecodeLedger(
      R"({"VERSION":1,"days":{"2026-01-01":{"Models":[{"provider":"p","model":"m","IN":3,)"
      R"("future":[1]}],"speech":[{"kind":"asr","quantity":1.5}],"hours":null},)"
      R"("2026-01-01":{"hours":[1]}},"days2":{}})");
  ASSERT_TRUE(l.has_value()) << l.error().Text();
  EXPECT_EQ(l->Version, 1);
  ASSERT_EQ(l->Days.size(), 1u);
  // The duplicate day key keeps only the later object.
  EXPECT_EQ(l->Days.begin()->second.Hours, std::vector<int64_t>{1});  // the last one wins

  // "days": null decodes as an empty map.
  auto none = DecodeLedger(R"({"version":1,"days":null})");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->Days.empty());
  auto old = DecodeLedger(
      R"({"version":1,"days":{"d":{"speech":[{"kind":"asr","quantity":2,"cost_cny":0.1}]}}})");
  ASSERT_TRUE(old.has_value());
  auto again = EncodeLedger(*old);
  ASSERT_TRUE(again.has_value());
  // The speech row is written back with only kind, quantity and cost_cny, and the day gets no
  // models or hours member.
  EXPECT_EQ(*again, R"({"version":1,"days":{"d":{"speech":[{"kind":"asr","quantity":2,)"
                    R"("cost_cny":0.1}]}}})");
}

}  // namespace
}  // namespace qv::usage
