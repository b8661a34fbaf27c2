// Conversation turns: running the agent loop under the turn gate, translating its events for
// the host, the end of a turn and the messages for the memory pass.

#include <algorithm>

#include "internal/agentcore/errors.h"
#include "internal/agentcore/journal_writer.h"
#include "internal/agentcore/notes.h"
#include "internal/agentcore/runtime.h"
#include "internal/base/gofmt.h"
#include "internal/base/strings.h"

namespace qv::agentcore {
namespace {

constexpr std::string_view toolLimitText = "一次任务里的工具调用超过上限，已停止";

// The text reports the step count and, when one is given, the tool summary; Causes still returns
// ErrTurnLimit, so Is keeps matching it.
class turnLimit final : public ErrorValue {
 public:
  turnLimit(int turns, std::string summary) : turns_(turns), summary_(std::move(summary)) {}
  std::string Text() const override {
    // An empty summary drops the part in brackets; turnLimitError(40, "") gives the short form.
    if (summary_.empty()) return Sprintf("这一轮我连着做了 %d 步，先停下了", turns_);
    return Sprintf("这一轮我连着做了 %d 步（%s），先停下了", turns_, summary_);
  }
  // Callers can still tell the cause.
  std::vector<Error> Causes() const override { return {Error(ErrTurnLimit)}; }

 private:
  int turns_;
  std::string summary_;
};

}  // namespace

Error turnLimitError(int turns, std::string summary) {
  return MakeError<turnLimit>(turns, std::move(summary));
}

Error Runtime::Run(const Context& ctx, std::string_view input, const core::Emotion& emotion,
                   const core::CutShort& cut, const EventSink& sink) {
  return RunWithAttention(ctx, input, emotion, cut, "", sink);
}

// Any restore that is still replaying is stopped before the new turn runs.
Error Runtime::RunWithAttention(const Context& ctx, std::string_view input,
                                const core::Emotion& emotion, const core::CutShort& cut,
                                std::string_view note, const EventSink& sink) {
  runOrder order;
  order.Input = std::string(input);
  order.Prompts = turnPrompts(input, emotion, cut, note);
  stopRestore();
  return runAgent(ctx, order, sink);
}

// A pending run with nothing queued is not an error: ErrNothingToContinue becomes null, and the
// host still gets its run_end.
Error Runtime::RunPending(const Context& ctx, const EventSink& sink) {
  runOrder order;
  order.Pending = true;
  Error err = runAgent(ctx, order, sink);
  if (Is(err, ErrNothingToContinue)) return nullptr;
  return err;
}

std::vector<core::Message> Runtime::TakeRunMessages() {
  std::lock_guard<std::mutex> lock(memMu_);
  return std::exchange(pending_, {});
}

// The order matters: check the sink and the context, take the turn gate, check the context again
// (it may have ended while waiting), then publish the run's cancel and sink under mu_.
Error Runtime::runAgent(const Context& ctx, const runOrder& order, const EventSink& sink) {
  if (!sink) return qv::New("agentcore: an event sink is required");
  if (Error err = ctx.Err()) return err;
  if (Error err = runGate_.Send(ctx, true)) return err;
  // gateHold releases the gate when runAgent returns. It is destroyed after sweep, so old journals
  // are swept before the next turn can get in.
  gateHold gate(&runGate_);
  if (Error err = ctx.Err()) return err;
  refreshSystem();

  Context runCtx;
  CancelFunc cancel;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A closed runtime is refused before emit_ is set, so no event reaches the sink.
    if (closed_) return qv::New("agentcore: runtime is closed");
    std::tie(runCtx, cancel) = WithCancel(ctx);
    cancel_ = cancel;
    emit_ = sink;
    unknown_ = false;
    limitHit_ = false;
    calls_.clear();
    restoring_ = !order.ResumeID.empty();
  }

  // The end of the run, on every way out.
  std::shared_ptr<runWriter> journal;
  const bool resumed = !order.ResumeID.empty();
  // finish has to run on every return from here on. It closes the journal, cancels the run context
  // and clears the sink, so any later send is dropped.
  auto finish = [&](const Error& result = nullptr) {
    bool cancelled = static_cast<bool>(runCtx.Err());
    if (journal) closeJournal(*journal, result, cancelled);
    cancel();
    if (resumed && thread_) {
      // The record, not the replay, says what the conversation now holds.
      std::lock_guard<std::mutex> lock(memMu_);
      reportJournal(agent_->SetHistory(WithoutKind(thread_->Messages(), KindSenseAttention)));
    }
    std::lock_guard<std::mutex> lock(mu_);
    // Steering is retired only for a cancelled run that is not a restore.
    if (cancelled && !restoring_) retireSteeringLocked();
    emit_ = nullptr;
    cancel_ = nullptr;
    restoring_ = false;
    run_ = nullptr;
  };
  // Old journals go once the run has ended.
  struct sweepAfter {
    Runtime* rt;
    ~sweepAfter() { rt->sweepJournals(false); }
  } sweep{this};

  {
    std::lock_guard<std::mutex> lock(memMu_);
    // Sense-attention messages are removed before the run, and baseline_ marks where this run's
    // own messages will start.
    std::vector<AgentMessage> history = WithoutKind(agent_->History(), KindSenseAttention);
    baseline_ = history.size();
    compacted_ = false;
    if (Error err = agent_->SetHistory(std::move(history))) {
      finish(err);
      return err;
    }
  }

  std::vector<AgentMessage> prompts;
  size_t persisted = 0;
  Error prepared = prepareJournal(order, &journal, &prompts, &persisted);
  if (journal) {
    // A failing replay cancels the run; the writer keeps the failure for the run's end.
    journal->setRestoreCancel([cancel](const Error&) { cancel(); });
    runCtx = withRun(runCtx, journal);
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    run_ = journal;
    journalPromptN_ = static_cast<int64_t>(prompts.size());
    restorePersisted_ = static_cast<int64_t>(persisted);
    restoreSeen_ = 0;
  }
  if (prepared) {
    finish(prepared);
    return prepared;
  }
  if (Error err = runCtx.Err()) {
    finish(err);
    return err;
  }
  // A resumed run restarts from the journal's base history. If that fails, the restore is aborted
  // so the writer records the failure.
  if (resumed && journal) {
    Error err;
    {
      std::lock_guard<std::mutex> lock(memMu_);
      std::vector<AgentMessage> base = journal->start().BaseHistory;
      baseline_ = base.size();
      err = agent_->SetHistory(std::move(base));
    }
    if (err) {
      journal->abortRestore(err);
      finish(err);
      return err;
    }
  }

  // Only a new turn lifts the tool freeze and resets the tool-call count to zero; a pending
  // continuation keeps both.
  if (!order.Pending) {
    frozen_.store(false);
    toolCalls_->store(0);
  }

  Error err = agent_->Run(runCtx, std::move(prompts));
  // Steering text can arrive after the loop ends; continueLateSteering reruns the loop, with no
  // new prompts, while a text is queued.
  if (!err || Is(err, ErrNothingToContinue)) {
    err = continueLateSteering(runCtx, [this, &runCtx] { return agent_->Run(runCtx, {}); });
  }

  {
    std::lock_guard<std::mutex> lock(memMu_);
    std::vector<AgentMessage> history = agent_->History();
    // After a compaction, or when the history shrank below baseline_, this run's messages can no
    // longer be picked out, so nothing is handed to the memory pass.
    if (compacted_ || history.size() < baseline_) {
      pending_.clear();
    } else {
      pending_ = runMessages(
          std::vector<AgentMessage>(history.begin() + static_cast<long>(baseline_), history.end()));
    }
  }

  if (journal) {
    // A replay failure kept by the writer replaces the loop's own result.
    if (Error failed = journal->restoreFailure()) err = failed;
  }
  if (Is(err, ErrTurnLimit)) err = turnLimitError(maxTurns_, toolSummary());
  Event end = endEvent(err);
  send(end);
  finish(err);
  // The caller gets the run_end event's error, so a tool-limit stop reads the same for the caller
  // as for the host.
  return end.Err;
}

Error Runtime::continueLateSteering(const Context& ctx, const std::function<Error()>& next) {
  // Reruns the agent while a steering text is queued and the context is still live; a run with
  // nothing to continue ends the loop cleanly.
  while (steerQueued_.load() && !ctx.Err()) {
    Error err = next();
    if (Is(err, ErrNothingToContinue)) return nullptr;
    if (err) return err;
  }
  return nullptr;
}

Error Runtime::translate(const AgentEvent& e) {
  switch (e.Type) {
    case AgentEventType::AnswerStart: {
      // The next answer's start consumes a queued steer, and when one was queued it also lifts the
      // tool freeze.
      if (steerQueued_.exchange(false)) frozen_.store(false);
      Event out;
      out.Kind = EventKind::MessageStart;
      return send(out);
    }
    case AgentEventType::AnswerPiece: {
      // Only non-empty text deltas become events; a stream of "Hel", "" and "lo" yields two text
      // events.
      if (e.Piece->Type != llm::EventType::TextDelta || e.Piece->Text.empty()) return nullptr;
      Event out;
      out.Kind = EventKind::Text;
      out.Text = e.Piece->Text;
      return send(out);
    }
    case AgentEventType::ToolStart: {
      // Every started call is counted by name, for the turn-limit summary.
      countTool(e.Call->Name);
      Event out;
      out.Kind = EventKind::ToolStart;
      out.Tool = e.Call->Name;
      core::Operation op;
      op.Name = e.Call->Name;
      op.Args = e.Call->Args;
      out.Operation = std::move(op);
      return send(out);
    }
    case AgentEventType::ToolEnd: {
      Event out;
      out.Kind = EventKind::ToolEnd;
      out.Tool = e.Call->Name;
      // Only a generic error is attached here; the tool's own output text is not put on the event.
      if (e.Output->IsError) out.Err = qv::New("the tool reported an error");
      return send(out);
    }
    case AgentEventType::CompactionStart:
      // A replay could not repeat what the summary made of the history.
      if (std::shared_ptr<runWriter> w = currentRun()) w->markUnsafe(UnsafeConversationCompaction);
      return nullptr;
    case AgentEventType::CompactionEnd:
      if (e.Compaction == nullptr) return nullptr;
      {
        std::lock_guard<std::mutex> lock(memMu_);
        // With compacted_ set, the end of the run hands nothing to the memory pass rather than a
        // wrong slice of history.
        compacted_ = true;
      }
      if (e.Compaction->Usage) recordUsage(*e.Compaction->Usage, provider_, model_);
      checkpoint(e.Compaction->Messages);
      return nullptr;
    case AgentEventType::MessageFinished: {
      // A replayed answer was paid for when it was first made.
      std::shared_ptr<runWriter> w = currentRun();
      // Usage is recorded for every finished message except an assistant answer the journal
      // replayed.
      if (!w || e.Message->Role != llm::Role::Assistant || !w->lastLLMReplayed()) {
        recordUsage(*e.Message);
      }
      return journalMessage(*e.Message);
    }
  }
  return nullptr;
}

void Runtime::outcomes(bool* unknown, Error* limit) {
  std::lock_guard<std::mutex> lock(mu_);
  *unknown = unknown_;
  *limit = limitHit_ ? qv::New(std::string(toolLimitText)) : nullptr;
}

Event Runtime::endEvent(const Error& err) {
  Event e;
  e.Kind = EventKind::RunEnd;
  Error limit;
  outcomes(&e.Unknown, &limit);
  // A reached tool-call limit overrides whatever error the run ended with.
  e.Err = limit ? limit : err;
  return e;
}

// The sink is copied under mu_ and called without the lock held. Once finish has cleared emit_,
// events are dropped and null is returned.
Error Runtime::send(const Event& e) {
  EventSink sink;
  {
    std::lock_guard<std::mutex> lock(mu_);
    sink = emit_;
  }
  if (!sink) return nullptr;
  return sink(e);
}

void Runtime::countTool(const std::string& name) {
  // Names that are blank after trimming are not counted.
  if (TrimSpace(name).empty()) return;
  std::lock_guard<std::mutex> lock(mu_);
  ++calls_[name];
}

std::string Runtime::toolSummary() {
  std::vector<std::pair<std::string, int64_t>> calls;
  {
    std::lock_guard<std::mutex> lock(mu_);
    calls.assign(calls_.begin(), calls_.end());
  }
  // Sorts by count, highest first; ties keep the order calls_ iterates in. Example: c 5, a 2, b 2,
  // d 1 and e 1 give the top three, "c ×5、a ×2、b ×2", plus a suffix counting the 2 names left out.
  std::stable_sort(calls.begin(), calls.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  std::string out;
  for (size_t i = 0; i < calls.size() && i < 3; ++i) {
    if (i > 0) out += "、";
    out += Sprintf("%s ×%d", calls[i].first, calls[i].second);
  }
  if (calls.size() > 3) out += Sprintf("、等 %d 种", calls.size() - 3);
  return out;
}

// Speaker-tone, speech-stopped and sense-attention messages are skipped. Text and tool-result
// content are concatenated, only the first tool-result id is kept, and each tool use becomes an
// operation.
std::vector<core::Message> runMessages(const std::vector<AgentMessage>& messages) {
  std::vector<core::Message> out;
  for (const AgentMessage& m : messages) {
    if (m.Kind == KindSpeakerTone || m.Kind == KindSpeechStopped || m.Kind == KindSenseAttention) {
      continue;
    }
    core::Message c;
    c.Role = std::string(llm::RoleText(m.Role));
    for (const llm::Block& b : m.Blocks) {
      if (b.Type == llm::BlockType::Text) {
        c.Content += b.Text;
      } else if (b.Type == llm::BlockType::ToolResult) {
        c.Content += llm::JoinText(b.Content);
        if (c.ToolCallID.empty()) c.ToolCallID = b.ToolUseID;
      } else if (b.Type == llm::BlockType::ToolUse) {
        core::Operation op;
        op.ID = b.ID;
        op.Name = b.Name;
        op.Args = b.Arguments;
        c.ToolCalls.push_back(std::move(op));
      }
    }
    // Task notifications are tagged with the task-notification source; every other message keeps
    // an empty source.
    if (m.Kind == KindTaskNotification) c.Source = std::string(core::MessageSourceTaskNotification);
    out.push_back(std::move(c));
  }
  return out;
}

// The flag is set and the cancel taken under mu_; the cancel itself runs after the lock is
// released.
void Runtime::stopRestore() {
  CancelFunc cancel;
  {
    std::lock_guard<std::mutex> lock(mu_);
    restoreSuppressed_ = true;
    cancel = std::exchange(restoreCancel_, nullptr);
  }
  if (cancel) cancel();
}

}  // namespace qv::agentcore
