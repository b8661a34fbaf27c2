/*
 * Drives downloadMeter only through `start`, `sample` and `stop`, with hand-built reports and a
 * fake clock that advances by hand, so every gap in a rate or stall check is exact. Each test
 * starts the meter on a row of pack ids with the reports as they stood, then samples fresh reports
 * as time moves. The cases cover the fraction across packs, the eight-sample window taken a second
 * apart, its restart when the transfer changes, the five-second stall drop, resume against a fresh
 * start, the preparing and installed flags, the limits of the estimate, and calls that must change
 * nothing. The meter's fields are read directly to check the window's size and flags.
 */
#include "internal/desktop/pages/download_meter.h"

#include <gtest/gtest.h>

#include "internal/testing/fake_clock.h"

namespace qv::desktop {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Arguments follow ModelReport's field order: id, state, size (Bytes), then the download's done
// and Total bytes. Done and Total default to 0, so a pack that is not in transfer needs only three
// arguments.
ModelReport pack(std::string id, std::string state, int64_t bytes, int64_t done = 0,
                 int64_t total = 0) {
  return ModelReport{std::move(id), std::move(state), bytes, done, total};
}

class DownloadMeterTest : public ::testing::Test {
 protected:
  // Samples for the fixture's current job at the fake clock's present time. Tests that need a
  // stale job number call `sample` directly.
  downloadReading At(const std::vector<ModelReport>& reports) {
    return m.sample(job, reports, clock.Now());
  }
  qv::testing::FakeClock clock;
  downloadMeter m;
  // Tests that restart on a new job change this value, because `At` always passes it.
  uint64_t job = 1;
};

TEST_F(DownloadMeterTest, FractionsAcrossThePacksOfTheCard) {
  struct Case {
    std::string name;
    std::vector<ModelReport> atStart, now;
    double fraction;
    bool known, installed;
  };
  const std::vector<std::string> row = {"asr", "guard"};
  // Worked first case: both packs are measured, 400 size units in all. asr is installed and counts
  // 100; guard has 500 of 1000 bytes and counts 300 × 0.5 = 150, so (100 + 150) / 400 = 0.625. In
  // the second case asr was installed at start and drops out, leaving 150 / 300 = 0.5. The unknown
  // cases still expect a fraction, so Known marks doubt without zeroing the number. The INT64_MAX
  // case expects 0.5, so summing the two sizes does not wrap.
  const std::vector<Case> cases = {
      {"first installed during the job, second half downloaded",
       {pack("asr", "missing", 100), pack("guard", "missing", 300)},
       {pack("asr", "installed", 100), pack("guard", "missing", 300, 500, 1000)},
       0.625,
       true,
       false},
      {"a pack installed at the start is not measured",
       {pack("asr", "installed", 100), pack("guard", "missing", 300)},
       {pack("asr", "installed", 100), pack("guard", "missing", 300, 500, 1000)},
       0.5,
       true,
       false},
      {"everything installed at the start",
       {pack("asr", "installed", 100), pack("guard", "installed", 300)},
       {pack("asr", "installed", 100), pack("guard", "installed", 300)},
       1,
       true,
       true},
      {"an outdated pack is measured",
       {pack("asr", "outdated", 100), pack("guard", "installed", 300)},
       {pack("asr", "outdated", 100, 25, 50), pack("guard", "installed", 300)},
       0.5,
       true,
       false},
      {"a pack without a report makes the reading unknown",
       {pack("asr", "missing", 100)},
       {pack("asr", "missing", 100, 50, 100)},
       0.5,
       false,
       false},
      {"a pack of size 0 makes the reading unknown",
       {pack("asr", "missing", 0), pack("guard", "missing", 300)},
       {pack("asr", "missing", 0), pack("guard", "missing", 300, 150, 300)},
       0.5,
       false,
       false},
      {"a Total of 0 with bytes arrived makes the reading unknown",
       {pack("asr", "missing", 100), pack("guard", "missing", 300)},
       {pack("asr", "installed", 100), pack("guard", "missing", 300, 10, 0)},
       0.25,
       false,
       false},
      {"bytes beyond the Total count as the whole pack",
       {pack("asr", "missing", 100), pack("guard", "missing", 300)},
       {pack("asr", "missing", 100, 500, 100), pack("guard", "missing", 300)},
       0.25,
       true,
       false},
      {"sizes near the limit do not overflow",
       {pack("asr", "missing", INT64_MAX), pack("guard", "missing", INT64_MAX)},
       {pack("asr", "installed", INT64_MAX), pack("guard", "missing", INT64_MAX, 0, 10)},
       0.5,
       true,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh meter, so nothing from the previous case, such as a kept fraction,
    // carries over.
    m = downloadMeter{};
    m.start(job, row, c.atStart, clock.Now());
    downloadReading r = At(c.now);
    EXPECT_DOUBLE_EQ(r.Fraction, c.fraction);
    EXPECT_EQ(r.Known, c.known);
    EXPECT_EQ(r.Installed, c.installed);
    // `sample` also keeps every reading it returns in `last`.
    EXPECT_EQ(m.last, r);
  }
}

TEST_F(DownloadMeterTest, RateAndEstimateOverTheWindow) {
  // One pack of 1000 size units whose download is 2000 bytes long.
  m.start(job, {"asr"}, {pack("asr", "missing", 1000)}, clock.Now());
  downloadReading r = At({pack("asr", "missing", 1000, 0, 2000)});
  EXPECT_EQ(r.BytesPerSecond, 0) << "the first reading of a transfer has no rate";
  clock.Advance(milliseconds(500));
  r = At({pack("asr", "missing", 1000, 100, 2000)});
  EXPECT_EQ(r.BytesPerSecond, 0) << "less than a second after the window began";
  clock.Advance(milliseconds(500));
  // The half-second sample was not added, so the window holds the 0 s sample (0 bytes) and the 1 s
  // sample (200 bytes). That gives 200 bytes over 1 s. 200 of 2000 bytes is a tenth of the
  // download, so the pack counts as 0.1 of its 1000 units.
  r = At({pack("asr", "missing", 1000, 200, 2000)});
  EXPECT_DOUBLE_EQ(r.BytesPerSecond, 200);
  ASSERT_TRUE(r.Estimated);
  // 900 size units left at 100 units a second.
  EXPECT_EQ(r.Remaining, seconds(9));
  EXPECT_DOUBLE_EQ(r.Fraction, 0.1);

  // Within a second of the newest sample the rate and the estimate repeat unchanged, while the
  // fraction follows the bytes.
  clock.Advance(milliseconds(400));
  // At 1.4 s this sample is only 400 ms after the newest one, so it is not added to the window.
  // Its 1000 of 2000 bytes still lift the fraction to 0.5.
  downloadReading again = At({pack("asr", "missing", 1000, 1000, 2000)});
  EXPECT_DOUBLE_EQ(again.BytesPerSecond, 200);
  EXPECT_EQ(again.Remaining, seconds(9));
  EXPECT_DOUBLE_EQ(again.Fraction, 0.5);
  EXPECT_EQ(m.count, 2) << "no sample is added within a second";

  // The window keeps eight samples: the rate is taken over the last seven seconds.
  int64_t bytes = 200;
  // Twelve samples enter the window in all: the first two plus these ten. Only the newest eight
  // remain, spanning seven one-second steps.
  for (int i = 0; i < 10; ++i) {
    clock.Advance(seconds(1));
    bytes += i < 6 ? 10 : 100;
    r = At({pack("asr", "missing", 1000, bytes, 2000)});
  }
  EXPECT_EQ(m.count, 8);
  // Samples 3..10: 7 seconds, 3 steps of 10 and 4 of 100 bytes.
  EXPECT_DOUBLE_EQ(r.BytesPerSecond, (3 * 10 + 4 * 100) / 7.0);
}

TEST_F(DownloadMeterTest, TheWindowRestartsWhenTheTransferChanges) {
  const std::vector<std::string> row = {"asr", "guard"};
  m.start(job, row, {pack("asr", "missing", 100), pack("guard", "missing", 100)}, clock.Now());
  At({pack("asr", "missing", 100, 10, 100), pack("guard", "missing", 100)});
  clock.Advance(seconds(1));
  EXPECT_GT(
      At({pack("asr", "missing", 100, 50, 100), pack("guard", "missing", 100)}).BytesPerSecond, 0);
  struct Case {
    std::string name;
    std::vector<ModelReport> reports;
  };
  // Each case runs a second after the one before, so the window never ages out. A count of 1
  // therefore means the window restarted on that sample alone. The cases run in order: guard
  // begins once asr is installed, then guard's Total goes from 100 to 200, then its bytes fall
  // from 6 to 1 under the same Total.
  const std::vector<Case> cases = {
      {"the next pack began",
       {pack("asr", "installed", 100), pack("guard", "missing", 100, 5, 100)}},
      {"its length changed",
       {pack("asr", "installed", 100), pack("guard", "missing", 100, 6, 200)}},
      {"its bytes went backwards",
       {pack("asr", "installed", 100), pack("guard", "missing", 100, 1, 200)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clock.Advance(seconds(1));
    downloadReading r = At(c.reports);
    // A one-sample window has no interval, so there is neither a rate nor an estimate.
    EXPECT_EQ(r.BytesPerSecond, 0);
    EXPECT_FALSE(r.Estimated);
    EXPECT_EQ(m.count, 1);
  }
}

TEST_F(DownloadMeterTest, AStallDropsTheRateEveryFiveSeconds) {
  m.start(job, {"asr"}, {pack("asr", "missing", 100)}, clock.Now());
  At({pack("asr", "missing", 100, 0, 100)});
  clock.Advance(seconds(1));
  ASSERT_GT(At({pack("asr", "missing", 100, 10, 100)}).BytesPerSecond, 0);
  // Bytes last grew at the 1 s sample. These four samples at 2–5 s repeat 10 bytes, so lastAdvance
  // stays at 1 s.
  for (int i = 0; i < 4; ++i) {
    clock.Advance(seconds(1));
    At({pack("asr", "missing", 100, 10, 100)});
  }
  clock.Advance(seconds(1));
  // At 6 s, five seconds have passed without growth, so the window empties. The fraction still
  // shows 10 of 100.
  downloadReading r = At({pack("asr", "missing", 100, 10, 100)});
  EXPECT_EQ(r.BytesPerSecond, 0) << "5 seconds without a byte";
  EXPECT_FALSE(r.Estimated);
  EXPECT_EQ(m.count, 0);
  EXPECT_DOUBLE_EQ(r.Fraction, 0.1);
  // Still still: a new window begins, and is dropped again 5 seconds later.
  clock.Advance(seconds(1));
  // This unchanged sample opens a one-sample window and moves lastAdvance to its own time. That is
  // why the following five seconds drop the window again.
  At({pack("asr", "missing", 100, 10, 100)});
  EXPECT_EQ(m.count, 1);
  for (int i = 0; i < 5; ++i) {
    clock.Advance(seconds(1));
    r = At({pack("asr", "missing", 100, 10, 100)});
  }
  EXPECT_EQ(m.count, 0);
  // Bytes move again: a fresh window, then a rate on the new samples only.
  clock.Advance(seconds(1));
  // 20 bytes opens a fresh window. 30 bytes a second later gives (30 − 20) / 1 s = 10, with no
  // stalled samples in the window.
  At({pack("asr", "missing", 100, 20, 100)});
  clock.Advance(seconds(1));
  EXPECT_DOUBLE_EQ(At({pack("asr", "missing", 100, 30, 100)}).BytesPerSecond, 10);
}

TEST_F(DownloadMeterTest, AResumeKeepsTheFractionAndMeasuresOnlyNewSamples) {
  const std::vector<std::string> row = {"asr"};
  m.start(job, row, {pack("asr", "missing", 1000)}, clock.Now());
  At({pack("asr", "missing", 1000, 0, 1000)});
  clock.Advance(seconds(1));
  At({pack("asr", "missing", 1000, 400, 1000)});
  m.stop();
  EXPECT_DOUBLE_EQ(m.last.Fraction, 0.4);
  EXPECT_EQ(m.last.BytesPerSecond, 0);
  EXPECT_FALSE(m.last.Estimated);
  EXPECT_TRUE(m.last.Known);

  // An hour of pause, then a resume whose installer reports the download from the start again.
  clock.Advance(std::chrono::hours(1));
  job = 2;
  // The same row is started after a stop that left asr uninstalled, so this is a resume. The
  // installer now reports 0 bytes of a Total of 0, yet the kept fraction of 0.4 stands.
  m.start(job, row, {pack("asr", "missing", 1000, 0, 0)}, clock.Now());
  EXPECT_TRUE(m.resumePending);
  EXPECT_DOUBLE_EQ(m.last.Fraction, 0.4) << "never lower after a resume";
  // On its own, 100 of 1000 bytes would read 0.1, but the reading does not fall below the 0.4
  // already reached.
  At({pack("asr", "missing", 1000, 100, 1000)});
  EXPECT_DOUBLE_EQ(m.last.Fraction, 0.4);
  clock.Advance(seconds(1));
  downloadReading r = At({pack("asr", "missing", 1000, 400, 1000)});
  EXPECT_EQ(r.BytesPerSecond, 0) << "the window begins afresh after the resume";
  EXPECT_FALSE(m.resumePending);
  clock.Advance(seconds(1));
  // (500 − 400) / 1 s = 100. The window holds only samples taken since the resume, so the
  // hour-long gap plays no part.
  r = At({pack("asr", "missing", 1000, 500, 1000)});
  EXPECT_DOUBLE_EQ(r.BytesPerSecond, 100) << "the pause does not dilute the rate";
  EXPECT_DOUBLE_EQ(r.Fraction, 0.5);

  // Another card, or a finished one, starts from zero.
  m.stop();
  // "guard" is not the stopped row, so this start begins from zero with no resume pending.
  m.start(3, {"guard"}, {pack("guard", "missing", 10)}, clock.Now());
  EXPECT_EQ(m.last.Fraction, 0);
  EXPECT_FALSE(m.resumePending);
}

TEST_F(DownloadMeterTest, PreparingAndInstalled) {
  m.start(job, {"asr"}, {pack("asr", "missing", 100)}, clock.Now());
  At({pack("asr", "missing", 100, 0, 100)});
  clock.Advance(seconds(1));
  ASSERT_GT(At({pack("asr", "missing", 100, 50, 100)}).BytesPerSecond, 0);
  clock.Advance(seconds(1));
  // With every byte in but the state not yet installed, the fraction is already 1. Installed waits
  // for the installed state, and the rate and estimate are withheld.
  downloadReading r = At({pack("asr", "missing", 100, 100, 100)});
  EXPECT_TRUE(r.Preparing);
  EXPECT_EQ(r.BytesPerSecond, 0);
  EXPECT_FALSE(r.Estimated);
  EXPECT_DOUBLE_EQ(r.Fraction, 1);
  EXPECT_FALSE(r.Installed);
  clock.Advance(seconds(1));
  r = At({pack("asr", "installed", 100)});
  EXPECT_TRUE(r.Installed);
  EXPECT_FALSE(r.Preparing);
  EXPECT_DOUBLE_EQ(r.Fraction, 1);
  // A finished card started again is a fresh meter.
  m.stop();
  // This start follows a finished install, so even the same row does not resume. The outdated pack
  // is measured afresh from 0.
  m.start(2, {"asr"}, {pack("asr", "outdated", 100)}, clock.Now());
  EXPECT_EQ(m.last.Fraction, 0);
}

TEST_F(DownloadMeterTest, NoEstimateWhenItCannotBeTold) {
  struct Case {
    std::string name;
    int64_t size;
    int64_t total;
    int64_t perSecond;
  };
  const std::vector<Case> cases = {
      // 1 byte a second of a terabyte: far beyond 292 years.
      {"estimate beyond the longest duration", 1000, 1'000'000'000'000, 1},
      {"pack of unknown size", 0, 1000, 10},
  };
  // Each case moves from 0 to perSecond bytes in one second, so the rate equals perSecond. In the
  // first case almost 10^12 seconds would remain, too long for an estimate. In the second the
  // pack's size is 0, so the units left cannot be told. Remaining stays 0 whenever Estimated is
  // false.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m = downloadMeter{};
    m.start(job, {"asr"}, {pack("asr", "missing", c.size)}, clock.Now());
    At({pack("asr", "missing", c.size, 0, c.total)});
    clock.Advance(seconds(1));
    downloadReading r = At({pack("asr", "missing", c.size, c.perSecond, c.total)});
    EXPECT_DOUBLE_EQ(r.BytesPerSecond, static_cast<double>(c.perSecond));
    EXPECT_FALSE(r.Estimated);
    EXPECT_EQ(r.Remaining, Duration{0});
  }
  // Just inside the limit an estimate is made.
  m = downloadMeter{};
  m.start(job, {"asr"}, {pack("asr", "missing", 1'000'000'000)}, clock.Now());
  At({pack("asr", "missing", 1'000'000'000, 0, 1'000'000'000)});
  clock.Advance(seconds(1));
  // 1 of 10^9 bytes of a 10^9-unit pack leaves 999,999,999 units at 1 unit a second. That still
  // fits an estimate.
  downloadReading r = At({pack("asr", "missing", 1'000'000'000, 1, 1'000'000'000)});
  ASSERT_TRUE(r.Estimated);
  EXPECT_EQ(r.Remaining, seconds(999'999'999));
}

TEST_F(DownloadMeterTest, StaleJobsAndAStoppedMeterChangeNothing) {
  downloadMeter fresh;
  // A meter that was never started answers the default reading to any job.
  EXPECT_EQ(fresh.sample(7, {pack("asr", "missing", 1, 1, 2)}, clock.Now()), downloadReading{});

  m.start(job, {"asr"}, {pack("asr", "missing", 100)}, clock.Now());
  downloadReading first = At({pack("asr", "missing", 100, 30, 100)});
  const downloadMeter before = m;
  clock.Advance(seconds(2));
  // Older and newer job numbers alike get the last reading back. Neither one adds a sample or
  // moves lastAdvance.
  EXPECT_EQ(m.sample(job - 1, {pack("asr", "missing", 100, 90, 100)}, clock.Now()), first);
  EXPECT_EQ(m.sample(job + 1, {pack("asr", "installed", 100)}, clock.Now()), first);
  EXPECT_EQ(m.count, before.count);
  EXPECT_EQ(m.lastAdvance, before.lastAdvance);
  m.stop();
  // After `stop`, even the right job's report of an installed pack leaves the fraction at 30 / 100
  // = 0.3.
  EXPECT_EQ(At({pack("asr", "installed", 100)}).Fraction, first.Fraction);
  EXPECT_TRUE(m.stopped);
}

TEST_F(DownloadMeterTest, APackNotInTransferKeepsWhatWasKnown) {
  // Nothing in transfer and nothing done: unknown until something arrives.
  m.start(job, {"asr"}, {pack("asr", "missing", 100)}, clock.Now());
  // At start nothing of asr has arrived and it is not in transfer, so the first reading is not
  // known.
  EXPECT_FALSE(m.last.Known);
  downloadReading r = At({pack("asr", "missing", 100, 20, 100)});
  EXPECT_TRUE(r.Known);
  // Between two packs the reading stays known.
  m = downloadMeter{};
  m.start(job, {"asr", "guard"}, {pack("asr", "missing", 100), pack("guard", "missing", 100)},
          clock.Now());
  At({pack("asr", "missing", 100, 50, 100), pack("guard", "missing", 100)});
  // asr has gone from 50 bytes in transfer to installed, and guard has not begun. That is 100 of
  // 200 units, and the reading stays known.
  r = At({pack("asr", "installed", 100), pack("guard", "missing", 100)});
  EXPECT_TRUE(r.Known);
  EXPECT_DOUBLE_EQ(r.Fraction, 0.5);
}

}  // namespace
}  // namespace qv::desktop
