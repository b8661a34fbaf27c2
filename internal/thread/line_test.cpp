/*
 * Tests the conversation line in a fresh temporary folder per test. Each test opens the line,
 * fills the record with numbered messages, checkpoints compacted histories and compares what
 * `Messages` gives, on the open line and after a reopening. Other cases write checkpoint files by
 * hand to see which ones opening ignores, put a non-empty folder where a file must be replaced or
 * removed so that the step fails, or end a child process in the middle of an atomic write to check
 * that the leftover temporary file is gone after the next opening.
 */
#include "internal/thread/line.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "internal/base/atomic_file.h"
#include "internal/base/gofmt.h"
#include "internal/testing/temp_dir.h"
#include "internal/thread/message_codec.h"
#include "internal/thread/test_messages_test.h"

namespace qv::thread {
namespace {

using agentcore::AgentMessage;
using Messages = std::vector<AgentMessage>;

std::string lineText(const AgentMessage& m) { return agentcore::MessageText(m); }

class LineTest : public ::testing::Test {
 protected:
  // Records a failed opening as a test failure and then returns null.
  std::unique_ptr<Line> open() {
    Result<std::unique_ptr<Line>> l = OpenLine(record, context);
    EXPECT_TRUE(l) << l.error().Text();
    return l ? std::move(*l) : nullptr;
  }
  // A record of `n` plain messages.
  Messages fill(Line& l, int n, int from = 0) {
    Messages out;
    for (int i = from; i < from + n; ++i) {
      // Roles alternate with the index and the text is "m" plus the index, so checks can find a
      // row by its number; fill(l, 2, 20) appends "m20" as user and "m21" as assistant.
      out.push_back(textAt(i % 2 ? llm::Role::Assistant : llm::Role::User, Cat("m", i), i));
      EXPECT_FALSE(l.Append(out.back()));
    }
    return out;
  }
  // Puts a hand-written checkpoint file in place, so the reader can be fed files that it must
  // accept or ignore.
  void writeContext(const std::string& text) { ASSERT_FALSE(WriteFileAtomic(context, text)); }

  qv::testing::TempDir dir;
  // Both files sit in a "state" subfolder that the fixture never creates itself.
  std::string record = dir.Join("state/thread.jsonl");
  std::string context = dir.Join("state/thread-context.json");
};

TEST_F(LineTest, CheckpointThenReopenGivesTheSameHistory) {
  std::unique_ptr<Line> l = open();
  Messages old = fill(*l, 4);
  AgentMessage summary = textAt(llm::Role::User, "what was said", 10, "summary");
  Messages compacted = {summary, old[3]};
  ASSERT_FALSE(l->Checkpoint(compacted));
  EXPECT_EQ(l->Record().Len(), 5u) << "the summary is a record row of its own";
  // Rows appended after the checkpoint: the history is the compacted messages followed by these
  // two.
  Messages later = fill(*l, 2, 20);
  Messages want = compacted;
  want.insert(want.end(), later.begin(), later.end());
  EXPECT_EQ(l->Messages(), want);

  struct stat st {};
  ASSERT_EQ(::stat(context.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(context);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // rows is 5: four filled rows plus the summary row, which the checkpoint appended before it was
  // written.
  EXPECT_EQ(text.rfind("{\"version\":1,\"rows\":5,\"messages\":[", 0), 0u) << text;
  // The file is one compact object with no trailing line feed.
  EXPECT_NE(text.back(), '\n');

  std::unique_ptr<Line> again = open();
  EXPECT_EQ(again->Messages(), want);
  // No temporary file is left behind.
  EXPECT_EQ(qv::testing::ListDir(dir.Join("state")),
            (std::vector<std::string>{"thread-context.json", "thread.jsonl"}));
}

// The record is m0, m1, the summary "sum" and m6, so it has 4 rows and its last summary row is row
// 2.
TEST_F(LineTest, CheckpointFilesThatAreIgnored) {
  {
    std::unique_ptr<Line> l = open();
    fill(*l, 2);
    ASSERT_FALSE(l->Append(textAt(llm::Role::User, "sum", 5, "summary")));
    fill(*l, 1, 6);
  }
  const std::string ctx = R"([{"role":"user","blocks":[{"type":"text","text":"ctx"}]}])";
  struct Case {
    std::string name;
    std::string file;
    size_t want;  // history length; 2 = the summary fallback (summary row and the one after)
  };
  // With rows 4 the checkpoint covers the whole record and gives "ctx" alone. With rows 0 it gives
  // "ctx" followed by all 4 rows, 5 in all. A file with null messages gives an empty checkpoint,
  // so only the rows after row 2 are returned.
  const std::vector<Case> cases = {
      {"missing", "", 2},
      {"version 2", R"({"version":2,"rows":1,"messages":)" + ctx + "}", 2},
      {"rows -1", R"({"version":1,"rows":-1,"messages":)" + ctx + "}", 2},
      {"rows past the record", R"({"version":1,"rows":5,"messages":)" + ctx + "}", 2},
      {"rows as a fraction", R"({"version":1,"rows":1.5,"messages":)" + ctx + "}", 2},
      {"not JSON", "{", 2},
      {"trailing data", R"({"version":1,"rows":1,"messages":null} {})", 2},
      {"a message the record would refuse",
       R"({"version":1,"rows":1,"messages":[{"role":"user","blocks":[{"type":"x"}]}]})", 2},
      {"rows equal to the record", R"({"version":1,"rows":4,"messages":)" + ctx + "}", 1},
      {"null messages", R"({"version":1,"rows":2,"messages":null})", 2},
      {"rows 0", R"({"version":1,"rows":0,"messages":)" + ctx + "}", 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(context.c_str());
    // The "missing" case writes no file at all.
    if (!c.file.empty()) writeContext(c.file);
    std::unique_ptr<Line> l = open();
    Messages h = l->Messages();
    ASSERT_EQ(h.size(), c.want);
    if (c.name == "null messages") {
      EXPECT_EQ(h[0].Kind, "summary");  // rows 2 and 3 of the record alone
      EXPECT_EQ(lineText(h[1]), "m6");
    } else if (c.want == 2) {
      EXPECT_EQ(h[0].Kind, "summary") << "the fallback starts at the last summary row";
    } else {
      EXPECT_EQ(lineText(h[0]), "ctx");
    }
  }
}

// With no summary row the history is the whole record. After two summary rows it starts at the
// later one, s2, followed by m6.
TEST_F(LineTest, SummaryFallbackWithoutCheckpoint) {
  std::unique_ptr<Line> l = open();
  Messages all = fill(*l, 2);
  EXPECT_EQ(l->Messages(), all) << "no summary row: the whole record";
  ASSERT_FALSE(l->Append(textAt(llm::Role::User, "s1", 3, "summary")));
  fill(*l, 1, 4);
  ASSERT_FALSE(l->Append(textAt(llm::Role::User, "s2", 5, "summary")));
  Messages tail = fill(*l, 1, 6);
  Messages h = l->Messages();
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(lineText(h[0]), "s2");
  EXPECT_EQ(h[1], tail[0]);
}

// A history with no "summary" message adds no row, so the record keeps its 3 rows and the
// checkpoint, standing for all 3, is the whole history, both now and after a reopening.
TEST_F(LineTest, CheckpointWithoutSummaryAppendsNothing) {
  std::unique_ptr<Line> l = open();
  Messages all = fill(*l, 3);
  Messages history = {all[2]};
  ASSERT_FALSE(l->Checkpoint(history));
  EXPECT_EQ(l->Record().Len(), 3u);
  EXPECT_EQ(l->Messages(), history);
  EXPECT_EQ(open()->Messages(), history);
}

TEST_F(LineTest, FailedCheckpointKeepsTheOneInForce) {
  std::unique_ptr<Line> l = open();
  Messages all = fill(*l, 2);
  // This checkpoint stands for the record's 2 rows.
  ASSERT_FALSE(l->Checkpoint({all[1]}));
  // The checkpoint file's place taken by a folder with something in it: the rename fails.
  ASSERT_EQ(::unlink(context.c_str()), 0);
  // A folder with something in it cannot be renamed over or removed, so writing the checkpoint
  // fails at its last step.
  ASSERT_EQ(::mkdir(context.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((context + "/x").c_str(), 0700), 0);
  Error err = l->Checkpoint({textAt(llm::Role::User, "new sum", 9, "summary")});
  ASSERT_TRUE(err);
  EXPECT_EQ(l->Record().Len(), 3u) << "the summary row stays in the record";
  Messages h = l->Messages();
  // The new summary row was appended before the write failed, so the old checkpoint (2 rows) is
  // followed by that one row.
  ASSERT_EQ(h.size(), 2u) << "old checkpoint and the rows after it";
  EXPECT_EQ(h[0], all[1]);
  EXPECT_EQ(lineText(h[1]), "new sum");
  EXPECT_EQ(qv::testing::ListDir(dir.Join("state")),
            (std::vector<std::string>{"thread-context.json", "thread.jsonl"}))
      << "no temporary file left";
}

// EXPECT_EXIT runs the block in a child process, so the fault hook and the exit affect only the
// child; this process keeps `l` and its files as the child left them.
TEST_F(LineTest, CheckpointCutShortByACrashLeavesNoCopyAfterTheNextOpening) {
  auto l = open();
  Messages ms = fill(*l, 3);
  // The process dies between writing the checkpoint's temporary file and renaming it.
  EXPECT_EXIT(
      {
        detail::SetAtomicWriteFault([](std::string_view step) -> Error {
          // Ending the process at the "write" step leaves the temporary copy on disk without
          // renaming it.
          if (step == "write") ::_exit(7);
          return nullptr;
        });
        (void)l->Checkpoint(ms);
      },
      ::testing::ExitedWithCode(7), "");
  auto copies = [this] {
    int n = 0;
    for (const std::string& name : qv::testing::ListDir(dir.Join("state"))) {
      n += name.rfind("thread-", 0) == 0 && name.ends_with(".tmp") ? 1 : 0;
    }
    return n;
  };
  ASSERT_EQ(copies(), 1);
  auto reopened = open();
  EXPECT_EQ(copies(), 0) << "the copy of the conversation outlived the next opening";
  // The cut-short checkpoint never took effect, and the record has no summary row, so the history
  // is all three rows.
  EXPECT_EQ(reopened->Messages().size(), 3u);
}

// If the old checkpoint (4 rows: three filled plus its summary) survived the Clear, a reopening
// over five fresh rows would start from "sum" and skip the first four fresh rows.
TEST_F(LineTest, ClearDropsRecordAndCheckpoint) {
  std::unique_ptr<Line> l = open();
  fill(*l, 3);
  ASSERT_FALSE(l->Checkpoint({textAt(llm::Role::User, "sum", 5, "summary")}));
  ASSERT_FALSE(l->Clear());
  EXPECT_TRUE(l->Messages().empty());
  Messages fresh = fill(*l, 5, 30);
  EXPECT_EQ(l->Messages(), fresh);
  EXPECT_EQ(open()->Messages(), fresh) << "no old checkpoint comes back after a restart";
}

TEST_F(LineTest, FailedClearNeverAppliesTheCheckpointToAnEmptiedRecord) {
  // The checkpoint file cannot be deleted: nothing changes.
  {
    std::unique_ptr<Line> l = open();
    Messages all = fill(*l, 3);
    ASSERT_FALSE(l->Checkpoint({all[2]}));
    // A non-empty folder in the checkpoint's place makes its removal, the first step of Clear,
    // fail.
    ASSERT_EQ(::unlink(context.c_str()), 0);
    ASSERT_EQ(::mkdir(context.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((context + "/x").c_str(), 0700), 0);
    EXPECT_TRUE(l->Clear());
    EXPECT_EQ(l->Record().Len(), 3u);
    EXPECT_EQ(l->Messages(), Messages{all[2]});
    // Clean up so that the second case starts with an empty folder.
    ASSERT_TRUE(qv::testing::RemoveAll(context));
    ASSERT_TRUE(qv::testing::RemoveAll(record));
  }
  // The record cannot be deleted: the checkpoint is gone from disk, the record is whole, and the
  // history in memory still stands for it.
  {
    std::unique_ptr<Line> l = open();
    Messages all = fill(*l, 3);
    ASSERT_FALSE(l->Checkpoint({all[2]}));
    // The record file is moved aside and a non-empty folder takes its place, so emptying the
    // record fails after the checkpoint file is gone.
    ASSERT_EQ(::rename(record.c_str(), dir.Join("moved").c_str()), 0);
    ASSERT_EQ(::mkdir(record.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((record + "/x").c_str(), 0700), 0);
    EXPECT_TRUE(l->Clear());
    EXPECT_EQ(l->Record().Len(), 3u);
    EXPECT_EQ(l->Messages(), Messages{all[2]});
    struct stat st {};
    // The checkpoint file was already deleted when emptying the record failed.
    EXPECT_NE(::stat(context.c_str(), &st), 0);
  }
}

}  // namespace
}  // namespace qv::thread
