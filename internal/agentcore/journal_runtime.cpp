// The conversation runtime's side of the run journal: the policy fingerprint, the journal of
// each new conversation run, the journalling of its messages, the tool state the journal's
// tool steps record and restore, the end of a journalled run and the sweep of old journals.

#include <algorithm>

#include "internal/agentcore/journal_tools.h"
#include "internal/agentcore/journal_writer.h"
#include "internal/agentcore/runtime.h"
#include "internal/base/strings.h"
#include "internal/llm/json_text.h"
#include "internal/llm/wire.h"
#include "internal/security/digest.h"

namespace qv::agentcore {

Result<std::string> policyFingerprint(const std::vector<llm::Block>& system,
                                      std::vector<policyTool> tools, int64_t maxTurns,
                                      int64_t maxCalls, int64_t compactAt,
                                      std::string_view appPolicy) {
  if (appPolicy.empty()) return qv::New("runjournal: policy identity required");
  std::sort(tools.begin(), tools.end(),
            [](const policyTool& a, const policyTool& b) { return a.Name < b.Name; });
  Result<std::string> blocks = llm::EncodeBlocks(system);
  if (!blocks) return blocks.error();
  std::string out;
  llm::JSONOut w(&out);
  w.BeginObject().Key("System").Raw(*blocks).Key("Tools").BeginArray();
  for (const policyTool& t : tools) {
    w.BeginObject().Key("Name").String(t.Name).Key("Schema");
    if (TrimSpace(t.Schema).empty()) {
      w.Null();
    } else {
      // A schema is a map: its members in sorted order.
      Result<std::string> schema = canonicalArgs(t.Schema);
      if (!schema) return schema.error();
      w.Raw(*schema);
    }
    w.EndObject();
  }
  w.EndArray().Key("MaxTurns").Int(maxTurns).Key("MaxCalls").Int(maxCalls);
  w.Key("CompactAt").Int(compactAt).Key("AppPolicy").String(appPolicy).EndObject();
  return security::sha256Hex(out);
}

std::string Runtime::journalPolicyKey() {
  if (journalPolicyID_.empty()) return std::string();
  AgentConfig ac = agent_->Config();
  std::vector<policyTool> tools;
  for (const AgentTool& t : ac.Tools) tools.push_back(policyTool{t.Name, t.Parameters});
  Result<std::string> key = policyFingerprint(ac.System, std::move(tools), maxTurns_,
                                              journalMaxToolCalls_, ac.CompactAt, journalPolicyID_);
  if (!key) {
    reportJournal(key.error());
    return std::string();
  }
  return *key;
}

void Runtime::reportJournal(const Error& err) {
  if (err && onJournalError_) onJournalError_(err);
}

void Runtime::sweepJournals() {
  if (runsDir_.empty()) return;
  int removed = 0;
  reportJournal(sweepRuns(runsDir_, taskDir_, {}, now(), journalKeep, &removed));
}

// A new run with the user's words gets a journal; a continuation of queued input does not,
// and no journal failure ever fails the turn.
Error Runtime::prepareJournal(const runSpec& spec, std::shared_ptr<runWriter>* w,
                              std::vector<AgentMessage>* prompts, size_t* persisted) {
  *w = nullptr;
  *prompts = spec.Prompts;
  *persisted = 0;
  if (runsDir_.empty() || spec.Pending || spec.Input.empty() || !spec.ResumeID.empty()) {
    return nullptr;
  }
  qv::Time started = now();
  Result<std::string> id = newRunID(started);
  if (!id) {
    reportJournal(id.error());
    return nullptr;
  }
  runStart start;
  start.ID = *id;
  start.Lane = std::string(LaneTalk);
  start.StartedAt = started;
  start.Input = spec.Input;
  start.BaseHistory = agent_->History();
  start.Prompts = spec.Prompts;
  start.PolicyKey = journalPolicyKey();
  runOptions opts;
  opts.Report = [this](const Error& err) { reportJournal(err); };
  opts.Clock = clock_;
  Result<std::shared_ptr<runWriter>> created = createRun(runsDir_, start, std::move(opts));
  if (!created) {
    reportJournal(created.error());
    return nullptr;
  }
  *w = std::move(*created);
  return nullptr;
}

// Every finished message of a conversation run goes to the run's journal, then to the
// conversation record (unless a resumed run's record holds it already).
Error Runtime::journalMessage(const AgentMessage& m) {
  std::shared_ptr<runWriter> w;
  bool restoring = false;
  int64_t promptsLeft = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    w = run_;
    restoring = restoring_;
    promptsLeft = journalPromptN_;
    if (journalPromptN_ > 0) --journalPromptN_;
  }
  if (w) {
    // Input that joined after the prompts is not something a replay could bring back.
    if (promptsLeft <= 0 && m.Role == llm::Role::User && m.Kind != KindResume) {
      w->markUnsafe(UnsafeFollowUp);
    }
    bool replayed = false;
    Error err = w->recordMessage(m, &replayed);
    if (replayed && err) {
      w->abortRestore(err);
      return err;
    }
    if (restoring && m.Kind != KindSenseAttention) {
      std::lock_guard<std::mutex> lock(mu_);
      if (restorePersisted_ >= ++restoreSeen_) return nullptr;
    }
  }
  appendToLine(m);
  return nullptr;
}

std::shared_ptr<runWriter> Runtime::currentRun() {
  std::lock_guard<std::mutex> lock(mu_);
  return run_;
}

journalToolHooks Runtime::journalHooks() {
  journalToolHooks h;
  h.Snapshot = [this] {
    toolState s;
    {
      std::lock_guard<std::mutex> lock(mu_);
      s.Unknown = unknown_;
      s.Limit = limitHit_;
    }
    s.Calls = toolCalls_->load();
    return s;
  };
  h.Restore = [this](const toolState& s) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      unknown_ = s.Unknown;
      limitHit_ = s.Limit;
    }
    toolCalls_->store(s.Calls);
  };
  return h;
}

void Runtime::closeJournal(runWriter& w, const Error& result, bool cancelled) {
  std::string_view status = result ? StatusFailed : StatusCompleted;
  std::string errText = result ? result.Text() : std::string();
  bool unknown = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    unknown = unknown_;
  }
  if (cancelled) {
    journalRecord r;
    r.Kind = std::string(RecordCancel);
    r.Reason = std::string(CancelRun);
    w.appendRecord(std::move(r));
    status = StatusCanceled;
  } else if (unknown) {
    status = StatusUnknown;
  }
  if (Error failed = w.restoreFailure()) {
    status = StatusUnknown;
    errText = failed.Text();
  }
  w.close(status, now(), "", errText);
}

}  // namespace qv::agentcore
