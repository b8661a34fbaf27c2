/*
 * Tests of the history store, each driving a Store opened on a file in a fresh temporary folder
 * with a recordings folder beside it, then checking memory (Records, Problems, Version, Usage)
 * against the file on disk, often by opening the file again. The fixture fixes the local zone
 * before anything runs and creates the recordings folder before any opening. Fault hooks
 * (SetAtomicWriteFault, FileSizeLimit) let a case fail a write or a rename part way, and TearDown
 * removes the hook so it cannot reach the next case.
 */
#include "internal/dictation/history/store.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <random>
#include <thread>

#include "internal/base/atomic_file.h"
#include "internal/base/gofmt.h"
#include "internal/base/strings.h"
#include "internal/dictation/history/record.h"
#include "internal/testing/file_limit.h"
#include "internal/testing/local_zone.h"
#include "internal/testing/temp_dir.h"

namespace qv::dictation::history {
namespace {

// 2025-03-14T01:30:05Z.
const Time base = FromUnixNano(1741915805LL * 1'000'000'000);

// Reads the whole file with no size bound; on failure it returns the error text in angle brackets,
// so a comparison fails and shows the error instead of dereferencing an empty result.
std::string slurp(const std::string& path) {
  Result<std::string> r = ReadFile(path, SIZE_MAX);
  return r ? *r : "<" + r.error().Text() + ">";
}

// Empty pieces are dropped, so a final line feed or a blank line adds no entry, while a carriage
// return stays part of its line.
std::vector<std::string> lines(const std::string& path) {
  std::vector<std::string> out;
  const std::string all = slurp(path);
  for (std::string_view l : Split(all, "\n")) {
    if (!l.empty()) out.emplace_back(l);
  }
  return out;
}

// lstat, so a dangling symlink still counts as present.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// A record with no recording, so the cap and the sweep never touch it.
Record rec(std::string id, Time t, std::string outcome = "inserted", std::string text = "") {
  Record r;
  r.ID = std::move(id);
  r.Time = t;
  r.Outcome = std::move(outcome);
  r.Text = std::move(text);
  return r;
}

std::vector<std::string> ids(const std::vector<Record>& rows) {
  std::vector<std::string> out;
  for (const Record& r : rows) out.push_back(r.ID);
  return out;
}

// Runs with the local zone fixed, so ids and times read the same on every machine.
class HistoryTest : public ::testing::Test {
 protected:
  // "CST-8" is the POSIX form of UTC+8: base (01:30:05Z) reads 09:30:05 local, which is where ids
  // such as 20250314-093005 come from.
  qv::testing::ZoneGuard zone{"CST-8"};

  // Mode 0700; every opening expects this folder to exist.
  void SetUp() override { ASSERT_FALSE(EnsureDir(recordings(), 0700)); }
  // Runs even when a case fails after installing a hook, so a fault never leaks into later cases.
  void TearDown() override { detail::SetAtomicWriteFault(nullptr); }

  std::string file() const { return dir.Join("state/dictation-history.jsonl"); }
  std::string recordings() const { return dir.Join("dictation"); }
  std::string recording(const std::string& name) const { return recordings() + "/" + name; }

  // A failed opening is recorded as a test failure and yields nullptr, so callers assert before
  // they use it.
  std::unique_ptr<Store> open() {
    Result<std::unique_ptr<Store>> s = Open(file(), recordings());
    EXPECT_TRUE(s) << s.error().Text();
    return s ? std::move(*s) : nullptr;
  }

  // A record with a recording of `bytes` bytes on disk.
  Record withRecording(const std::string& id, Time t, size_t bytes) {
    const std::string name = "dictation-" + id + ".wav";
    // The recording holds exactly `bytes` bytes, which is what Usage and the cap count: 300 + 500
    // + 600 gives the 1400 checked below.
    std::ofstream(recording(name), std::ios::binary | std::ios::trunc) << std::string(bytes, 'a');
    Record r;
    r.ID = id;
    r.Time = t;
    r.Text = "text " + id;
    r.Outcome = "inserted";
    r.Recording = name;
    return r;
  }

  qv::testing::TempDir dir;

 private:
};

TEST_F(HistoryTest, RecordLineFormatAndRoundTrip) {
  auto store = open();
  ASSERT_TRUE(store);
  Record full;
  full.Time = base + microseconds(12300);
  full.Text = "polished <text> & \"quotes\"";
  full.Heard = "heard";
  full.App = "com.example.mail";
  full.Outcome = "inserted";
  full.Method = "paste";
  full.Polished = true;
  full.Gap = true;
  full.Recovered = true;
  full.Recording = "dictation-1.wav";
  full.Focus = "AXTextArea";
  full.ValueReported = true;
  full.Cleared = true;
  full.TargetLanguage = "ja";
  full.Dropped = "gate,short";
  Record bare;
  bare.ID = "bare";
  bare.Time = base + hours(1);
  bare.Outcome = "empty";
  ASSERT_FALSE(store->Append(full));
  ASSERT_FALSE(store->Append(bare));

  // An id made from the time in the local zone, and found by it.
  std::optional<Record> found = store->Find("20250314-093005.012300");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Text, full.Text);
  // Find matches whole ids only; the id without its fraction finds nothing.
  EXPECT_FALSE(store->Find("20250314-093005"));

  EXPECT_EQ(lines(file()),
            (std::vector<std::string>{
                R"({"id":"20250314-093005.012300","time":"2025-03-14T09:30:05.0123+08:00",)"
                R"("text":"polished \u003ctext\u003e \u0026 \"quotes\"","heard":"heard",)"
                R"("app":"com.example.mail","outcome":"inserted","method":"paste",)"
                R"("polished":true,"gap":true,"recovered":true,"recording":"dictation-1.wav",)"
                R"("focus":"AXTextArea","value_reported":true,"cleared":true,)"
                R"("target_language":"ja","dropped":"gate,short"})",
                R"({"id":"bare","time":"2025-03-14T10:30:05+08:00","text":"","outcome":"empty"})",
            }));
  EXPECT_EQ(::access(file().c_str(), F_OK), 0);
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto again = open();
  ASSERT_TRUE(again);
  std::vector<Record> rows = again->Records();
  ASSERT_EQ(rows.size(), 2u);
  // Gives `full` the id Append assigned, so the whole record can be compared.
  full.ID = "20250314-093005.012300";
  EXPECT_EQ(rows[0], full);
  EXPECT_EQ(rows[1], bare);
  EXPECT_TRUE(again->Problems().empty());
}

TEST_F(HistoryTest, NewIDFormsAndSettings) {
  // Ids keep microseconds and drop the rest (999 ns reads .000000); adding 15 h to 09:30:05 local
  // crosses midnight into 20250315-003005.
  EXPECT_EQ(NewID(base), "20250314-093005.000000");
  EXPECT_EQ(NewID(base + nanoseconds(999)), "20250314-093005.000000");
  EXPECT_EQ(NewID(base + hours(15) + microseconds(999999)), "20250315-003005.999999");

  struct KeepCase {
    const char* text;
    const char* keep;
  };
  // Whitespace is trimmed, but the match is case-sensitive: "1W", "2w" and an empty value all fall
  // back to "forever".
  for (const KeepCase& c :
       {KeepCase{" 1w\t", "1w"}, KeepCase{"24h", "24h"}, KeepCase{"1m", "1m"}, KeepCase{"1y", "1y"},
        KeepCase{"never", "never"}, KeepCase{"1W", "forever"}, KeepCase{"2w", "forever"},
        KeepCase{"", "forever"}, KeepCase{"forever", "forever"}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(KeepFromConfig(c.text), c.keep);
  }
  // A month counts as 30 days (720 h) and a year as 365 days (8760 h); "forever" has no duration.
  EXPECT_EQ(KeepDuration("1m"), hours(720));
  EXPECT_EQ(KeepDuration("1y"), hours(8760));
  EXPECT_FALSE(KeepDuration("forever"));

  struct CapCase {
    const char* text;
    int64_t cap;
  };
  // Suffixes are powers of 1024: 500m = 500 × 2^20 = 524288000. "none" means 0, and an unknown
  // suffix ("5G") or an empty value falls back to the 1 GiB of "1g".
  for (const CapCase& c :
       {CapCase{" 500m ", 524288000}, CapCase{"5g", 5368709120}, CapCase{"none", 0},
        CapCase{"5G", 1073741824}, CapCase{"1g", 1073741824}, CapCase{"", 1073741824}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(AudioCapFromConfig(c.text), c.cap);
  }
}

// Records come back in time order, not append order: b (+5 s) precedes a (+10 s).
TEST_F(HistoryTest, LaterLineWithTheSameIDWins) {
  auto store = open();
  ASSERT_TRUE(store);
  Record a = rec("a", base + seconds(10), "inserted", "first");
  Record b = rec("b", base + seconds(5), "copied", "other");
  ASSERT_FALSE(store->Append(a));
  ASSERT_FALSE(store->Append(b));
  EXPECT_EQ(ids(store->Records()), (std::vector<std::string>{"b", "a"}));
  const uint64_t v = store->Version();

  Record a2 = a;
  a2.Text = "second";
  a2.Time = base;
  // Revise adds a third line instead of rewriting and raises Version by exactly one; a2's earlier
  // time moves it ahead of b.
  ASSERT_FALSE(store->Revise(a2));
  EXPECT_EQ(store->Version(), v + 1);
  EXPECT_EQ(lines(file()).size(), 3u);
  EXPECT_EQ(ids(store->Records()), (std::vector<std::string>{"a", "b"}));

  auto again = open();
  ASSERT_TRUE(again);
  std::vector<Record> rows = again->Records();
  ASSERT_EQ(rows.size(), 2u);
  // On reopening, the later line with the same id replaces the earlier one.
  EXPECT_EQ(rows[0], a2);
  EXPECT_EQ(rows[1], b);

  // Revising an unknown record writes nothing.
  Record ghost = rec("gh\"ost", base, "");
  // The id is quoted with its quote mark escaped; nothing is written, and a store just opened
  // keeps Version 0.
  Error err = again->Revise(ghost);
  EXPECT_EQ(err.Text(), R"(history: no record "gh\"ost" to revise)");
  EXPECT_EQ(lines(file()).size(), 3u);
  EXPECT_EQ(again->Version(), 0u);
}

// Six problems, in file order: "not json", the line with no id (hence index 1), "gap" as a string,
// an unreadable time, an array, and the torn last line. The blank line is skipped silently, the
// CRLF line still reads, and the unknown field and the null "heard" are ignored.
TEST_F(HistoryTest, UnreadableLinesBecomeProblemsAndTheNextRewriteDropsThem) {
  ASSERT_FALSE(EnsureDir(dir.Join("state")));
  ASSERT_FALSE(WriteFileAtomic(
      file(), R"({"id":"old","time":"2025-03-01T09:00:00+08:00","text":"old","outcome":"inserted"})"
              "\r\n"
              "not json\n"
              "\n"
              R"({"time":"2025-03-14T09:00:00+08:00","text":"no id"})"
              "\n"
              R"({"id":"typed","time":"2025-03-14T09:00:00+08:00","gap":"yes"})"
              "\n"
              R"({"id":"when","time":"yesterday"})"
              "\n"
              R"(["an","array"])"
              "\n"
              R"({"id":"new","time":"2025-03-14T09:00:00+08:00","text":"new","outcome":"copied",)"
              R"("extra":{"ignored":true},"heard":null})"
              "\n"
              R"({"id":"torn","time":"2025-03-14T09:0)"));
  auto store = open();
  ASSERT_TRUE(store);
  EXPECT_EQ(ids(store->Records()), (std::vector<std::string>{"old", "new"}));
  std::vector<std::string> problems = store->Problems();
  ASSERT_EQ(problems.size(), 6u) << "the torn last line is a problem too";
  EXPECT_EQ(problems[1], "a record has no id");
  for (const std::string& p : problems) EXPECT_FALSE(p.empty());

  // Pruning the old record rewrites the file with exactly the records left.
  EXPECT_EQ(store->Prune("1w", base), 1);
  std::vector<std::string> left = lines(file());
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0],
            R"({"id":"new","time":"2025-03-14T09:00:00+08:00","text":"new","outcome":"copied"})");
  EXPECT_EQ(qv::testing::ListDir(dir.Join("state")),
            std::vector<std::string>{"dictation-history.jsonl"});
}

TEST_F(HistoryTest, OpenFailures) {
  // A line over 8 MiB makes the history unreadable; one at the bound does not.
  ASSERT_FALSE(EnsureDir(dir.Join("state")));
  // The literal parts of the line are 18 + 2 = 20 bytes, so the whole line is exactly maxLineBytes
  // long.
  const std::string atBound =
      R"({"id":"x","text":")" + std::string(maxLineBytes - 20, 'y') + R"("})";
  ASSERT_EQ(atBound.size(), maxLineBytes);
  ASSERT_FALSE(WriteFileAtomic(file(), atBound + "\n"));
  EXPECT_TRUE(Open(file(), recordings()));
  // A 9 MiB line is over the 8 MiB (8388608-byte) bound, and the opening fails outright instead of
  // recording a problem.
  ASSERT_FALSE(WriteFileAtomic(file(), "{}\n" + std::string(9 << 20, 'z') + "\n{}\n"));
  Result<std::unique_ptr<Store>> big = Open(file(), recordings());
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().Text().find("longer than 8388608 bytes"), std::string::npos)
      << big.error().Text();

  // The folder is made on the way, and a folder in the file's place cannot be read.
  Result<std::unique_ptr<Store>> fresh = Open(dir.Join("new/deep/h.jsonl"), recordings());
  ASSERT_TRUE(fresh) << fresh.error().Text();
  EXPECT_TRUE((*fresh)->Records().empty());
  struct stat st {};
  ASSERT_EQ(::stat(dir.Join("new/deep").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A folder in the file's place, and a plain file in a parent's place, both make the opening
  // fail.
  ASSERT_FALSE(EnsureDir(dir.Join("isdir.jsonl")));
  EXPECT_FALSE(Open(dir.Join("isdir.jsonl"), recordings()));
  ASSERT_FALSE(WriteFileAtomic(dir.Join("plain"), "x"));
  EXPECT_FALSE(Open(dir.Join("plain/h.jsonl"), recordings()));
}

TEST_F(HistoryTest, AKilledAppendsEndIsReadAsItIsAndTheNextAppendStartsItsOwnLine) {
  const std::string whole = *encodeRecord(rec("whole", base + seconds(1), "copied"));
  struct Case {
    const char* name;
    std::string tail;  // after the first record's line
    std::vector<std::string> ids;
    size_t problems;
  };
  // A cut record is one problem; a whole record missing only its line feed reads as a record with
  // no problem.
  const Case cases[] = {
      {"a torn record", R"({"id":"half","time":"2025-03)", {"kept"}, 1},
      {"a whole record without its line feed", whole, {"kept", "whole"}, 0},
  };
  ASSERT_FALSE(EnsureDir(DirOf(file())));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = *encodeRecord(rec("kept", base, "inserted")) + "\n" + c.tail;
    ASSERT_FALSE(WriteFileAtomic(file(), before));
    auto store = open();
    ASSERT_TRUE(store);
    EXPECT_EQ(ids(store->Records()), c.ids);
    EXPECT_EQ(store->Problems().size(), c.problems);
    // The opening never mends the file; only the next append does, by writing a line feed before
    // its own line.
    EXPECT_EQ(slurp(file()), before) << "the opening changed the file";
    ASSERT_FALSE(store->Append(rec("next", base + seconds(2), "copied")));
    EXPECT_EQ(slurp(file()),
              before + "\n" + *encodeRecord(rec("next", base + seconds(2), "copied")) + "\n");
    auto again = open();
    ASSERT_TRUE(again);
    std::vector<std::string> want = c.ids;
    want.push_back("next");
    EXPECT_EQ(ids(again->Records()), want);
    EXPECT_EQ(again->Problems().size(), c.problems) << "a torn line stays until a rewrite";
    // A rewrite drops it.
    EXPECT_EQ(again->Prune("1w", base + hours(24 * 30)), static_cast<int>(want.size()));
    auto rewritten = open();
    ASSERT_TRUE(rewritten);
    EXPECT_TRUE(rewritten->Problems().empty());
  }
}

TEST_F(HistoryTest, FailedAppendLeavesFileAndMemoryAsTheyWere) {
  auto store = open();
  ASSERT_TRUE(store);
  ASSERT_FALSE(store->Append(rec("one", base, "inserted")));
  const std::string before = slurp(file());
  const uint64_t v = store->Version();
  {
    // The disk fills up part way through the line.
    qv::testing::FileSizeLimit limit(static_cast<off_t>(before.size() + 10));
    Error err = store->Append(rec("two", base, "", std::string(500, 't')));
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find("file too large"), std::string::npos) << err.Text();
  }
  // The partly written bytes are gone, and memory and Version are unchanged.
  EXPECT_EQ(slurp(file()), before);
  EXPECT_EQ(store->Version(), v);
  EXPECT_EQ(ids(store->Records()), std::vector<std::string>{"one"});

  // A record too long for the reader to take back is refused before it reaches the file.
  Error err = store->Append(rec("huge", base, "", std::string(maxLineBytes, 'h')));
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("history: record \"huge\" is longer than"), std::string::npos);
  EXPECT_EQ(slurp(file()), before);
}

TEST_F(HistoryTest, RewriteCutShortByACrashLeavesNoCopyAfterTheNextOpening) {
  auto s = open();
  const Time now = RealClock().Now();
  ASSERT_FALSE(s->Append(withRecording("old", now - hours(24 * 30), 10)));
  ASSERT_FALSE(s->Append(withRecording("new", now, 10)));
  // The process dies between writing the rewrite's temporary file and renaming it: a private
  // copy of a record retention was removing stays behind.
  EXPECT_EXIT(
      {
        detail::SetAtomicWriteFault([](std::string_view step) -> Error {
          if (step == "write") ::_exit(7);
          return nullptr;
        });
        s->Prune("1w", now);
      },
      ::testing::ExitedWithCode(7), "");
  auto copies = [this] {
    int n = 0;
    for (const std::string& name : qv::testing::ListDir(dir.Join("state"))) {
      n += name.rfind("dictation-history-", 0) == 0 ? 1 : 0;
    }
    return n;
  };
  ASSERT_EQ(copies(), 1);
  auto reopened = open();
  // The rename never happened, so both records are still in the file, and the opening deletes the
  // temporary copy.
  EXPECT_EQ(copies(), 0) << "the copy outlived the next opening";
  EXPECT_EQ(reopened->Records().size(), 2u);
}

TEST_F(HistoryTest, CapKeepsTheNewestRecordingsThatFit) {
  auto store = open();
  ASSERT_TRUE(store);
  // 0 means no cap, so all three recordings stay.
  ASSERT_FALSE(store->SetCapBytes(0));
  ASSERT_FALSE(store->Append(withRecording("c300", base, 300)));
  ASSERT_FALSE(store->Append(withRecording("b500", base + seconds(1), 500)));
  ASSERT_FALSE(store->Append(withRecording("a600", base + seconds(2), 600)));
  EXPECT_EQ(store->Usage().files, 3);
  EXPECT_EQ(store->Usage().bytes, 1400);
  const uint64_t v = store->Version();

  // Walking newest first: a600 fits (600), b500 would reach 1100 > 1000 and is cleared, c300 still
  // fits (900). The oldest recording survives while a newer one goes.
  ASSERT_FALSE(store->SetCapBytes(1000));
  EXPECT_EQ(store->Version(), v + 1);
  EXPECT_FALSE(exists(recording("dictation-b500.wav")));
  EXPECT_TRUE(exists(recording("dictation-a600.wav")));
  EXPECT_TRUE(exists(recording("dictation-c300.wav")));
  EXPECT_EQ(store->Usage().files, 2);
  EXPECT_EQ(store->Usage().bytes, 900);
  std::optional<Record> cleared = store->Find("b500");
  ASSERT_TRUE(cleared);
  EXPECT_TRUE(cleared->Cleared);
  EXPECT_EQ(cleared->Recording, "");
  // The file says so too, in one line per record.
  auto again = open();
  ASSERT_TRUE(again);
  // Three lines: clearing rewrites one line per record instead of adding revision lines.
  EXPECT_EQ(lines(file()).size(), 3u);
  EXPECT_TRUE(again->Find("b500")->Cleared);

  // An append that pushes over the cap clears the oldest that no longer fit.
  ASSERT_FALSE(store->Append(withRecording("d200", base + seconds(3), 200)));
  EXPECT_FALSE(exists(recording("dictation-c300.wav")));
  EXPECT_TRUE(store->Find("c300")->Cleared);
  EXPECT_EQ(lines(file()).size(), 4u);

  // No cap: a negative cap counts as none, like 0.
  for (int64_t cap : {int64_t{-5}, int64_t{0}}) {
    SCOPED_TRACE(cap);
    ASSERT_FALSE(store->SetCapBytes(cap));
    // Ids e5 and e0 at base + 9 s and base + 4 s; a 5000-byte recording stays under either value
    // because neither sets a cap.
    ASSERT_FALSE(store->Append(withRecording(Cat("e", -cap), base + seconds(4 - cap), 5000)));
    EXPECT_TRUE(exists(recording(Cat("dictation-e", -cap, ".wav"))));
    EXPECT_TRUE(exists(recording("dictation-a600.wav")));
  }
}

// The cap decided afresh after every change, as the greedy walk over the recordings on disk
// decides it, against the store, which carries its sizes and their total from change to change:
// appends in and out of time order, revisions, retention, cap changes, recordings removed by
// hand and reopening.
TEST_F(HistoryTest, CapKeepsItsTotalRightAcrossEveryChange) {
  std::mt19937 rng(20250314);
  int64_t cap = 3000;
  auto store = open();
  ASSERT_FALSE(store->SetCapBytes(cap));
  struct row {
    std::string id;
    Time t;
    std::string recording;
    int64_t size = 0;  // of the recording; -1 once removed by hand
    bool cleared = false;
  };
  // A record whose time equals one already placed goes after it.
  std::vector<row> rows;  // oldest first
  auto place = [&rows](row r) {
    auto at = std::upper_bound(rows.begin(), rows.end(), r,
                               [](const row& a, const row& b) { return a.t < b.t; });
    rows.insert(at, std::move(r));
  };
  // The model of the cap: newest to oldest, a row with no recording or one removed by hand (size
  // -1) adds nothing, and a row that would push the total over the cap is cleared.
  auto enforce = [&] {
    if (cap == 0) return;
    int64_t total = 0;
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
      if (it->recording.empty() || it->size < 0) continue;
      if (total + it->size > cap) {
        it->recording.clear();
        it->cleared = true;
      } else {
        total += it->size;
      }
    }
  };
  int made = 0;
  for (int step = 1; step <= 150; ++step) {
    SCOPED_TRACE(Cat("step ", step));
    const int op = static_cast<int>(rng() % 10);
    if (op <= 4 || rows.empty()) {
      // Mostly the newest; now and then one from earlier.
      const Time t = op == 0 ? base + milliseconds(rng() % (10 * step)) + microseconds(step)
                             : base + milliseconds(10 * step);
      const std::string id = Cat("r", made++);
      const int64_t size = 100 + rng() % 900;
      ASSERT_FALSE(store->Append(withRecording(id, t, size)));
      place(row{id, t, "dictation-" + id + ".wav", size});
    } else if (op == 5) {
      // A copy, because the erase below would leave a reference dangling. The revision's recording
      // has its own name, so the old recording stays on disk.
      row r = rows[rng() % rows.size()];
      std::erase_if(rows, [&](const row& x) { return x.id == r.id; });
      if (rng() % 2 == 0) r.t = base + milliseconds(rng() % (10 * step)) + microseconds(step);
      const int64_t size = 100 + rng() % 900;
      Record revised = withRecording(Cat(r.id, "-v", step), r.t, size);
      revised.ID = r.id;
      ASSERT_FALSE(store->Revise(revised));
      place(row{r.id, r.t, revised.Recording, size});
    } else if (op == 6) {
      row& r = rows[rng() % rows.size()];
      if (!r.recording.empty()) ::unlink(recording(r.recording).c_str());
      r.size = -1;
      // Skips the model check: the store sees the loss only the next time it applies the cap.
      continue;  // the store hears nothing of it until the cap looks again
    } else if (op == 7) {
      // One time in four this means no cap; otherwise 1500 to 5999 bytes.
      cap = rng() % 4 == 0 ? 0 : 1500 + static_cast<int64_t>(rng() % 4500);
      ASSERT_FALSE(store->SetCapBytes(cap));
    } else if (op == 8) {
      const Time cut = base + milliseconds(rng() % (10 * step));
      // Keeping 24 h at cut + 24 h drops exactly the records older than cut; a record at cut
      // itself stays, matching the strict < of the model.
      EXPECT_EQ(store->Prune("24h", cut + hours(24)),
                std::erase_if(rows, [&](const row& x) { return x.t < cut; }));
    } else {
      store = open();
      ASSERT_TRUE(store);
      // A reopened store does not know the cap until it is applied again.
      ASSERT_FALSE(store->SetCapBytes(cap));  // as start-up applies it
    }
    enforce();
    std::vector<Record> got = store->Records();
    ASSERT_EQ(got.size(), rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
      ASSERT_EQ(got[i].ID, rows[i].id);
      EXPECT_EQ(got[i].Recording, rows[i].recording) << rows[i].id;
      EXPECT_EQ(got[i].Cleared, rows[i].cleared) << rows[i].id;
    }
  }
}

TEST_F(HistoryTest, PruneByRetention) {
  // base is 09:30:05 local, so 2 h 30 min less 5 s lands on 12:00:00.
  const Time noon = base + hours(2) + minutes(30) - seconds(5);  // 12:00 local
  struct Case {
    const char* keep;
    std::vector<std::string> left;
    int dropped;
  };
  // The 24-hour edge is inclusive: "exactly" stays and "just-over", 1 ns older, goes. An unknown
  // keep such as "bogus" drops nothing, like "forever".
  const Case cases[] = {
      {"24h", {"exactly", "recent"}, 1},
      {"1w", {"just-over", "exactly", "recent"}, 0},
      {"forever", {"just-over", "exactly", "recent"}, 0},
      {"bogus", {"just-over", "exactly", "recent"}, 0},
      {"never", {}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keep);
    ASSERT_TRUE(qv::testing::RemoveAll(dir.Join("state")));
    auto store = open();
    ASSERT_TRUE(store);
    ASSERT_FALSE(store->Append(withRecording("just-over", noon - hours(24) - nanoseconds(1), 10)));
    ASSERT_FALSE(store->Append(withRecording("exactly", noon - hours(24), 10)));
    ASSERT_FALSE(store->Append(withRecording("recent", noon - minutes(1), 10)));
    const std::string before = slurp(file());

    EXPECT_EQ(store->Prune(c.keep, noon), c.dropped);
    EXPECT_EQ(ids(store->Records()), c.left);
    for (const char* id : {"just-over", "exactly", "recent"}) {
      const bool kept = std::find(c.left.begin(), c.left.end(), id) != c.left.end();
      EXPECT_EQ(exists(recording(Cat("dictation-", id, ".wav"))), kept) << id;
    }
    // When nothing is dropped the file is byte for byte what it was, so nothing was rewritten.
    if (c.dropped == 0) {
      EXPECT_EQ(slurp(file()), before) << "nothing changed, nothing rewritten";
    } else {
      EXPECT_EQ(ids(open()->Records()), c.left);
    }
  }

  // "never" empties the file even when there was no record to drop.
  ASSERT_FALSE(WriteFileAtomic(file(), "junk\n"));
  auto store = open();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->Prune("never", noon), 0);
  EXPECT_EQ(slurp(file()), "");
}

// Every rewrite (a clear, pruning everything, a smaller cap) that cannot be put in place leaves
// the old file as it was while memory already holds the new state; the recordings the old file
// still names stay on disk until the next rewrite that succeeds, whichever it is.
TEST_F(HistoryTest, AFailedRewriteLeavesTheOldFileWhileMemoryMovesOn) {
  struct Case {
    std::string name;
    std::function<Error(Store&)> rewrite;
    std::string err;                // what the rewrite reports
    std::vector<std::string> left;  // the records memory holds afterwards
    std::vector<std::string> cleared;
  };
  const Time noon = base + hours(12);
  const std::vector<Case> cases = {
      {"clear", [](Store& s) { return s.Clear(); }, "disk gone", {}, {}},
      {"prune everything",
       [&](Store& s) {
         // Prune returns a count rather than an error, so this case expects no error text even
         // though its rewrite fails.
         s.Prune(KeepNever, noon);
         return Error();
       },
       "",
       {},
       {}},
      {"a cap for one recording",
       [](Store& s) { return s.SetCapBytes(10); },
       "disk gone",
       {"a", "b"},
       {"a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(qv::testing::RemoveAll(dir.Join("state")));
    auto store = open();
    ASSERT_TRUE(store);
    ASSERT_FALSE(store->Append(withRecording("a", base, 10)));
    ASSERT_FALSE(store->Append(withRecording("b", base + seconds(1), 10)));
    const std::string before = slurp(file());
    const uint64_t version = store->Version();

    // Only the rename fails, so each rewrite gets as far as writing its temporary file.
    detail::SetAtomicWriteFault([](std::string_view step) -> Error {
      return step == "rename" ? New("disk gone") : nullptr;
    });
    Error err = c.rewrite(*store);
    detail::SetAtomicWriteFault(nullptr);
    EXPECT_EQ(err ? err.Text() : "", c.err);
    EXPECT_EQ(ids(store->Records()), c.left);
    for (const Record& r : store->Records()) {
      const bool cleared = std::find(c.cleared.begin(), c.cleared.end(), r.ID) != c.cleared.end();
      EXPECT_EQ(r.Cleared, cleared) << r.ID;
      EXPECT_EQ(r.Recording.empty(), cleared) << r.ID;
    }
    EXPECT_GT(store->Version(), version) << "a page reloads what memory now holds";
    // The old file still names both recordings, so both stay, and the sweep leaves them alone.
    EXPECT_EQ(slurp(file()), before);
    EXPECT_TRUE(exists(recording("dictation-a.wav")));
    EXPECT_TRUE(exists(recording("dictation-b.wav")));
    // The recordings stay because the old file still names them, and the sweep keeps them too.
    EXPECT_EQ(store->SweepOrphans(), 0);
    // A restart before the next rewrite reads the records back from the old file.
    EXPECT_EQ(ids(open()->Records()), (std::vector<std::string>{"a", "b"}));

    // The next rewrite that succeeds brings the file in line and deletes what it no longer names.
    ASSERT_FALSE(store->Clear());
    EXPECT_EQ(slurp(file()), "");
    EXPECT_TRUE(store->Records().empty());
    EXPECT_EQ(qv::testing::ListDir(recordings()), std::vector<std::string>{});
  }
}

TEST_F(HistoryTest, RecordingNamesNeverReachOutsideTheFolder) {
  const std::string victim = dir.Join("victim.wav");
  ASSERT_FALSE(WriteFileAtomic(victim, std::string(100, 'v')));
  auto store = open();
  ASSERT_TRUE(store);
  // Each name either leaves the recordings folder or names the folder itself. Appending still
  // succeeds, but none of them counts as a file, and neither the cap nor Clear deletes the file
  // outside or the folder.
  for (const char* name : {"../victim.wav", "..", "/", "", "sub/../../victim.wav"}) {
    Record r = rec(name, base, "inserted");
    r.Recording = name;
    ASSERT_FALSE(store->Append(r));
  }
  EXPECT_EQ(store->Usage().files, 0);
  ASSERT_FALSE(store->SetCapBytes(1));
  ASSERT_FALSE(store->Clear());
  EXPECT_TRUE(exists(victim));
  EXPECT_TRUE(exists(recordings()));
}

TEST_F(HistoryTest, SweepDeletesOnlyUnreferencedRecordings) {
  auto store = open();
  ASSERT_TRUE(store);
  ASSERT_FALSE(store->Append(withRecording("kept", base, 10)));
  // Only "dictation-orphan.wav", "dictation-notes.txt", "dictation-" and the symlink are removed:
  // the hidden name, "other.wav" and the folder do not qualify, and the kept record names its own
  // recording.
  for (const char* name : {"dictation-orphan.wav", "dictation-notes.txt", "dictation-", "other.wav",
                           ".dictation-hidden"}) {
    ASSERT_FALSE(WriteFileAtomic(recording(name), "x"));
  }
  ASSERT_FALSE(EnsureDir(recording("dictation-folder")));
  ASSERT_EQ(::symlink("/nonexistent", recording("dictation-link").c_str()), 0);

  EXPECT_EQ(store->SweepOrphans(), 4);
  EXPECT_EQ(qv::testing::ListDir(recordings()),
            (std::vector<std::string>{".dictation-hidden", "dictation-folder", "dictation-kept.wav",
                                      "other.wav"}));
  // A second sweep finds nothing more to remove.
  EXPECT_EQ(store->SweepOrphans(), 0);

  auto elsewhere = Open(dir.Join("h2.jsonl"), dir.Join("missing"));
  ASSERT_TRUE(elsewhere);
  // A recordings folder that does not exist counts as nothing to sweep.
  EXPECT_EQ((*elsewhere)->SweepOrphans(), 0);
}

TEST_F(HistoryTest, ConcurrentCallersSeeWholeRecords) {
  auto store = open();
  ASSERT_TRUE(store);
  constexpr int writers = 4;
  constexpr int each = 25;
  std::vector<std::thread> threads;
  for (int w = 0; w < writers; ++w) {
    // 4 writers × 25 distinct ids while a fifth thread reads; the full count in memory and after
    // reopening shows no appended line was lost or mixed with another.
    threads.emplace_back([&, w] {
      for (int i = 0; i < each; ++i) {
        Record r = rec(Cat(w, "-", i), base + seconds(i), "inserted");
        EXPECT_FALSE(store->Append(r));
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 50; ++i) {
      for (const Record& r : store->Records()) EXPECT_FALSE(r.ID.empty());
      (void)store->Usage();
      (void)store->Version();
    }
  });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(store->Records().size(), static_cast<size_t>(writers * each));
  EXPECT_EQ(open()->Records().size(), static_cast<size_t>(writers * each));
}

}  // namespace
}  // namespace qv::dictation::history
