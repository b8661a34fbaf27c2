/*
 * Tests the two start-up steps together: startupHistory opens the history file over the recordings
 * folder and deletes recordings no record names, then applyHistorySettings applies a retention and
 * recording cap parsed from the configuration. The first test seeds a history through
 * history::Open before start-up runs. The second checks that each failure yields a null store and
 * exactly one log line.
 */
#include "cmd/quenlith-voice/startup/startup_history.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>

#include "internal/base/atomic_file.h"
#include "internal/testing/temp_dir.h"

namespace qv::cmd {
namespace {

namespace history = dictation::history;

// True when stat succeeds, which is how the tests tell whether a recording file is still on disk.
bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

TEST(StartupHistory, OpensSweepsAndAppliesTheSettings) {
  qv::testing::TempDir dir;
  const std::string file = dir.Join("state/dictation-history.jsonl");
  const std::string recordings = dir.Join("dictation");
  ASSERT_FALSE(EnsureDir(recordings));
  // The fixed "now" is used both to date the seeded records and to prune them, so the ages below
  // are exact.
  const Time now = FromUnixNano(1741915805LL * 1'000'000'000);

  // Three dictations: two recent with recordings of 400 and 300 KiB, one two weeks old.
  {
    Result<std::unique_ptr<history::Store>> s = history::Open(file, recordings);
    ASSERT_TRUE(s);
    // Cap set during seeding so that appending the three recordings removes none of them.
    ASSERT_FALSE((*s)->SetCapBytes(0));
    struct Seed {
      const char* id;
      Duration age;
      size_t bytes;
    };
    // Ages of 14 days, 2 minutes and 1 minute; the two recent recordings are 400 KiB (409600
    // bytes) and 300 KiB (307200 bytes).
    for (const Seed& seed : {Seed{"old", hours(24 * 14), 10}, Seed{"older", minutes(2), 400 << 10},
                             Seed{"newer", minutes(1), 300 << 10}}) {
      const std::string name = std::string("dictation-") + seed.id + ".wav";
      ASSERT_FALSE(WriteFileAtomic(recordings + "/" + name, std::string(seed.bytes, 'a')));
      history::Record r;
      r.ID = seed.id;
      r.Time = now - seed.age;
      r.Outcome = "inserted";
      r.Recording = name;
      ASSERT_FALSE((*s)->Append(r));
    }
  }
  // No record names this file, so the sweep in startupHistory must delete it.
  ASSERT_FALSE(WriteFileAtomic(recordings + "/dictation-orphan.wav", "left by a crash"));

  std::ostringstream log;
  std::unique_ptr<history::Store> store = startupHistory(file, recordings, log);
  ASSERT_TRUE(store);
  EXPECT_FALSE(exists(recordings + "/dictation-orphan.wav"));
  EXPECT_EQ(store->Records().size(), 3u);

  settings::Config config;
  // The surrounding spaces are part of the test: the keep value must still parse as one week.
  config.DictationHistoryKeep = " 1w ";
  config.DictationAudioCap = "500m";
  applyHistorySettings(*store, config, now, log);
  // One week at `now` drops only the 14-day-old record and its recording; 400 + 300 KiB is far
  // under 500m, so the cap removes nothing.
  EXPECT_EQ(store->Records().size(), 2u);
  EXPECT_FALSE(exists(recordings + "/dictation-old.wav"));
  EXPECT_TRUE(exists(recordings + "/dictation-older.wav"));

  // A tighter cap than the two recordings clears the older one.
  config.DictationAudioCap = "none";
  applyHistorySettings(*store, config, now, log);
  EXPECT_TRUE(exists(recordings + "/dictation-older.wav"));
  // 500 KiB cannot hold 400 + 300 KiB, so the older recording goes and the 300 KiB one fits.
  ASSERT_FALSE(store->SetCapBytes(500 << 10));
  EXPECT_FALSE(exists(recordings + "/dictation-older.wav"));
  EXPECT_TRUE(exists(recordings + "/dictation-newer.wav"));
  // Every setting parsed and applied without a logged failure.
  EXPECT_EQ(log.str(), "");
}

TEST(StartupHistory, GoesOnWithoutAHistoryThatCannotBeRead) {
  qv::testing::TempDir dir;
  // A plain file named "state" makes creating the history's folder fail.
  ASSERT_FALSE(WriteFileAtomic(dir.Join("state"), "a file where the folder belongs"));
  std::ostringstream log;
  EXPECT_FALSE(
      startupHistory(dir.Join("state/dictation-history.jsonl"), dir.Join("dictation"), log));
  EXPECT_EQ(log.str().rfind("dictation history: mkdir ", 0), 0u) << log.str();

  log.str("");
  // A failed file result is logged with its own text, then a newline.
  EXPECT_FALSE(startupHistory(Result<std::string>(New("appdata: no home directory")),
                              dir.Join("dictation"), log));
  EXPECT_EQ(log.str(), "dictation history: appdata: no home directory\n");
}

}  // namespace
}  // namespace qv::cmd
