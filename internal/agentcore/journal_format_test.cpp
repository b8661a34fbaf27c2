/*
 * Checks the run journal format against golden lines that cover every record kind. Each golden
 * line must decode and re-encode byte for byte. `readRunBytes` and `readRun` must stop at the
 * first damage and put `LastGood` just past the last good line's feed. The tests also cover the
 * line and file limits on both sides of each bound, `canResume`'s rules, run ids, start validation
 * and canonical tool arguments. Tests that encode times call `journaltest::UseUTC` first so that
 * times come out with "Z". The shared golden lines and the helpers `join`, `lineOfSize` and `rec`
 * build the inputs.
 */
#include "internal/agentcore/journal_format.h"

#include <gtest/gtest.h>

#include <fstream>

#include "internal/agentcore/journal_test.h"
#include "internal/base/strings.h"
#include "internal/testing/temp_dir.h"

namespace qv::agentcore {
namespace {

using journaltest::At;
using journaltest::Kinds;

// Fixed 64-character texts used as the policy key of starts and the request key of model calls,
// both in the golden lines and in `rec`.
const std::string policy(64, 'a');
const std::string key(64, 'b');

// Every kind of record, as a writer in UTC writes them.
const std::vector<std::string> golden = {
    R"({"version":1,"seq":1,"kind":"start","start":{"id":"m7q2x1ab-0a1b2c3d","lane":"talk","started_at":"2025-03-14T01:30:05.123456789Z","input":"lamp \u003con\u003e \u0026 \"off\"\u2028\u2029","base_history":null,"prompts":[{"role":"user","blocks":[{"type":"text","text":"lamp"}],"kind":"sense_attention","time":"2025-03-14T01:30:05Z"}],"policy_key":")" +
        policy + R"("}})",
    R"({"version":1,"seq":2,"kind":"llm","llm":{"index":1,"request_key":")" + key +
        R"(","events":[{"type":"block_start","block":{"type":"text","text":""}},{"type":"text_delta","text":"Hi"},{"type":"usage","usage":{"input_tokens":10,"output_tokens":5}},{"type":"done","done":{"FinishReason":"end","FinishReasonRaw":"stop","Provider":"openai","Model":"gpt"}}]}})",
    R"({"version":1,"seq":3,"kind":"tool_begin","tool_begin":{"index":1,"id":"call_1","name":"lamp","args":{"a":[1,2.0],"b":1e2}}})",
    R"({"version":1,"seq":4,"kind":"tool","tool":{"call":{"index":1,"id":"call_1","name":"lamp","args":{"a":[1,2.0],"b":1e2}},"blocks":[{"type":"text","text":"done"}],"is_error":true,"terminate":true,"error":"lamp: busy","state":{"unknown":true,"limit":true,"calls":1}}})",
    R"({"version":1,"seq":5,"kind":"message","message":{"role":"assistant","blocks":[{"type":"tool_use","id":"call_1","name":"lamp","arguments":"{\"a\":1}"}],"stop":"tool_use","usage":{"input_tokens":3},"provider":"openai","model":"gpt","time":"2025-03-14T01:30:06.5Z"}})",
    R"({"version":1,"seq":6,"kind":"llm","llm":{"index":2,"request_key":")" + key +
        R"(","response":{"blocks":null,"usage":{},"finish_reason":"end"}}})",
    R"({"version":1,"seq":7,"kind":"task","output_file":"/data/tasks/t1.log"})",
    R"({"version":1,"seq":8,"kind":"unsafe","reason":"steering input"})",
    R"({"version":1,"seq":9,"kind":"cancel","reason":"run canceled"})",
    R"({"version":1,"seq":10,"kind":"end","end":{"status":"canceled","ended_at":"2025-03-14T01:31:00Z","error":"context canceled"}})",
};

// Ends every line with a feed, as a writer does. For undamaged input the result's size is exactly
// what `readRunBytes` reports as `LastGood`.
std::string join(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

TEST(JournalFormat, GoldenLinesRoundTripByteForByte) {
  // The header writes times with the local zone's offset, so UTC is needed for "Z" times to come
  // back unchanged.
  journaltest::UseUTC();
  for (const std::string& line : golden) {
    SCOPED_TRACE(line.substr(0, 60));
    Result<journalRecord> r = decodeRecord(line);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    Result<std::string> again = encodeRecord(*r);
    ASSERT_TRUE(again.has_value()) << again.error().Text();
    EXPECT_EQ(*again, line);
  }
  // The members a reader takes out of them.
  journalRecord start = *decodeRecord(golden[0]);
  // After decoding, the escapes are undone and the text holds the raw characters.
  EXPECT_EQ(start.Start->Input, "lamp <on> & \"off\"\u2028\u2029");
  EXPECT_EQ(start.Start->StartedAt, At("2025-03-14T01:30:05.123456789Z"));
  EXPECT_TRUE(start.Start->BaseHistory.empty());
  journalRecord tool = *decodeRecord(golden[3]);
  EXPECT_EQ(tool.Tool->Call.Args, R"({"a":[1,2.0],"b":1e2})") << "arguments stay as written";
  EXPECT_EQ(tool.Tool->State, (toolState{true, true, 1}));

  // All ten golden lines together form one well-formed run, from start to end, with no damage. The
  // last line ends in a feed, so `LastGood` equals the whole size.
  runRead read = readRunBytes(join(golden), false);
  EXPECT_FALSE(read.Damage) << read.Damage.Text();
  EXPECT_EQ(read.Records.size(), golden.size());
  EXPECT_EQ(read.LastGood, static_cast<int64_t>(join(golden).size()));
}

TEST(JournalFormat, UnknownMembersAreIgnoredAndTextsAreRepaired) {
  journaltest::UseUTC();
  // A newer writer's member and invalid UTF-8 (which the encoder writes as U+FFFD).
  std::string line = R"({"version":1,"seq":8,"kind":"unsafe","reason":"a\u0026b","extra":[1]})";
  Result<journalRecord> r = decodeRecord(line);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Reason, "a&b");
  journalRecord bad;
  bad.Version = 1;
  bad.Seq = 1;
  bad.Kind = "unsafe";
  // A lone 0xff byte is not valid UTF-8; the encoder writes it as the escaped replacement
  // character rather than failing.
  bad.Reason = "x\xff";
  EXPECT_EQ(*encodeRecord(bad), R"({"version":1,"seq":1,"kind":"unsafe","reason":"x\ufffd"})");
}

TEST(JournalFormat, DamageStopsTheReadingAtTheFirstProblem) {
  journaltest::UseUTC();
  auto with = [](size_t i, std::string_view from, std::string_view to) {
    std::vector<std::string> lines(golden.begin(), golden.begin() + static_cast<long>(i) + 1);
    lines[i] = ReplaceAll(lines[i], from, to);
    return join(lines);
  };
  std::string startLine = golden[0] + "\n";
  struct Case {
    const char* name;
    std::string data;
    size_t kept;
    std::string damage;  // a prefix of the damage text; empty: none
  };
  // `kept` is the number of records read before the damage. For example, "cut last line" holds two
  // whole lines plus the first 30 bytes of a third with no feed, so it keeps 2 and reports a
  // truncated line. "tool args in another order" shows that the completion's arguments must match
  // the begin's text exactly.
  const Case cases[] = {
      {"empty file", "", 0, ""},
      {"cut last line", join({golden[0], golden[1]}) + golden[2].substr(0, 30), 2,
       "runjournal: truncated or oversized line"},
      {"sequence gap",
       join({golden[0], golden[1]}) + ReplaceAll(golden[2], "\"seq\":3", "\"seq\":4") + "\n", 2,
       "runjournal: invalid version, sequence or end boundary"},
      {"wrong version", with(1, "\"version\":1", "\"version\":2"), 1,
       "runjournal: invalid version, sequence or end boundary"},
      {"second start",
       join({golden[0], golden[1]}) + ReplaceAll(golden[0], "\"seq\":1", "\"seq\":3") + "\n", 2,
       "runjournal: invalid start boundary"},
      {"record after the end",
       join(golden) + R"({"version":1,"seq":11,"kind":"unsafe","reason":"x"})"
                      "\n",
       golden.size(), "runjournal: invalid version, sequence or end boundary"},
      {"no start",
       R"({"version":1,"seq":1,"kind":"unsafe","reason":"x"})"
       "\n",
       0, "runjournal: missing start"},
      {"start without prompts",
       join({ReplaceAll(golden[0], golden[0].substr(golden[0].find("[{\"role")),
                        "null,\"policy_key\":\"\"}}")}),
       0, "runjournal: invalid start"},
      {"malformed line", startLine + "{\"version\":1,\n", 1, "runjournal: malformed line: "},
      {"unknown block type", with(4, "\"type\":\"tool_use\"", "\"type\":\"sticker\""), 4,
       "runjournal: malformed line: "},
      {"unknown status", with(9, "\"canceled\",\"ended", "\"stopped\",\"ended"), 9,
       "runjournal: invalid record payload"},
      {"zero end time", with(9, "2025-03-14T01:31:00Z", "0001-01-01T00:00:00Z"), 9,
       "runjournal: invalid record payload"},
      {"unknown kind",
       startLine + R"({"version":1,"seq":2,"kind":"note","reason":"x"})"
                   "\n",
       1, "runjournal: invalid record payload"},
      {"model index gap", join({golden[0], ReplaceAll(golden[1], "\"index\":1", "\"index\":2")}), 1,
       "runjournal: invalid model index or result"},
      {"model call without result",
       startLine +
           R"({"version":1,"seq":2,"kind":"llm","llm":{"index":1,"request_key":"k","events":[]}})"
           "\n",
       1, "runjournal: invalid model index or result"},
      {"tool index gap",
       join({golden[0], golden[1], ReplaceAll(golden[2], "\"index\":1", "\"index\":2")}), 2,
       "runjournal: invalid tool index"},
      {"tool args in another order",
       join({golden[0], golden[1], golden[2],
             ReplaceAll(golden[3], R"({"a":[1,2.0],"b":1e2})", R"({"b":1e2,"a":[1,2.0]})")}),
       3, "runjournal: tool completion without matching begin"},
      {"tool without begin",
       join({golden[0], golden[1], ReplaceAll(golden[3], "\"seq\":4", "\"seq\":3")}), 2,
       "runjournal: tool completion without matching begin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runRead r = readRunBytes(c.data, false);
    EXPECT_EQ(r.Records.size(), c.kept);
    if (c.damage.empty()) {
      EXPECT_FALSE(r.Damage) << r.Damage.Text();
    } else {
      ASSERT_TRUE(r.Damage);
      EXPECT_TRUE(r.Damage.Text().starts_with(c.damage)) << r.Damage.Text();
    }
    size_t good = 0;
    // Advances past one feed for each kept record, so `good` is the offset just after the kept-th
    // line. With kept 2 it lands after the second feed; with kept 0 it stays 0.
    for (size_t i = 0; i < c.kept; ++i) good = c.data.find('\n', good) + 1;
    EXPECT_EQ(r.LastGood, static_cast<int64_t>(good));
  }
}

// A message record whose line, with its feed, is exactly `size` bytes.
std::string lineOfSize(int64_t size, int64_t seq) {
  journalRecord r;
  r.Version = 1;
  r.Seq = seq;
  r.Kind = std::string(RecordMessage);
  r.Message = TextMessage(llm::Role::User, "");
  // `bare` is the size of the line with an empty text, plus its feed. The text is then padded with
  // `size - bare` 'x' bytes, each encoded as one byte, so the line comes out at exactly `size`;
  // `size` must be at least `bare`.
  int64_t bare = static_cast<int64_t>(encodeRecord(r)->size()) + 1;
  r.Message = TextMessage(llm::Role::User, std::string(static_cast<size_t>(size - bare), 'x'));
  std::string line = *encodeRecord(r) + "\n";
  EXPECT_EQ(static_cast<int64_t>(line.size()), size);
  return line;
}

TEST(JournalFormat, LineAndFileLimitsOnBothSides) {
  journaltest::UseUTC();
  std::unique_ptr<testing::TempDir> tmp = journaltest::MemoryTempDir();
  testing::TempDir& dir = *tmp;
  std::string start = golden[0] + "\n";
  auto write = [&](const std::string& data) {
    std::string path = dir.Join("r.jsonl");
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
    Result<runRead> r = readRun(path);
    EXPECT_TRUE(r.has_value());
    return r ? std::move(*r) : runRead{};
  };

  // A line exactly at the limit, counting its feed, is accepted. One byte more is damage, and only
  // the start before it is kept.
  runRead at = write(start + lineOfSize(journalLineLimit, 2));
  EXPECT_FALSE(at.Damage) << at.Damage.Text();
  EXPECT_EQ(at.Records.size(), 2u);
  runRead over = write(start + lineOfSize(journalLineLimit + 1, 2));
  ASSERT_TRUE(over.Damage);
  EXPECT_EQ(over.Damage.Text(), "runjournal: truncated or oversized line");
  EXPECT_EQ(over.Records.size(), 1u);

  // A file one byte over the limit yields at most its start.
  std::string big = start;
  // Builds a file of exactly limit + 1 bytes from message lines of at most 4 MiB each, far below
  // the line limit. `left` counts the bytes still needed to reach one byte past the file limit.
  for (int64_t seq = 2; static_cast<int64_t>(big.size()) < journalFileLimit; ++seq) {
    int64_t left = journalFileLimit + 1 - static_cast<int64_t>(big.size());
    int64_t size = std::min<int64_t>(left, 4 << 20);
    // When a 4 MiB line would leave under 300 bytes for a final line, half of what is left is
    // taken instead. This keeps the last line from being too short to hold a message record.
    if (left - size < 300 && left != size) size = left / 2;
    big += lineOfSize(size, seq);
  }
  ASSERT_EQ(static_cast<int64_t>(big.size()), journalFileLimit + 1);
  // A file over the limit is judged by its size: only the start is reported, and the damage names
  // the size limit rather than any line.
  runRead huge = write(big);
  ASSERT_TRUE(huge.Damage);
  EXPECT_EQ(huge.Damage.Text(), "runjournal: run size limit exceeded");
  EXPECT_EQ(Kinds(huge), std::vector<std::string>{"start"});

  // Cut to exactly the limit with a feed as the last byte, the file is no longer oversized. Every
  // line is read, but the last one is broken JSON, so the damage is a malformed line.
  big.resize(static_cast<size_t>(journalFileLimit));
  big.back() = '\n';
  runRead full = write(big);
  ASSERT_TRUE(full.Damage);
  EXPECT_TRUE(full.Damage.Text().starts_with("runjournal: malformed line: "))
      << "a file at the limit is read whole; only its cut last line stops the reading: "
      << full.Damage.Text();
  EXPECT_GT(full.Records.size(), 2u);
}

TEST(JournalFormat, NotARegularFile) {
  testing::TempDir dir;
  // A directory is refused as not a regular file. A missing path is also a hard error rather than
  // damage.
  Result<runRead> r = readRun(dir.path());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "runjournal: not a regular file");
  EXPECT_FALSE(readRun(dir.Join("missing.jsonl")).has_value());
}

// Builds the smallest record of a kind that the resume cases need: llm records carry a response,
// the end record a status and time, unsafe and cancel records a reason. No version or seq is set,
// because these records go to `canResume` directly and never through the reader.
journalRecord rec(std::string_view kind) {
  journalRecord r;
  r.Kind = std::string(kind);
  if (kind == RecordLLM) r.LLM = llmRecord{1, key, {}, "{}"};
  if (kind == RecordEnd) r.End = runEnd{"completed", At("2025-03-14T01:31:00Z"), "", ""};
  if (kind == RecordUnsafe || kind == RecordCancel) r.Reason = "x";
  return r;
}

TEST(JournalFormat, CanResume) {
  qv::Time now = At("2025-03-21T01:30:05Z");
  // Puts together a `runRead` by hand: a start with the given time and policy key, then one `rec`
  // for each kind named.
  auto run = [&](qv::Time startedAt, std::string policyKey, std::vector<std::string> kinds) {
    runRead r;
    journalRecord s;
    s.Kind = "start";
    s.Start = journaltest::Start("r1", startedAt);
    s.Start->PolicyKey = std::move(policyKey);
    r.Records.push_back(s);
    for (const std::string& k : kinds) r.Records.push_back(rec(k));
    return r;
  };
  qv::Time fresh = now - std::chrono::hours(1);
  runRead damaged = run(fresh, policy, {"llm"});
  damaged.Damage = New("runjournal: truncated or oversized line");
  struct Case {
    const char* name;
    runRead read;
    std::string want;  // empty: resumable
  };
  // The age cases sit on both sides of `journalKeep`: one second past it is refused, 6 days 23
  // hours is accepted. Runs that were ended, canceled or marked unsafe are refused even with a
  // completed model call.
  const Case cases[] = {
      {"model call done", run(fresh, policy, {"message", "llm", "tool_begin", "tool"}), ""},
      {"damaged", damaged, "runjournal: truncated or oversized line"},
      {"no records", runRead{}, "runjournal: no start"},
      {"no policy", run(fresh, "", {"llm"}), "runjournal: missing policy or expired run"},
      {"7 days and a second old", run(now - journalKeep - std::chrono::seconds(1), policy, {"llm"}),
       "runjournal: missing policy or expired run"},
      {"6 days 23 hours old", run(now - std::chrono::hours(6 * 24 + 23), policy, {"llm"}), ""},
      {"ended", run(fresh, policy, {"llm", "end"}), "runjournal: run not resumable"},
      {"cancelled", run(fresh, policy, {"llm", "cancel"}), "runjournal: run not resumable"},
      {"unsafe", run(fresh, policy, {"llm", "unsafe"}), "runjournal: run not resumable"},
      {"only a message", run(fresh, policy, {"message"}),
       "runjournal: no completed model call or unfinished tool"},
      {"tool without outcome", run(fresh, policy, {"llm", "tool_begin"}),
       "runjournal: no completed model call or unfinished tool"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = canResume(c.read, now);
    EXPECT_EQ(err ? err.Text() : "", c.want);
  }
}

TEST(JournalFormat, StartCheckAndRunIDs) {
  qv::Time t = At("2025-03-14T01:30:05Z");
  Result<std::string> id = newRunID(t);
  ASSERT_TRUE(id.has_value());
  EXPECT_TRUE(id->starts_with("m883p16w-")) << *id;  // 1741915805000 in base 36
  EXPECT_EQ(id->size(), std::string("m883p16w-").size() + 8);
  // Two ids made at the same instant still differ, because the random suffix differs.
  EXPECT_NE(*id, *newRunID(t));
  EXPECT_TRUE(validRunID(*id));
  for (std::string_view bad :
       std::vector<std::string_view>{"", ".", "..", "a/b", "a\\b", std::string_view("a\0b", 3)}) {
    EXPECT_FALSE(validRunID(bad)) << bad;
  }

  runStart task = journaltest::Start("r1", t, LaneTask);
  // `task` is a valid start, so each case below changes a single field of it, and that field alone
  // must make `validateStart` refuse.
  EXPECT_FALSE(validateStart(task)) << "a task's null base history passes";
  struct Case {
    const char* name;
    std::function<void(runStart&)> change;
  };
  const Case cases[] = {
      {"no prompts", [](runStart& s) { s.Prompts.clear(); }},
      {"blank input", [](runStart& s) { s.Input = " \n"; }},
      {"unknown lane", [](runStart& s) { s.Lane = "chat"; }},
      {"zero time", [](runStart& s) { s.StartedAt = qv::Time{}; }},
      {"bad id", [](runStart& s) { s.ID = "../x"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runStart s = task;
    c.change(s);
    Error err = validateStart(s);
    EXPECT_EQ(err ? err.Text() : "", "runjournal: invalid start");
  }
}

TEST(JournalFormat, CanonicalArgs) {
  struct Case {
    std::string in;
    std::string want;  // empty: refused
    std::string err;
  };
  // An empty `want` means refused, and an `err` of "?" means any error text is accepted. Members
  // are sorted and whitespace is dropped. 1.0, 1e2 and -0 keep their spelling, a repeated name
  // keeps its last value, "<" and ">" are escaped while é is written raw, and a trailing second
  // value or junk is refused.
  const Case cases[] = {
      {R"({"b": 1, "a": [1, 2]})", R"({"a":[1,2],"b":1})", ""},
      {R"( {"a":1.0,"b":1e2,"c":-0} )", R"({"a":1.0,"b":1e2,"c":-0})", ""},
      {R"({"a":1,"a":2})", R"({"a":2})", ""},
      {R"({"t":"<\u00e9>\n"})", R"({"t":"\u003cé\u003e\n"})", ""},
      {R"("x")", R"("x")", ""},
      {R"({"a":1} {"b":2})", "", "runjournal: trailing tool arguments"},
      {R"({"a":1} x)", "", "runjournal: trailing tool arguments"},
      {"", "", "?"},
      {"{", "", "?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Result<std::string> got = canonicalArgs(c.in);
    if (c.want.empty()) {
      ASSERT_FALSE(got.has_value());
      if (c.err != "?") {
        EXPECT_EQ(got.error().Text(), c.err);
      }
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    }
  }
}

}  // namespace
}  // namespace qv::agentcore
