#pragma once
// The run journal's file format. Every journalled agent run (a conversation turn that brings
// new words of the user, lane "talk", or a background task, lane "task") has one JSON-lines file
// in the run folder, named by its run id and ".jsonl": how it started, each completed model
// call, each tool call just before and just after it ran, each message, marks for what a replay
// could not repeat, and how it ended. After a restart an interrupted run is resumed from it.
//
// This header holds the records, their exact line form (compact JSON with members in a fixed
// order, texts escaped as Go's encoder escapes them, times in RFC 3339 with nanoseconds), the
// limits (8 MiB a line with its line feed, 32 MiB a file), the reader that judges a file (the
// records it could read, the offset after the last good one and the first damage), and the
// rule that decides whether an interrupted run may be resumed.
//
// Pure functions and plain values; any thread. `readRun` takes no lock: a file being written
// while it is read may show a cut last line, which is damage like any other.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agentcore/agent_message.h"
#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/result.h"

namespace qv::agentcore {

// Lanes.
inline constexpr std::string_view LaneTalk = "talk";
inline constexpr std::string_view LaneTask = "task";

// Run end statuses.
inline constexpr std::string_view StatusCompleted = "completed";
inline constexpr std::string_view StatusFailed = "failed";
inline constexpr std::string_view StatusCanceled = "canceled";
inline constexpr std::string_view StatusUnknown = "unknown";
inline constexpr std::string_view StatusUnrecorded = "unrecorded";

// Record kinds.
inline constexpr std::string_view RecordStart = "start";
inline constexpr std::string_view RecordLLM = "llm";
inline constexpr std::string_view RecordToolBegin = "tool_begin";
inline constexpr std::string_view RecordTool = "tool";
inline constexpr std::string_view RecordMessage = "message";
inline constexpr std::string_view RecordTask = "task";
inline constexpr std::string_view RecordUnsafe = "unsafe";
inline constexpr std::string_view RecordCancel = "cancel";
inline constexpr std::string_view RecordEnd = "end";

// Reasons of "unsafe" and "cancel" records.
inline constexpr std::string_view UnsafeSteering = "steering input";
inline constexpr std::string_view UnsafeFollowUp = "steering or task follow-up input";
inline constexpr std::string_view UnsafeConversationCompaction = "conversation compaction";
inline constexpr std::string_view UnsafeWorkerCompaction = "worker compaction";
inline constexpr std::string_view UnsafeToolOutcome = "unconfirmed tool outcome";
inline constexpr std::string_view UnsafeTaskSteering = "task steering";
inline constexpr std::string_view CancelRun = "run canceled";
inline constexpr std::string_view CancelTask = "task canceled";

// File endings.
inline constexpr std::string_view journalExt = ".jsonl";
inline constexpr std::string_view unrecordedExt = ".unrecorded";

// A line with its line feed, and a whole file, in bytes.
inline constexpr int64_t journalLineLimit = 8388608;
inline constexpr int64_t journalFileLimit = 33554432;
// How long an interrupted run may be resumed, and an ended one is kept.
inline constexpr Duration journalKeep = std::chrono::seconds(604800);
// How often the runs' ends ask for a sweep of the run folder at the most.
inline constexpr Duration journalSweepEvery = std::chrono::hours(1);

// The zero time as the files spell it.
inline constexpr std::string_view zeroTimeText = "0001-01-01T00:00:00Z";

struct runStart {
  std::string ID;
  std::string Lane;
  qv::Time StartedAt{};
  std::string Input;
  bool Silent = false;
  std::vector<AgentMessage> BaseHistory;  // written as null when empty
  std::vector<AgentMessage> Prompts;
  std::string PolicyKey;

  bool operator==(const runStart&) const = default;
};

struct runEnd {
  std::string Status;
  qv::Time EndedAt{};
  std::string Result;
  std::string Error;

  bool operator==(const runEnd&) const = default;
};

struct toolIdentity {
  int64_t Index = 0;
  std::string ID;
  std::string Name;
  std::string Args;  // the canonical JSON of the arguments

  bool operator==(const toolIdentity&) const = default;
};

struct toolState {
  bool Unknown = false;
  bool Limit = false;
  int64_t Calls = 0;

  bool operator==(const toolState&) const = default;
};

struct toolRecord {
  toolIdentity Call;
  std::string Blocks = "null";  // the result's content blocks as a JSON array, or null
  bool IsError = false;
  bool Terminate = false;
  std::string Error;
  toolState State;

  bool operator==(const toolRecord&) const = default;
};

// The body of an "llm" record: the recorded model call. Events and the response are kept as
// their JSON texts; the model-call recorder gives them meaning.
struct llmRecord {
  int64_t Index = 0;
  std::string RequestKey;
  std::vector<std::string> Events;  // event records, the done event last
  std::string Response;             // a response record; empty when absent

  bool operator==(const llmRecord&) const = default;
};

struct journalRecord {
  int64_t Version = 0;
  int64_t Seq = 0;
  std::string Kind;
  std::optional<runStart> Start;
  std::optional<llmRecord> LLM;
  std::optional<toolIdentity> ToolBegin;
  std::optional<toolRecord> Tool;
  std::optional<AgentMessage> Message;
  std::string OutputFile;
  std::string Reason;
  std::optional<runEnd> End;

  bool operator==(const journalRecord&) const = default;
};

// One line's JSON, without its line feed.
Result<std::string> encodeRecord(const journalRecord& r);
// One line (without its line feed); members not known are ignored.
Result<journalRecord> decodeRecord(std::string_view line);
// The run end of one line (without its line feed) when the line is a valid "end" record, whatever
// its place in the file; nothing otherwise.
std::optional<runEnd> endOfLine(std::string_view line);

// Times as the files write them: RFC 3339 with nanoseconds and the local zone's offset; the
// zero time as zeroTimeText.
std::string formatJournalTime(qv::Time t);
Result<qv::Time> parseJournalTime(std::string_view text);

// A new run id: the time in Unix milliseconds in base 36, "-", eight hex digits of secure
// randomness. Fails when the random source does.
Result<std::string> newRunID(qv::Time now);
bool validRunID(std::string_view id);
// "runjournal: invalid start" unless the id is valid, the lane known, the start time set, the
// input not blank and there is a prompt.
Error validateStart(const runStart& s);

// What reading a run file yielded.
struct runRead {
  std::vector<journalRecord> Records;  // the good records, in file order
  int64_t LastGood = 0;                // bytes up to and including the last good line's feed
  Error Damage;                        // the first problem that stopped the reading
};

// Reads and judges the file at `path` (a symbolic link is not followed). The error is a hard
// failure: the file could not be examined, opened or read, or is not a regular file.
Result<runRead> readRun(const std::string& path);
// Reads the bytes of a run file that `readRun` has in memory already.
runRead readRunBytes(std::string_view data, bool oversized);

// Null when the interrupted run may be resumed; otherwise why not.
Error canResume(const runRead& r, qv::Time now);

// The canonical JSON of tool arguments: exactly one value, object members sorted by name
// (a repeated name keeps its last value), numbers exactly as written, compact.
Result<std::string> canonicalArgs(std::string_view raw);

// The canonical text of a request's JSON form for its request key: without the top-level
// "model" and "provider_options" and without the "cache" marks of message blocks (also those
// inside tool results), members sorted, numbers as written.
Result<std::string> canonicalRequest(std::string_view requestJSON);

}  // namespace qv::agentcore
