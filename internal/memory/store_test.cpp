/*
 * Tests of Store on a temporary folder, read in the fixed eastEight zone so every `at(...)` lands
 * on the local day it names. Each test builds the fixture's Store on `<temp>/memory`, plants raw
 * files with `put` to stand for edits made by the user or another program, and compares the
 * resulting files byte for byte through `readAll`. The crash test runs the fault in a death-test
 * child, so the parent sees exactly what a dead process left on disk.
 */
#include "internal/memory/store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "internal/base/atomic_file.h"
#include "internal/memory/errors.h"
#include "internal/memory/memory.h"
#include "internal/memory/test_clock_test.h"
#include "internal/testing/eventually.h"
#include "internal/testing/temp_dir.h"

namespace qv::memory {
namespace {

using Lines = std::vector<std::string>;

// Binary mode, so comparisons see every byte, line feeds included.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class StoreTest : public ::testing::Test {
 protected:
  // `rel` is relative to the temporary root, so "memory/..." lands in the store's folder; the
  // parent folder is created first because the store may not have made it yet.
  void put(const std::string& rel, const std::string& data) {
    std::string path = dir.Join(rel);
    ASSERT_FALSE(EnsureDir(path.substr(0, path.rfind('/'))));
    std::ofstream(path, std::ios::binary) << data;
  }
  qv::testing::TempDir dir;
  std::string mem = dir.Join("memory");
  Store store{mem, eastEight};
};

// The profile write refuses to replace a file that changed since its document was read, and keeps
// the file private.
TEST_F(StoreTest, ProfileContentCheck) {
  Result<Document> d = store.Profile();
  ASSERT_TRUE(d);
  d->Append("fact", "likes tea", at(2026, 3, 14), eastEight);
  ASSERT_FALSE(store.WriteProfile(*d));
  const std::string written = readAll(mem + "/profile.md");
  // rfind(x, 0) == 0 tests only that the file starts with the empty preference section and the new
  // dated fact.
  EXPECT_EQ(written.rfind("# 关于用户\n\n## 偏好\n\n\n## 事实\n\n- likes tea (2026-03-14)\n", 0),
            0u);
  struct stat st {};
  ASSERT_EQ(::stat((mem + "/profile.md").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // An edit made between a read and a write wins; the write is refused.
  Result<Document> mine = store.Profile();
  ASSERT_TRUE(mine);
  // The change lands between Profile() and WriteProfile(), as an editor's save would.
  put("memory/profile.md", written + "my own line\n");
  mine->Append("fact", "other", at(2026, 3, 14), eastEight);
  Error err = store.WriteProfile(*mine);
  EXPECT_TRUE(Is(err, ErrProfileChanged)) << err.Text();
  EXPECT_EQ(readAll(mem + "/profile.md"), written + "my own line\n");

  // A document that was never read stands for an empty file.
  EXPECT_TRUE(Is(store.WriteProfile(Document{}), ErrProfileChanged));
  // Neither refused write leaves a temporary copy beside profile.md.
  EXPECT_EQ(testing::ListDir(mem), (Lines{"profile.md"})) << "no temporary file left";
}

TEST_F(StoreTest, WritesCutShortByACrashLeaveNoCopyAfterTheNextOpening) {
  Result<Document> d = store.Profile();
  ASSERT_TRUE(d);
  d->Append("fact", "likes tea", at(2026, 3, 14), eastEight);
  ASSERT_FALSE(store.WriteProfile(*d));
  const std::string written = d->Render();
  d = store.Profile();
  ASSERT_TRUE(d);
  d->Append("fact", "likes coffee", at(2026, 3, 15), eastEight);
  // The process dies between writing a temporary file and renaming it: once for the profile,
  // once for the archive of retired lines.
  for (int i = 0; i < 2; ++i) {
    // The hook kills the child at the "write" step, after the temporary copy exists but before it
    // replaces anything, so each folder keeps exactly one ".memory-" copy and the old files stay.
    EXPECT_EXIT(
        {
          detail::SetAtomicWriteFault([](std::string_view step) -> Error {
            if (step == "write") ::_exit(7);
            return nullptr;
          });
          if (i == 0) {
            (void)store.WriteProfile(*d);
          } else {
            (void)store.AppendDeadArchive({"已失效(2026-03-01): - a (2026-01-01)"});
          }
        },
        ::testing::ExitedWithCode(7), "");
  }
  auto copies = [](const std::string& folder) {
    int n = 0;
    for (const std::string& name : testing::ListDir(folder)) {
      n += name.rfind(".memory-", 0) == 0 ? 1 : 0;
    }
    return n;
  };
  ASSERT_EQ(copies(mem), 1);
  ASSERT_EQ(copies(mem + "/archive/dead"), 1);
  // Opening a new store sweeps both copies; the profile still holds only the first write, "likes
  // tea".
  std::unique_ptr<Store> reopened = NewStore(mem);
  EXPECT_EQ(copies(mem), 0) << "a copy of the profile outlived the next opening";
  EXPECT_EQ(copies(mem + "/archive/dead"), 0);
  EXPECT_EQ(readAll(mem + "/profile.md"), written);
}

// Event text is trimmed, an empty text writes nothing, and a time past local midnight goes to the
// next day's file.
TEST_F(StoreTest, EventsByDay) {
  ASSERT_FALSE(store.AppendEvent(at(2026, 3, 14, 9, 5), "  built the site  "));
  // 23:59 plus two minutes is 00:01 on the 15th, so this event starts the 2026-03-15 file.
  ASSERT_FALSE(store.AppendEvent(at(2026, 3, 14, 23, 59) + std::chrono::minutes(2), "late"));
  ASSERT_FALSE(store.AppendEvent(at(2026, 3, 14, 10, 0), "second"));
  ASSERT_FALSE(store.AppendEvent(at(2026, 3, 14, 10, 0), "   "));
  EXPECT_EQ(readAll(mem + "/events/2026-03-14.md"),
            "# 2026-03-14\n\n- 09:05 built the site\n- 10:00 second\n");
  EXPECT_EQ(readAll(mem + "/events/2026-03-15.md"), "# 2026-03-15\n\n- 00:01 late\n");
  // A hand-written file: the heading and the free note are not events, an indented "- 08:00" line
  // is one, and a bare "-" is not.
  put("memory/events/2026-03-13.md", "# 2026-03-13\nnote typed by hand\n   - 08:00 indented\n-\n");
  EXPECT_EQ(*store.DayLines(Day{2026, 3, 13}), (Lines{"2026-03-13 08:00 indented"}));
  EXPECT_TRUE(store.DayLines(Day{2020, 1, 1})->empty());
  // No profile lines; four events in the 30 days: two on the 14th, one each on the 13th and 15th
  // (the blank one was never written).
  EXPECT_EQ(store.Counts(at(2026, 3, 15)), (std::pair<int, int>{0, 4}));
}

TEST_F(StoreTest, AnAppendWaitsForNoLockAndFlushesNothing) {
  const std::string file = mem + "/events/2026-03-14.md";
  std::mutex mu;
  std::vector<std::string> synced;  // guarded by mu
  // Records every path the store flushes to disk; the append must flush none.
  detail::SetSyncObserver([&](const std::string& p) {
    std::lock_guard<std::mutex> lock(mu);
    synced.push_back(p);
  });
  ASSERT_FALSE(store.AppendEvent(at(2026, 3, 14, 9, 5), "first"));
  // Another program (an editor, a backup tool) holds a lock on the day's log. An flock belongs
  // to the open file, so this second opening holds it against the store as another process would.
  const int held = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  std::atomic<bool> done{false};
  Error appended = qv::New("not run");
  std::thread append([&] {
    appended = store.AppendEvent(at(2026, 3, 14, 9, 6), "second");
    done = true;
  });
  // Polls until the append returns while the other opening still holds its exclusive lock.
  const bool returned = qv::testing::Eventually([&] { return done.load(); });
  ::close(held);  // an append that waits for the lock goes on now, so the thread ends either way
  append.join();
  detail::SetSyncObserver(nullptr);
  EXPECT_TRUE(returned) << "the append waited for another program's lock";
  ASSERT_FALSE(appended) << appended.Text();
  EXPECT_EQ(readAll(file), "# 2026-03-14\n\n- 09:05 first\n- 09:06 second\n");
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(synced, std::vector<std::string>{}) << "an append flushed the disk";
}

// A last line without a line feed stays untouched; the next append writes a line feed before its
// own line.
TEST_F(StoreTest, ALastLineWithoutItsLineFeedStaysAndTheNextEventGoesBelowIt) {
  const std::string file = mem + "/events/2026-03-14.md";
  struct Case {
    const char* name;
    std::string last;  // the file's last line, without its line feed
    Lines before;      // the day's events with it
  };
  const Case cases[] = {
      // The user typed a note at the end of the day's log and saved it without a final line feed.
      {"a note the user typed", "call the plumber", {"2026-03-14 09:05 first"}},
      {"an event a kill cut off",
       "- 09:06 cut in the mi",
       {"2026-03-14 09:05 first", "2026-03-14 09:06 cut in the mi"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // In the first case the trailing note is not an event; in the second, the cut line still
    // parses as one.
    const std::string data = "# 2026-03-14\n\n- 09:05 first\n" + c.last;
    put("memory/events/2026-03-14.md", data);
    // The opening leaves the log as it is.
    std::unique_ptr<Store> opened = NewStore(mem);
    EXPECT_EQ(readAll(file), data);
    EXPECT_EQ(*store.DayLines(Day{2026, 3, 14}), c.before);
    ASSERT_FALSE(store.AppendEvent(at(2026, 3, 14, 9, 7), "next"));
    EXPECT_EQ(readAll(file), data + "\n- 09:07 next\n");
    Lines after = c.before;
    after.push_back("2026-03-14 09:07 next");
    EXPECT_EQ(*store.DayLines(Day{2026, 3, 14}), after);
  }
}

// Lines longer than 80 bytes are cut and marked with "…"; the result runs oldest day first, and
// within the 14th the later event comes first.
TEST_F(StoreTest, ReviewWindow) {
  ASSERT_FALSE(store.AppendEvent(at(2026, 3, 13, 8, 0), "old " + std::string(100, 'x')));
  ASSERT_FALSE(store.AppendEvent(at(2026, 3, 14, 8, 0),
                                 "一二三四五六七八九十一二三四五六七八九十一二三四五"));
  ASSERT_FALSE(store.AppendEvent(at(2026, 3, 14, 9, 0), "b"));
  Result<Lines> w = store.ReviewEvents(at(2026, 3, 14), 14, 80, 24576);
  ASSERT_TRUE(w);
  ASSERT_EQ(w->size(), 3u);
  // The prefix "2026-03-13 08:00 old " is 21 bytes, so 59 of the 100 x's remain before the
  // three-byte ellipsis.
  EXPECT_EQ((*w)[0], "2026-03-13 08:00 old " + std::string(80 - 21, 'x') + "…");
  EXPECT_EQ((*w)[1], "2026-03-14 09:00 b");
  EXPECT_EQ((*w)[2].substr(0, 17), "2026-03-14 08:00 ");
  // The 25 three-byte characters give a 92-byte line; the cut leaves at most 80 bytes plus the
  // ellipsis.
  EXPECT_LE((*w)[2].size(), 80u + 3);
  // The byte limit ends the walk, also when older days are left.
  const std::string first = (*w)[2];
  // The limit leaves 11 bytes after the first line, fewer than the 18 of "2026-03-14 09:00 b", so
  // the walk stops at one line and never reaches the 13th.
  w = store.ReviewEvents(at(2026, 3, 14), 14, 80, first.size() + 1 + 10);
  ASSERT_TRUE(w);
  EXPECT_EQ(*w, (Lines{first}));
}

// Retired lines are filed by the month of the date in their parentheses; a trimmed duplicate of a
// line already filed is not added again, and "no date" appears in neither file.
TEST_F(StoreTest, DeadArchiveOncePerLine) {
  const Lines dead = {"已失效(2026-03-01): - a (2026-01-01)",
                      "已失效(2026-02-28): - b (2026-01-01)", "no date"};
  ASSERT_FALSE(store.AppendDeadArchive(dead));
  ASSERT_FALSE(store.AppendDeadArchive(
      {" 已失效(2026-03-01): - a (2026-01-01) ", "已失效(2026-03-09): - c (2026-01-01)"}));
  EXPECT_EQ(readAll(mem + "/archive/dead/2026-03.md"),
            "# 已失效归档 2026-03\n\n已失效(2026-03-01): - a (2026-01-01)\n"
            "已失效(2026-03-09): - c (2026-01-01)\n");
  EXPECT_EQ(readAll(mem + "/archive/dead/2026-02.md"),
            "# 已失效归档 2026-02\n\n已失效(2026-02-28): - b (2026-01-01)\n");
}

// Only a well-formed YYYY-MM-DD.md file older than 100 days moves: the file from exactly 100 days
// ago stays and the one from 101 days ago moves.
TEST_F(StoreTest, OldEventFilesMove) {
  const Time now = at(2026, 6, 30);
  const Day today{2026, 6, 30};
  const std::string stays = DayText(AddDays(today, -100)) + ".md";
  const std::string moves = DayText(AddDays(today, -101)) + ".md";
  for (const std::string& name : {stays, moves, DayText(AddDays(today, -200)) + ".txt",
                                  std::string("notes.md"), std::string("2019-02-30.md")}) {
    put("memory/events/" + name, "x\n");
  }
  // A folder that carries a day's file name is left where it is.
  ASSERT_FALSE(EnsureDir(mem + "/events/2019-01-01.md"));
  Result<int> n = store.ArchiveEvents(now);
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(testing::ListDir(mem + "/archive/events"), Lines{moves});
  EXPECT_EQ(testing::ListDir(mem + "/events"),
            (Lines{"2019-01-01.md", "2019-02-30.md", DayText(AddDays(today, -200)) + ".txt", stays,
                   "notes.md"}));
  // A store with no events folder moves nothing and reports 0, not an error.
  EXPECT_EQ(*Store(dir.Join("none"), eastEight).ArchiveEvents(now), 0);
}

}  // namespace
}  // namespace qv::memory
