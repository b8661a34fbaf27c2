#pragma once
// Test helpers of the run journal: times in UTC so that written lines are the same on every
// machine, a valid run start, and the files of a run folder as lines.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "internal/agentcore/journal_format.h"
#include "internal/agentcore/journal_writer.h"
#include "internal/base/atomic_file.h"
#include "internal/base/strings.h"
#include "internal/base/timefmt.h"
#include "internal/testing/temp_dir.h"

namespace qv::agentcore::journaltest {

// Message and record times are written with the local zone's offset; the tests fix it.
inline void UseUTC() {
  setenv("TZ", "UTC", 1);
  tzset();
}

inline qv::Time At(std::string_view rfc3339) {
  Result<qv::Time> t = ParseRFC3339(rfc3339);
  EXPECT_TRUE(t.has_value()) << rfc3339;
  return t ? *t : qv::Time{};
}

inline runStart Start(std::string id, qv::Time at, std::string_view lane = LaneTalk) {
  runStart s;
  s.ID = std::move(id);
  s.Lane = std::string(lane);
  s.StartedAt = at;
  s.Input = "turn on the lamp";
  AgentMessage prompt = TextMessage(llm::Role::User, "turn on the lamp");
  prompt.Time = at;
  s.Prompts = {prompt};
  s.PolicyKey = std::string(64, 'a');
  return s;
}

// The file's lines without their feeds.
inline std::vector<std::string> Lines(const std::string& path) {
  Result<std::string> data = ReadFile(path, 64 << 20);
  EXPECT_TRUE(data.has_value()) << path;
  std::vector<std::string> out;
  if (!data) return out;
  for (std::string_view l : Split(*data, "\n")) {
    if (!l.empty()) out.emplace_back(l);
  }
  return out;
}

// A temporary folder in memory where the machine has one: for tests that write files of tens of
// megabytes to check size limits, whose syncs would otherwise dominate the run.
inline std::unique_ptr<testing::TempDir> MemoryTempDir() {
  const char* old = std::getenv("TMPDIR");
  std::string saved = old != nullptr ? old : "";
  bool shm = ::access("/dev/shm", W_OK) == 0;
  if (shm) setenv("TMPDIR", "/dev/shm", 1);
  auto dir = std::make_unique<testing::TempDir>();
  if (shm) {
    if (old != nullptr) {
      setenv("TMPDIR", saved.c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
  }
  return dir;
}

inline std::vector<std::string> Kinds(const runRead& r) {
  std::vector<std::string> out;
  for (const journalRecord& rec : r.Records) out.push_back(rec.Kind);
  return out;
}

}  // namespace qv::agentcore::journaltest
