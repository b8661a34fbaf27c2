#pragma once
// Runtime: the one object through which the rest of the program talks to the language model as
// an agent. `New` turns a `Config` into a runtime holding a model client for the configured
// endpoint, the system prompt of the spoken conversation, the conversation's tools behind the
// tool middleware (freeze, approval, tool-call cap), the compaction chain, the history restored
// from the conversation record and the limits of a turn.
//
// The conversation host drives it one turn at a time: `RunWithAttention` (or `Run`,
// `RunPending`) runs a turn and reports it to the host's event sink as "message_start", "text",
// "tool_start", "tool_end" and exactly one "run_end"; `Steer` adds the user's words to a running
// turn, `Cancel` stops it, `FreezeTools` keeps side-effect tools from running after the user
// stopped playback, `CompactIfNeeded` and `ClearHistory` work between turns, `TakeRunMessages`
// hands the last turn's messages to the memory pass. Every finished message goes to the
// conversation record, every compaction becomes its checkpoint.
//
// Threads: a turn runs on its caller's thread; turns are serialised by the turn gate, which
// `CompactIfNeeded`, `ClearHistory` and the recording of a task's end only try to take. Every
// other method may be called from any thread at any time. Events of a turn arrive one after
// another on the turn's thread. With a run folder, a sweeper thread of the runtime's own removes
// old journals when the runtime is built and after a conversation run (at most once an hour), so
// that no turn waits for it; it is joined when the runtime is destroyed.
//
// Locks: `mu_` guards the run state; `memMu_` guards the prompt parts, the run's baseline and
// the messages for the memory pass, and serialises every read-modify-write of the agent's
// history. The two are never held together; the agent's own lock is taken inside either. No
// lock is held while the turn gate is awaited, nor while the sink, a hook, a tool or the
// conversation record is called.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/agentcore/agent.h"
#include "internal/agentcore/task.h"
#include "internal/agentcore/thread_store.h"
#include "internal/base/chan.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/base/sync.h"
#include "internal/core/model.h"
#include "internal/core/speech.h"
#include "internal/core/tool.h"
#include "internal/llm/profile.h"

namespace qv::settings {
class KeyStore;
}
namespace qv::security {
class Egress;
}
namespace qv::core {
class UsageRecorder;
}
namespace qv::llm {
class ProviderClient;
}

namespace qv::agentcore {

class runWriter;
class taskLane;
struct journalToolHooks;

enum class EventKind : uint8_t { MessageStart, Text, ToolStart, ToolEnd, RunEnd };

// "message_start", "text", "tool_start", "tool_end" or "run_end".
std::string_view EventKindText(EventKind k);

// What a turn reports to the host.
struct Event {
  EventKind Kind = EventKind::MessageStart;
  std::string Text;                          // "text": the streamed piece
  std::string Tool;                          // "tool_start", "tool_end": the tool's name
  std::optional<core::Operation> Operation;  // "tool_start": the name and the JSON arguments
  bool Unknown = false;  // "tool_end": this tool, "run_end": a tool of the run, could not tell
                         // whether its effect happened
  Error Err;             // "tool_end": the tool failed; "run_end": the outcome of the turn
};

using EventSink = std::function<Error(const Event& e)>;

// Asks the user about a tool call (its preview text); true when allowed.
using ApproveFunc = std::function<Result<bool>(const Context& ctx, const std::string& preview)>;
// Decides whether a held tool result may reach the model after all.
using HeldHandler = std::function<Result<bool>(const Context& ctx, const core::ToolResult& r)>;
using ErrorReporter = std::function<void(const Error& err)>;

struct Config {
  std::string RunsDir;           // the run journal's folder; empty: no journal
  std::string JournalPolicyKey;  // the assembly's identity of the tool policy
  ErrorReporter OnJournalError;  // absent: one line on the standard error stream
  llm::Profile Profile;
  std::string ConversationModel;             // replaces the profile's model in conversation calls
  std::shared_ptr<settings::KeyStore> Keys;  // required
  std::shared_ptr<security::Egress> Egress;
  std::vector<std::shared_ptr<core::Tool>> Tools;
  ApproveFunc Approve;
  std::function<bool(const std::string& tool)> NeedsApproval;
  std::function<bool(const std::string& tool)> SideEffect;
  int MaxTurns = 0;      // 12 when below 1
  int MaxToolCalls = 0;  // 24 when below 1
  std::function<bool(const core::ToolResult& r)> HoldResult;
  std::shared_ptr<ThreadStore> Thread;
  ErrorReporter OnThreadError;
  int64_t ContextWindow = 0;                    // tokens; 0 when unknown
  std::vector<ToolMiddleware> ExtraMiddleware;  // after the worker's own middleware
  std::vector<std::shared_ptr<core::Tool>> WorkerTools;
  std::string WorkerSystem;
  std::function<std::string()> WorkerSkills;
  std::string VoiceNote;
  std::function<std::vector<std::string>()> Vocabulary;  // read before every run
  int WorkerMaxTurns = 0;                                // 24 when below 1
  int WorkerMaxToolCalls = 0;                            // 24 when 0 or below
  std::string TaskDir;
  int MaxTasks = 0;  // only stated in the prompt
  std::string PersonaName;
  std::string Persona;
  std::function<void(const TaskInfo& task, bool announced)> OnTaskEnded;
  std::function<void(const TaskInfo& task)> OnTaskResumed;
  std::function<void(const ToolProgress& p)> OnTaskProgress;
  std::shared_ptr<core::UsageRecorder> Usage;
  qv::Clock* Clock = nullptr;  // message times; null: the real clock
};

// The conversation's limits when the configuration leaves them at zero.
inline constexpr int defaultConversationTurns = 12;
inline constexpr int defaultToolCalls = 24;
inline constexpr int defaultWorkerTurns = 24;
// Compaction thresholds, in estimated tokens.
inline constexpr int64_t conversationCompactAt = 20000;
inline constexpr int64_t betweenTurnsCompactAt = 12000;
inline constexpr int64_t workerCompactAt = 48000;

// What one run is asked to do.
struct runOrder {
  std::string Input;                  // the user's words
  std::vector<AgentMessage> Prompts;  // the messages to add
  bool Pending = false;               // continue with queued input, nothing new
  std::string ResumeID;               // the interrupted run being resumed
};

// The agent-loop configuration of one background worker run, with what the worker's middleware
// found out during it.
struct workerConfig {
  AgentConfig Config;
  AgentSubscriber OnEvent;        // the worker's event handler
  std::function<bool()> Unknown;  // a tool could not tell whether its effect happened
  std::function<bool()> Limit;    // the worker reached its tool-call cap
};

// Gives the turn gate back when its scope ends.
class gateHold {
 public:
  explicit gateHold(Chan<bool>* gate) : gate_(gate) {}
  ~gateHold() { gate_->TryRecv(); }
  gateHold(const gateHold&) = delete;
  gateHold& operator=(const gateHold&) = delete;

 private:
  Chan<bool>* gate_;
};

class Runtime {
 public:
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // A turn with an empty sensory note.
  Error Run(const Context& ctx, std::string_view input, const core::Emotion& emotion,
            const core::CutShort& cut, const EventSink& sink);
  // A turn: the notes, the user's words, the agent loop; the result is the Err of the
  // "run_end" event sent, or a failure from before the turn began (then nothing was sent).
  Error RunWithAttention(const Context& ctx, std::string_view input, const core::Emotion& emotion,
                         const core::CutShort& cut, std::string_view note, const EventSink& sink);
  // A turn over queued steering or task follow-ups; nothing queued is no error.
  Error RunPending(const Context& ctx, const EventSink& sink);
  // The last turn's messages for the memory pass, once.
  std::vector<core::Message> TakeRunMessages();

  void Steer(std::string_view text, const core::CutShort& cut);
  void SteerWithAttention(std::string_view text, const core::CutShort& cut, std::string_view note);
  // Stops the running turn (which ends with the cancellation) and drops unread steering;
  // queued task follow-ups stay. Never waits.
  void Cancel();
  // Later turns fail; a turn in flight goes on. Always null.
  Error Close();
  // Between turns, compacts a history of 12,000 estimated tokens or more. Does nothing while a
  // turn runs.
  Error CompactIfNeeded(const Context& ctx);
  // Empties the conversation record and the history; ErrBusy while a turn runs.
  Error ClearHistory();

  // Resumes the conversation runs that a crash or a quit interrupted, oldest first, each over
  // its journal's replay; blocks until recovery ends (new input from the user ends it early).
  // Runs once per runtime; every call returns the outcome: the failures of the runs that could
  // not be resumed, joined ("runjournal: restore <id>: …"), or "runjournal: runtime closed".
  Error RestoreRuns(const Context& ctx);

  // Background tasks (none without worker tools: StartTask then fails with "agentcore: no
  // background task lane is configured", SteerTask with ErrSteerNoTask, the others find
  // nothing). Ids are the stable ids; a task's runtime id is accepted too.
  Result<TaskInfo> StartTask(const Context& ctx, std::string_view instruction,
                             const TaskOptions& opts,
                             std::function<void(const ToolProgress&)> progress);
  // True when a running task was stopped now.
  bool StopTask(std::string_view id);
  std::optional<TaskInfo> TaskStatus(std::string_view id);
  // Live and archived tasks, oldest start first.
  std::vector<TaskInfo> ListTasks();
  // Queues an instruction for a running task's worker; the task's state comes back also with a
  // refusal (ErrSteerEmpty, ErrSteerTooLong, ErrSteerNoTask, ErrSteerEnded, ErrSteerFull).
  std::pair<TaskInfo, Error> SteerTask(std::string_view id, std::string_view text);
  // Stops every running task and waits up to `bound` for them to end.
  void CloseTasks(Duration bound);

  // Frozen: tools with side effects are refused until the user speaks again.
  void FreezeTools(bool frozen);
  void SetHeldHandler(HeldHandler h);
  void SetMemoryBlock(std::string text);

 private:
  friend Result<std::unique_ptr<Runtime>> newRuntime(Config cfg,
                                                     std::shared_ptr<llm::ProviderClient> p);
  friend struct runtimeTestPeer;
  Runtime() = default;

  // Turns.
  Error runAgent(const Context& ctx, const runOrder& order, const EventSink& sink);
  Error continueLateSteering(const Context& ctx, const std::function<Error()>& next);
  Error translate(const AgentEvent& e);
  Event endEvent(const Error& err);
  void outcomes(bool* unknown, Error* limit);
  Error send(const Event& e);
  void recordUsage(const AgentMessage& m);
  void recordUsage(const llm::Usage& u, std::string_view provider, std::string_view model);
  void countTool(const std::string& name);
  std::string toolSummary();
  void refreshSystem();
  // The vocabulary hook's terms, read outside the locks.
  std::vector<std::string> vocabularyTerms();
  void setSystemLocked(const std::vector<std::string>& terms);

  // Journal steps; without a run folder they pass everything through.
  Error prepareJournal(const runOrder& order, std::shared_ptr<runWriter>* w,
                       std::vector<AgentMessage>* prompts, size_t* persisted);
  Error journalMessage(const AgentMessage& m);
  void stopRestore();
  // The writer of the journalled run in flight, or null.
  std::shared_ptr<runWriter> currentRun();
  // Ends the run's journal with the status its outcome gives.
  void closeJournal(runWriter& w, const Error& result, bool cancelled);
  // The tool state of the conversation's runs, for the journal's tool steps.
  journalToolHooks journalHooks();
  // The journal of a run being resumed, checked against the runtime and the record.
  Error prepareResume(const runOrder& order, std::shared_ptr<runWriter>* w,
                      std::vector<AgentMessage>* prompts, size_t* persisted);
  Error restoreRuns(const Context& ctx);
  // The conversation agent's policy fingerprint now; empty without a policy identity.
  std::string journalPolicyKey();
  void reportJournal(const Error& err);
  // Asks the sweeper to remove the journals of runs that ended more than a week ago (a run
  // without an end stays, whatever its age); never waits. After a run it asks only when the
  // last sweep was asked `journalSweepEvery` ago or more: a week's retention gains nothing from
  // sweeping more often, and turns that follow one another closely would keep the sweeper
  // reading the run folder beside them.
  void sweepJournals(bool always = true);
  // One sweep, on the sweeper's thread; a stop asked of `stop` ends it early.
  void sweepOnce(std::stop_token stop);
  // Waits until the sweeps asked so far are done (or the sweeper stopped).
  void waitForSweeps();
  void sweeperLoop(std::stop_token stop);
  // The worker agent's policy fingerprint for a skills index; empty without a policy identity.
  std::string workerJournalPolicy(int maxTurns, const std::string& skills);
  std::shared_ptr<taskLane> lane();
  void makeLane();

  // Tools.
  void reportUnknown(const std::string& name);
  void reportLimit();
  HeldHandler heldHandler();

  // History.
  void retireSteeringLocked();
  void appendToLine(const AgentMessage& m);
  void checkpoint(const std::vector<AgentMessage>& messages);
  void recordTaskEnd(AgentMessage m);
  // Told by the task lane when a background task ended.
  void taskEnded(const TaskInfo& task, const AgentMessage& message, bool silent);
  void reportThread(const Error& err);

  // The configuration of one background worker run.
  Result<workerConfig> buildWorkerConfig(const Context& ctx,
                                         std::function<void(const ToolProgress&)> progress,
                                         const std::string& skills);

  qv::Time now();

  Config cfg_;                      // as given; read by the worker configuration builder
  std::shared_ptr<taskLane> lane_;  // set by New when there are worker tools; guarded by mu_
  std::shared_ptr<llm::Client> client_;
  std::unique_ptr<Agent> agent_;  // set by New, never replaced
  std::string runsDir_;
  std::string taskDir_;
  std::string journalPolicyID_;
  int64_t journalMaxToolCalls_ = 0;
  ErrorReporter onJournalError_;
  int maxTurns_ = 0;

  std::mutex mu_;
  std::once_flag restoreOnce_;
  Error restoreResult_;                     // set once, inside restoreOnce_
  std::shared_ptr<runWriter> run_;          // guarded by mu_
  int64_t journalPromptN_ = 0;              // prompts of the run not yet finished; guarded by mu_
  int64_t restorePersisted_ = 0;            // guarded by mu_
  int64_t restoreSeen_ = 0;                 // guarded by mu_
  bool restoring_ = false;                  // guarded by mu_
  CancelFunc restoreCancel_;                // guarded by mu_
  std::shared_ptr<qv::Event> restoreDone_;  // guarded by mu_
  bool restoreSuppressed_ = false;          // guarded by mu_
  CancelFunc cancel_;                       // guarded by mu_
  std::optional<std::set<std::string>> endsRecorded_;  // guarded by mu_
  HeldHandler held_;                                   // guarded by mu_
  bool unknown_ = false;                               // guarded by mu_
  bool limitHit_ = false;                              // guarded by mu_
  std::map<std::string, int64_t> calls_;               // guarded by mu_
  EventSink emit_;                                     // guarded by mu_
  bool closed_ = false;                                // guarded by mu_

  // Holding its one slot means a turn or an exclusive history operation is under way.
  Chan<bool> runGate_{1};
  // Tool calls of the current turn, counted by the tool-call cap.
  std::shared_ptr<std::atomic<int64_t>> toolCalls_ = std::make_shared<std::atomic<int64_t>>(0);
  std::atomic<bool> frozen_{false};
  std::atomic<bool> steerQueued_{false};

  std::shared_ptr<ThreadStore> thread_;
  ErrorReporter onThreadError_;

  std::mutex memMu_;
  std::vector<llm::Block> baseSystem_;                    // guarded by memMu_
  std::function<std::vector<std::string>()> vocabulary_;  // set by New only
  std::string memoryText_;                                // guarded by memMu_
  size_t baseline_ = 0;                                   // guarded by memMu_
  bool compacted_ = false;  // the history was compacted during the run; guarded by memMu_
  std::vector<core::Message> pending_;  // guarded by memMu_

  std::shared_ptr<core::UsageRecorder> usage_;
  std::string provider_;
  std::string model_;
  qv::Clock* clock_ = nullptr;

  // The sweeper: one thread that removes old journals, so that no turn waits for a sweep. Asks
  // that arrive while it sweeps are answered by one more sweep. `sweepMu_` is taken alone.
  std::mutex sweepMu_;
  std::condition_variable_any sweepCv_;
  uint64_t sweepsAsked_ = 0;         // guarded by sweepMu_
  qv::Time sweepAskedAt_{};          // guarded by sweepMu_; by `now()`
  uint64_t sweepsDone_ = 0;          // guarded by sweepMu_
  bool sweepStopped_ = false;        // guarded by sweepMu_
  std::function<void()> sweepHook_;  // guarded by sweepMu_; tests: runs before each sweep
  std::jthread sweeper_;             // started by New with a run folder; joined first by ~Runtime
};

// Builds the runtime (see the header's comment). Fails with "agentcore: endpoint and model are
// required", "agentcore: a key store is required", "agentcore: provider: …", "agentcore:
// client: …" or the failure of a tool's catalog entry.
Result<std::unique_ptr<Runtime>> New(Config cfg);

// New over a provider client that is already built (tests give a scripted one).
Result<std::unique_ptr<Runtime>> newRuntime(Config cfg, std::shared_ptr<llm::ProviderClient> p);

// The fingerprint of an agent setup: SHA-256 of its system blocks, tools (name and schema,
// sorted by name), limits and the application's policy text. "runjournal: policy identity
// required" without a policy text.
struct policyTool {
  std::string Name;
  std::string Schema;  // JSON text; empty for none
};
Result<std::string> policyFingerprint(const std::vector<llm::Block>& system,
                                      std::vector<policyTool> tools, int64_t maxTurns,
                                      int64_t maxCalls, int64_t compactAt,
                                      std::string_view appPolicy);

// How many of a resumed run's messages the conversation record holds already, after checking
// that the record is the run's base history followed by the start of its messages (sensory
// notes left out of all three).
Result<size_t> restoreHistoryPlan(std::vector<AgentMessage> base, std::vector<AgentMessage> run,
                                  std::vector<AgentMessage> record);

// The messages of a run as the memory pass takes them.
std::vector<core::Message> runMessages(const std::vector<AgentMessage>& messages);

// The failure of a turn that reached its turn limit: a short report in Chinese with the tools
// used most; it still matches ErrTurnLimit.
Error turnLimitError(int turns, std::string summary);

}  // namespace qv::agentcore
