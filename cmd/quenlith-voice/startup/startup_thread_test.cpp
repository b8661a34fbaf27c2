/*
 * Exercises thread start-up end to end: a bad path is refused, and a record with a torn last line
 * is reopened, reported and seeded. The report repeats on every open without touching the file,
 * and the dialogue source windows the readable entries and raises its version on append.
 */
#include "cmd/quenlith-voice/startup/startup_thread.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "internal/appdata/errors.h"
#include "internal/base/atomic_file.h"
#include "internal/testing/temp_dir.h"

namespace qv::cmd {
namespace {

// Builds a text message stamped sec seconds after a fixed base instant, so the entries have
// distinct, ordered times.
agentcore::AgentMessage said(llm::Role role, std::string text, int sec) {
  agentcore::AgentMessage m = agentcore::TextMessage(role, std::move(text));
  m.Time = FromUnixNano((1767225600LL + sec) * 1000000000LL);
  return m;
}

TEST(StartupThread, OpenReportSeedAndWindow) {
  qv::testing::TempDir dir;
  const std::string record = dir.Join("state/thread.jsonl");
  // Only the record path carries an error; the context path is fine, so the failure comes from the
  // record's error.
  EXPECT_FALSE(openThreadLine(Result<std::string>(appdata::ErrNoHome), dir.Join("c")));

  Result<std::unique_ptr<thread::Line>> opened =
      openThreadLine(record, dir.Join("state/thread-context.json"));
  ASSERT_TRUE(opened) << opened.error().Text();
  ASSERT_FALSE((*opened)->Append(said(llm::Role::User, "hello", 1)));
  ASSERT_FALSE((*opened)->Append(said(llm::Role::Assistant, "hi there", 2)));
  // The last line as a kill in the middle of an append leaves it: cut, without its line feed.
  const std::string torn = R"({"role":"user","blocks":[{"type":"text","te)";
  // Appending the partial JSON after two good lines makes the reopened record hold two readable
  // messages and one problem.
  std::ofstream(record, std::ios::app) << torn;
  const std::string data = ReadFile(record, 1 << 10).value_or("");

  std::shared_ptr<thread::Line> line =
      std::move(*openThreadLine(record, dir.Join("state/thread-context.json")));
  std::ostringstream log;
  std::vector<core::TranscriptEntry> seed = threadTranscript(*line, log);
  EXPECT_EQ(log.str(), "thread: 1 unreadable line(s) dropped\n");
  // The two dialogue messages plus the one system line about the dropped line.
  ASSERT_EQ(seed.size(), 3u);
  EXPECT_EQ(seed[0], (core::TranscriptEntry{"user", "hello"}));
  EXPECT_EQ(seed[2].Who, "system");
  {
    // The next start reports it again: the line stays in the record, as it was, until the record
    // is cleared.
    Result<std::unique_ptr<thread::Line>> again =
        openThreadLine(record, dir.Join("state/thread-context.json"));
    ASSERT_TRUE(again);
    std::ostringstream next;
    EXPECT_EQ(threadTranscript(**again, next).size(), 3u);
    EXPECT_EQ(next.str(), "thread: 1 unreadable line(s) dropped\n");
    EXPECT_EQ(ReadFile(record, 1 << 10).value_or(""), data);
    EXPECT_EQ(qv::testing::ListDir(dir.Join("state")), std::vector<std::string>{"thread.jsonl"});
  }

  dialogueLine source(line);
  EXPECT_EQ(source.Len(), 2);
  const uint64_t v = source.Version();
  // Asking for 1 to 9 over two messages yields only the second message; Prev is the time of the
  // message before the window, second 1.
  desktop::DialogueWindow w = source.Window(1, 9);
  EXPECT_EQ(w.From, 1);
  EXPECT_EQ(w.To, 9) << "the requested bounds are kept";
  ASSERT_EQ(w.Entries.size(), 1u);
  EXPECT_EQ(w.Entries[0].Text, "hi there");
  EXPECT_EQ(w.Prev, FromUnixNano((1767225600LL + 1) * 1000000000LL));
  ASSERT_FALSE(line->Append(said(llm::Role::User, "more", 3)));
  EXPECT_GT(source.Version(), v);
}

}  // namespace
}  // namespace qv::cmd
