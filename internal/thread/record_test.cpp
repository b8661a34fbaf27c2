/*
 * Tests Open and Store against real files at state/thread.jsonl in a fresh temporary directory.
 * The cases cover folder and file modes, reopening to get the appended messages back, and
 * unreadable or cut-off lines that stay in the file and are reported at every opening. They also
 * cover the line length bound on both reading and appending, failures that leave memory and
 * version as they were, clearing together with the set-aside file, and concurrent appends. readAll
 * and writeAll handle raw bytes so a test can compare the file exactly.
 */
#include "internal/thread/record.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "internal/base/atomic_file.h"
#include "internal/testing/temp_dir.h"
#include "internal/thread/message_codec.h"
#include "internal/thread/test_messages_test.h"

namespace qv::thread {
namespace {

using agentcore::AgentMessage;

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeAll(const std::string& path, const std::string& data) {
  // The temporary stream truncates or creates the file and closes it at the end of the statement,
  // so the bytes are on disk before Open reads them.
  std::ofstream(path, std::ios::binary) << data;
}

// One record line as Append writes it: the encoded message followed by a line feed.
std::string lineOf(const AgentMessage& m) { return *EncodeMessage(m) + "\n"; }

class RecordTest : public ::testing::Test {
 protected:
  qv::testing::TempDir dir;
  // The "state" folder does not exist yet; Open or EnsureDir has to create it.
  std::string path = dir.Join("state/thread.jsonl");
};

TEST_F(RecordTest, AppendThenReopenGivesTheSameMessages) {
  Result<std::unique_ptr<Store>> s = Open(path);
  ASSERT_TRUE(s) << s.error().Text();
  struct stat st {};
  ASSERT_EQ(::stat(dir.Join("state").c_str(), &st), 0);
  // Open creates the folder with mode 0700 even though it writes no file.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_NE(::stat(path.c_str(), &st), 0) << "no file before the first append";
  // A fresh store starts at version 0.
  EXPECT_EQ((*s)->Version(), 0u);

  std::vector<AgentMessage> sent = {textAt(llm::Role::User, "one", 1),
                                    textAt(llm::Role::Assistant, "two", 2, "summary"),
                                    textAt(llm::Role::User, "three\nlines", 3)};
  for (const AgentMessage& m : sent) ASSERT_FALSE((*s)->Append(m));
  EXPECT_EQ((*s)->Version(), 3u);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The first append creates the record file with mode 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Result<std::unique_ptr<Store>> again = Open(path);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->Messages(), sent);
  EXPECT_TRUE((*again)->Problems().empty());
  // The version counts changes made through this store only, so a reopened store starts again at
  // 0.
  EXPECT_EQ((*again)->Version(), 0u);
  EXPECT_EQ((*again)->MessagesFrom(2), std::vector<AgentMessage>{sent[2]});
  EXPECT_TRUE((*again)->MessagesFrom(9).empty());
  // The last "summary" message is at index 1, so from it on gives messages 1 and 2; a kind nobody
  // has gives all three.
  EXPECT_EQ((*again)->MessagesFromLast("summary").size(), 2u);
  EXPECT_EQ((*again)->MessagesFromLast("nothing").size(), 3u);
}

TEST_F(RecordTest, UnreadableLinesAreProblemsAtEveryOpeningAndStayInTheFile) {
  ASSERT_FALSE(EnsureDir(dir.Join("state")));
  AgentMessage a = textAt(llm::Role::User, "a", 1), b = textAt(llm::Role::Assistant, "b", 2),
               c = textAt(llm::Role::User, "c", 3);
  const std::string hologram =
      R"({"role":"user","blocks":[{"type":"hologram"}],"time":"2026-01-01T00:00:00Z"})";
  std::string cText = *EncodeMessage(c);
  // The data mixes blank lines of spaces, tabs and CR LF, which trimming skips. It also holds a
  // well-formed line with an unknown block type, a line of invalid JSON, and a last line preceded
  // by spaces and lacking its line feed. The result should be a, b and c with two problems.
  const std::string data = "  \n" + lineOf(a) + "\t\r\n" + hologram + "\r\n{not json\n" +
                           lineOf(b) + "   " + cText;  // the last line has no line feed
  writeAll(path, data);
  for (int opening = 0; opening < 2; ++opening) {
    SCOPED_TRACE(opening);
    Result<std::unique_ptr<Store>> s = Open(path);
    ASSERT_TRUE(s);
    EXPECT_EQ((*s)->Messages(), (std::vector<AgentMessage>{a, b, c}));
    std::vector<std::string> problems = (*s)->Problems();
    ASSERT_EQ(problems.size(), 2u);
    // The first problem is the decoder's error text as it stands, with no line number or file
    // prefix.
    EXPECT_EQ(problems[0], R"(block 0: unknown block type "hologram")");
    // Opening never rewrites the file, nor puts anything beside it.
    EXPECT_EQ(readAll(path), data);
    // Nothing is put beside the record, such as a ".damaged" file.
    EXPECT_EQ(qv::testing::ListDir(dir.Join("state")), std::vector<std::string>{"thread.jsonl"});
  }
}

TEST_F(RecordTest, BlankFileIsEmptyWithoutProblems) {
  ASSERT_FALSE(EnsureDir(dir.Join("state")));
  // Only white-space lines, one of them ending in CR LF, so nothing decodes and nothing is
  // reported.
  writeAll(path, "\n  \n\t\n\r\n");
  Result<std::unique_ptr<Store>> s = Open(path);
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->Len(), 0u);
  EXPECT_TRUE((*s)->Problems().empty());
}

TEST_F(RecordTest, LineLengthBound) {
  ASSERT_FALSE(EnsureDir(dir.Join("state")));
  AgentMessage a = textAt(llm::Role::User, "a", 1);
  std::string head = *EncodeMessage(a);
  // Pad inside the text so the line stays one message of exactly the wanted length.
  auto padded = [&](size_t length) {
    AgentMessage m = a;
    // 'x' needs no escaping, so each padding byte adds exactly one byte to the JSON line.
    m.Blocks[0].Text += std::string(length - head.size(), 'x');
    std::string s = *EncodeMessage(m);
    EXPECT_EQ(s.size(), length);
    return s;
  };
  const std::string fits = padded(maxRecordLine);
  const std::string over = padded(maxRecordLine + 1);
  // A line of exactly the longest allowed length sits between two normal lines, and all three
  // load.
  writeAll(path, lineOf(a) + fits + "\n" + lineOf(a));
  Result<std::unique_ptr<Store>> s = Open(path);
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->Len(), 3u);
  EXPECT_TRUE((*s)->Problems().empty());

  // One byte more stops the reading at that line: only the first a loads, a single problem is
  // recorded, and the a after it is lost.
  writeAll(path, lineOf(a) + over + "\n" + lineOf(a));
  s = Open(path);
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->Len(), 1u) << "the lines after a line too long are not loaded";
  EXPECT_EQ((*s)->Problems().size(), 1u);

  // A message that would give such a line is refused rather than hiding everything after it.
  AgentMessage huge = a;
  // The text alone is maxRecordLine bytes, so the encoded line is certainly over the bound; Append
  // refuses it before writing, and Len stays 1.
  huge.Blocks[0].Text = std::string(maxRecordLine, 'y');
  EXPECT_TRUE((*s)->Append(huge));
  EXPECT_EQ((*s)->Len(), 1u);
}

TEST_F(RecordTest, ALastLineAKillCutOffIsAProblemAndTheNextAppendStartsItsOwnLine) {
  ASSERT_FALSE(EnsureDir(dir.Join("state")));
  AgentMessage a = textAt(llm::Role::User, "a", 1), b = textAt(llm::Role::Assistant, "b", 2),
               c = textAt(llm::Role::User, "c", 3);
  const std::string bText = *EncodeMessage(b);
  struct Case {
    const char* name;
    // The bytes written after a's complete line, never followed by a line feed.
    std::string tail;  // after a's line
    std::vector<AgentMessage> messages;
    size_t problems;
  };
  const Case cases[] = {
      {"cut halfway", bText.substr(0, bText.size() / 2), {a}, 1},
      {"cut before the closing brace", bText.substr(0, bText.size() - 1), {a}, 1},
      {"cut just before its line feed", bText, {a, b}, 0},
      {"white space of a cut blank line", "  ", {a}, 0},
  };
  for (const Case& c0 : cases) {
    SCOPED_TRACE(c0.name);
    const std::string data = lineOf(a) + c0.tail;
    writeAll(path, data);
    Result<std::unique_ptr<Store>> s = Open(path);
    ASSERT_TRUE(s);
    EXPECT_EQ((*s)->Messages(), c0.messages);
    EXPECT_EQ((*s)->Problems().size(), c0.problems);
    EXPECT_EQ(readAll(path), data) << "the opening changed the record";
    // The cut bytes stay; the new message goes on a line of its own after them.
    ASSERT_FALSE((*s)->Append(c));
    // Append puts a line feed before its own line because the file did not end with one, whatever
    // the tail held.
    EXPECT_EQ(readAll(path), data + "\n" + lineOf(c));
    std::vector<AgentMessage> after = c0.messages;
    after.push_back(c);
    // Two reopenings show that nothing got rewritten: the same messages and the same problem count
    // each time.
    for (int opening = 0; opening < 2; ++opening) {
      Result<std::unique_ptr<Store>> again = Open(path);
      ASSERT_TRUE(again);
      EXPECT_EQ((*again)->Messages(), after);
      EXPECT_EQ((*again)->Problems().size(), c0.problems) << "reported at every opening";
    }
  }
  // No case left any extra file beside the record.
  EXPECT_EQ(qv::testing::ListDir(dir.Join("state")), std::vector<std::string>{"thread.jsonl"});
}

TEST_F(RecordTest, FailedAppendAndClearChangeNothing) {
  Result<std::unique_ptr<Store>> s = Open(path);
  ASSERT_TRUE(s);
  ASSERT_FALSE((*s)->Append(textAt(llm::Role::User, "a", 1)));
  // A folder where the file was: it can be neither deleted nor opened for writing (even by
  // root).
  ASSERT_EQ(::rename(path.c_str(), dir.Join("moved").c_str()), 0);
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((path + "/inside").c_str(), 0700), 0);
  // Clear fails when it tries to remove the record's path, so the earlier append still counts:
  // length 1, version 1.
  EXPECT_TRUE((*s)->Clear());
  EXPECT_EQ((*s)->Len(), 1u);
  EXPECT_EQ((*s)->Version(), 1u);
  // Append cannot open a folder for writing, so it fails and neither the length nor the version
  // moves.
  EXPECT_TRUE((*s)->Append(textAt(llm::Role::User, "b", 2)));
  EXPECT_EQ((*s)->Len(), 1u);
  EXPECT_EQ((*s)->Version(), 1u);
}

TEST_F(RecordTest, FailedAppendOnAFullDiskLeavesTheFileAsItWas) {
  // /dev/full takes the open and fails every write, as a full disk does.
  struct stat st {};
  if (::stat("/dev/full", &st) != 0) GTEST_SKIP() << "no /dev/full";
  ASSERT_FALSE(EnsureDir(dir.Join("state")));
  // The record path is a symlink to /dev/full, so the open for appending succeeds and every write
  // then fails.
  ASSERT_EQ(::symlink("/dev/full", path.c_str()), 0);
  Result<std::unique_ptr<Store>> s = Open(path);
  ASSERT_TRUE(s);
  Error err = (*s)->Append(textAt(llm::Role::User, "a", 1));
  ASSERT_TRUE(err);
  // The error must come from the append step, and the store must neither hold the message nor
  // raise the version.
  EXPECT_NE(err.Text().find("thread: append"), std::string::npos) << err.Text();
  EXPECT_EQ((*s)->Len(), 0u);
  EXPECT_EQ((*s)->Version(), 0u);
}

TEST_F(RecordTest, ClearEmptiesAndRaisesTheVersion) {
  ASSERT_FALSE(EnsureDir(dir.Join("state")));
  writeAll(path, "{broken\n");
  // Lines of the same conversation that an earlier build set aside beside the record.
  writeAll(path + ".damaged",
           "{\"role\":\"user\",\"blocks\":[{\"type\":\"text\",\"text\":\"secret\"\n");
  Result<std::unique_ptr<Store>> s = Open(path);
  ASSERT_TRUE(s);
  ASSERT_FALSE((*s)->Append(textAt(llm::Role::User, "a", 1)));
  // The append raised the version to 1 and the clear to 2; the problem from "{broken" is dropped
  // too.
  ASSERT_FALSE((*s)->Clear());
  EXPECT_EQ((*s)->Len(), 0u);
  EXPECT_TRUE((*s)->Problems().empty());
  EXPECT_EQ((*s)->Version(), 2u);
  EXPECT_TRUE(qv::testing::ListDir(dir.Join("state")).empty()) << "the conversation stayed on disk";
  // Again, with the file already gone.
  ASSERT_FALSE((*s)->Clear());
  EXPECT_EQ((*s)->Version(), 3u);
  ASSERT_FALSE((*s)->Append(textAt(llm::Role::User, "b", 2)));
  // The append after clearing starts a new file that holds only that message.
  EXPECT_EQ((*Open(path))->Len(), 1u);
}

TEST_F(RecordTest, ConcurrentAppendsKeepFileOrderInMemory) {
  Result<std::unique_ptr<Store>> s = Open(path);
  ASSERT_TRUE(s);
  std::vector<std::thread> writers;
  // Four writers append 20 messages each, 80 in all. Their order across threads is free, but
  // memory must list them in file order.
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 20; ++i) {
        EXPECT_FALSE((*s)->Append(textAt(llm::Role::User, std::to_string(w * 100 + i), i)));
      }
    });
  }
  for (std::thread& t : writers) t.join();
  EXPECT_EQ((*s)->Version(), 80u);
  // Reopening reads the file in order, so equality shows that memory and file agree.
  EXPECT_EQ((*Open(path))->Messages(), (*s)->Messages());
}

}  // namespace
}  // namespace qv::thread
