/*
 * Tests the diagnostics writer against real files in temporary folders. They check trimming to the
 * newest 32 records, the file mode and compact encoding, and the reduction of every field to its
 * vocabulary, including records already in the file. They also cover missing, empty, oversized and
 * malformed files, unknown members dropped on rewrite, concurrent writers, and the sink built from
 * a path or from its error.
 */
#include "cmd/quenlith-voice/speech/speech_diagnostics.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <thread>
#include <vector>

#include "internal/base/atomic_file.h"
#include "internal/base/timefmt.h"
#include "internal/testing/temp_dir.h"

namespace qv::cmd {
namespace {

// Builds a record whose words are all in the vocabularies, at a fixed time with milliseconds, so
// records differ only in `generation` and the words a case chooses.
SpeechDiagnostic diag(uint64_t generation, std::string source = "capture",
                      std::string reason = "read") {
  SpeechDiagnostic d;
  d.At = FromUnixNano(1741915805LL * 1'000'000'000 + 123'000'000);
  d.Generation = generation;
  d.Source = std::move(source);
  d.Reason = std::move(reason);
  d.Action = "failure";
  d.Outcome = "recovered";
  d.CloseConfirmed = true;
  return d;
}

// Turns a read error into bracketed text, so before-and-after comparisons still work when the file
// is missing or unreadable.
std::string readAll(const std::string& path) {
  Result<std::string> s = ReadFile(path, 1 << 20);
  return s ? *s : std::string("<") + s.error().Text() + ">";
}

TEST(SpeechDiagnostics, KeepsTheLast32InAPrivateFile) {
  qv::testing::TempDir dir;
  const std::string path = dir.Join("speech-diagnostics.json");
  speechDiagnosticWriter w(path);
  // 33 writes against a limit of 32 records.
  for (uint64_t g = 1; g <= 33; ++g) ASSERT_FALSE(w.Record(diag(g)));

  Result<std::vector<SpeechDiagnostic>> got = readSpeechDiagnosticRecords(path);
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->size(), 32u);
  EXPECT_EQ(got->front().Generation, 2u);  // the 33rd pushed out the first
  EXPECT_EQ(got->back().Generation, 33u);
  // The time survives a write and a read to the millisecond.
  EXPECT_EQ(got->back().At, diag(0).At);

  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Nothing but the file is left in the folder: the temporary was renamed.
  EXPECT_EQ(qv::testing::ListDir(dir.path()), std::vector<std::string>{"speech-diagnostics.json"});
  const std::string text = readAll(path);
  // `rfind` from position 0 is a starts-with test: the file begins with generation 2, and its time
  // is written with Z and three fractional digits.
  EXPECT_EQ(text.rfind("[{\"at\":\"2025-03-14T01:30:05.123Z\",\"generation\":2,", 0), 0u) << text;
  EXPECT_EQ(text.find('\n'), std::string::npos);  // compact
}

TEST(SpeechDiagnostics, ReducesEveryFieldToItsVocabulary) {
  struct Case {
    const char* name;
    SpeechDiagnostic in;
    const char *source, *reason, *action, *outcome;
  };
  // Unlisted words and an empty action; the expected results show source falling back to the empty
  // string and the other fields to "unknown".
  SpeechDiagnostic unknownWords = diag(1, "microphone", "timeout");
  unknownWords.Action = "";
  unknownWords.Outcome = "exploded";
  SpeechDiagnostic known = diag(2, "decoder_accept", "route_check");
  known.Action = "session_open";
  known.Outcome = "close_unconfirmed";
  const std::vector<Case> cases = {
      {"unknown words", unknownWords, "", "unknown", "unknown", "unknown"},
      {"known words", known, "decoder_accept", "route_check", "session_open", "close_unconfirmed"},
      {"empty reason stays empty", diag(3, "route_limit", ""), "route_limit", "", "failure",
       "recovered"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpeechDiagnostic n = normalizeSpeechDiagnostic(c.in);
    EXPECT_EQ(n.Source, c.source);
    EXPECT_EQ(n.Reason, c.reason);
    EXPECT_EQ(n.Action, c.action);
    EXPECT_EQ(n.Outcome, c.outcome);
  }

  // Old records are reduced as well when the file is rewritten, and an empty reason is left out.
  qv::testing::TempDir dir;
  const std::string path = dir.Join("d.json");
  // A hand-written record with an unlisted source and reason and a +08:00 time; after one Record
  // it comes back reduced and written with Z.
  ASSERT_FALSE(WriteFileAtomic(
      path,
      "[{\"at\":\"2025-03-14T09:30:05.5+08:00\",\"generation\":7,\"source\":\"mic\","
      "\"reason\":\"odd\",\"action\":\"failure\",\"outcome\":\"ended\",\"close_confirmed\":false}"
      "]"));
  speechDiagnosticWriter w(path);
  ASSERT_FALSE(w.Record(diag(8, "capture", "")));
  // The new record's empty reason leaves no `reason` member in the output.
  EXPECT_EQ(readAll(path),
            "[{\"at\":\"2025-03-14T01:30:05.5Z\",\"generation\":7,\"source\":\"\",\"reason\":"
            "\"unknown\",\"action\":\"failure\",\"outcome\":\"ended\",\"close_confirmed\":false},"
            "{\"at\":\"2025-03-14T01:30:05.123Z\",\"generation\":8,\"source\":\"capture\","
            "\"action\":\"failure\",\"outcome\":\"recovered\",\"close_confirmed\":true}]");
}

TEST(SpeechDiagnostics, ExistingFilesAndTheirLimits) {
  qv::testing::TempDir dir;
  // Exactly 16,384 bytes: an array padded with white space.
  std::string full = "[]";
  full.append(speechDiagnosticByteLimit - full.size(), ' ');
  struct Case {
    const char* name;
    const char* content;  // nullptr: no file
    std::string big;      // used when content is empty and big is set
    size_t records;
    const char* err;  // nullptr: success
  };
  // "unexpected" is matched as a substring of the parser's error text.
  const std::vector<Case> cases = {
      {"missing file", nullptr, "", 0, nullptr},
      {"empty file", "", "", 0, nullptr},
      {"white space", " \n\t", "", 0, nullptr},
      {"exactly the limit", "", full, 0, nullptr},
      {"one byte over", "", full + " ", 0, "existing speech diagnostics exceed byte limit"},
      {"json null", "null", "", 0, "existing speech diagnostics are not an array"},
      {"broken json", "[{", "", 0, "unexpected"},
      {"one record", "[{\"generation\":1,\"action\":\"failure\"}]", "", 1, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.Join(std::string(c.name) + ".json");
    // A null content leaves no file, for the missing-file case; otherwise `big` is written instead
    // of `content` when it is set.
    if (c.content != nullptr) {
      ASSERT_FALSE(WriteFileAtomic(path, c.big.empty() ? std::string(c.content) : c.big));
    }
    // Taken before the read, so the failing cases can show that the refused Record left the bytes
    // unchanged.
    const std::string before = readAll(path);
    Result<std::vector<SpeechDiagnostic>> got = readSpeechDiagnosticRecords(path);
    if (c.err == nullptr) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(got->size(), c.records);
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().Text().find(c.err), std::string::npos) << got.error().Text();
    // A file that cannot be read blocks further records and is left as it was.
    speechDiagnosticWriter w(path);
    // Record returns an error here because it reads the same file first and that read fails.
    EXPECT_TRUE(w.Record(diag(1)));
    EXPECT_EQ(readAll(path), before);
  }
}

TEST(SpeechDiagnostics, MembersOutsideTheRecordAreDroppedOnRewrite) {
  qv::testing::TempDir dir;
  const std::string path = dir.Join("d.json");
  // 31 records of nearly 520 bytes each: the next one cannot fit into 16 KiB.
  std::string big = "[";
  for (int i = 0; i < 31; ++i) {
    if (i > 0) big += ',';
    big += "{\"generation\":" + std::to_string(i) + ",\"action\":\"failure\",\"pad\":\"" +
           std::string(480, 'x') + "\"}";
  }
  big += "]";
  ASSERT_LE(big.size(), speechDiagnosticByteLimit);
  ASSERT_FALSE(WriteFileAtomic(path, big));
  speechDiagnosticWriter w(path);
  // The padding is no member of a record, so the rewritten file is small and the new record fits.
  EXPECT_FALSE(w.Record(diag(99)));
  // The 31 old records plus the new one make 32, so none was lost when the padding was dropped.
  Result<std::vector<SpeechDiagnostic>> got = readSpeechDiagnosticRecords(path);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 32u);
}

TEST(SpeechDiagnostics, ConcurrentRecordsAreAllKept) {
  qv::testing::TempDir dir;
  const std::string path = dir.Join("d.json");
  speechDiagnosticWriter w(path);
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&w, t] {
      for (int i = 0; i < 5; ++i) EXPECT_FALSE(w.Record(diag(static_cast<uint64_t>(t * 10 + i))));
    });
  }
  // Clearing the vector joins every jthread, so all 20 Records have finished before the file is
  // read.
  threads.clear();
  Result<std::vector<SpeechDiagnostic>> got = readSpeechDiagnosticRecords(path);
  ASSERT_TRUE(got);
  // 4 threads times 5 records each. A lost update would leave fewer than 20, and 20 is under the
  // limit of 32, so none is trimmed.
  EXPECT_EQ(got->size(), 20u);
}

TEST(SpeechDiagnostics, SinkWithoutAPathAnswersThePathError) {
  const Error pathErr = qv::New("appdata: no home folder");
  // The Error is passed where a Result of the path is expected, standing for a path that could not
  // be resolved.
  std::function<Error(SpeechDiagnostic)> sink = speechDiagnosticSink(pathErr);
  EXPECT_TRUE(Is(sink(diag(1)), pathErr));
  qv::testing::TempDir dir;
  // A resolved path makes a working sink, and the file does not need to exist yet.
  sink = speechDiagnosticSink(dir.Join("d.json"));
  EXPECT_FALSE(sink(diag(1)));
}

}  // namespace
}  // namespace qv::cmd
