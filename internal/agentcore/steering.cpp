// Steering, cancelling and closing, compaction and clearing between turns, and keeping the
// conversation record in step with the agent's history.

#include "internal/agentcore/errors.h"
#include "internal/agentcore/journal_writer.h"
#include "internal/agentcore/notes.h"
#include "internal/agentcore/runtime.h"

namespace qv::agentcore {

// Steering with no attention note.
void Runtime::Steer(std::string_view text, const core::CutShort& cut) {
  SteerWithAttention(text, cut, "");
}

// The order matters: any recovery is ended first, then a journalled run is marked, and only then
// are the words queued.
void Runtime::SteerWithAttention(std::string_view text, const core::CutShort& cut,
                                 std::string_view note) {
  CancelFunc restoreCancel;
  std::shared_ptr<qv::Event> restoreDone;
  bool endRecovery = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Set on every call, whether or not a recovery is running.
    restoreSuppressed_ = true;
    restoreDone = restoreDone_;
    // A recovery counts as running while restoring_ is set or a cancel function is held; the
    // function is taken out, so a second steer does not call it again.
    endRecovery = restoring_ || restoreCancel_ != nullptr;
    if (endRecovery) restoreCancel = std::exchange(restoreCancel_, nullptr);
  }
  if (endRecovery) {
    // The user's words end a recovery of an interrupted run before they are queued.
    if (restoreCancel) restoreCancel();
    // The wait happens outside the lock, until the cancelled recovery signals its end.
    if (restoreDone) restoreDone->Wait();
  }
  // Words steered into a journalled run make it one a replay cannot repeat.
  std::shared_ptr<runWriter> journal;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A run being restored is not marked.
    if (!restoring_) journal = run_;
  }
  if (journal) journal->markUnsafe(UnsafeSteering);

  std::vector<AgentMessage> messages = steerPrompts(text, cut, note);
  std::lock_guard<std::mutex> lock(mu_);
  agent_->Steer(std::move(messages));
  // The flag is raised under the same lock as the queueing, after the messages are in.
  steerQueued_.store(true);
}

// Caller holds mu_. Drops queued steering and lowers the flag; does nothing without an agent.
void Runtime::retireSteeringLocked() {
  if (!agent_) return;
  agent_->TakeSteering();
  steerQueued_.store(false);
}

// Queued steering is dropped unless a restore is running, while follow-ups stay queued; both
// cancel functions are called outside the lock.
void Runtime::Cancel() {
  CancelFunc restoreCancel;
  CancelFunc run;
  {
    std::lock_guard<std::mutex> lock(mu_);
    restoreSuppressed_ = true;
    run = cancel_;
    restoreCancel = std::exchange(restoreCancel_, nullptr);
    if (!restoring_) retireSteeringLocked();
  }
  if (restoreCancel) restoreCancel();
  if (run) run();
}

// Marks the runtime closed, cancels any recovery and waits for it to end; it always returns no
// error.
Error Runtime::Close() {
  CancelFunc restoreCancel;
  std::shared_ptr<qv::Event> restoreDone;
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    restoreCancel = std::exchange(restoreCancel_, nullptr);
    restoreDone = restoreDone_;
  }
  if (restoreCancel) restoreCancel();
  if (restoreDone) restoreDone->Wait();
  return nullptr;
}

// TrySend fails while a turn holds the gate, and compaction is then skipped without error; ErrBusy
// from the compactor counts as nothing to do, while every other failure is returned.
Error Runtime::CompactIfNeeded(const Context& ctx) {
  if (!runGate_.TrySend(true)) return nullptr;
  gateHold gate(&runGate_);
  if (!agent_ || !agent_->Config().Compactor) return nullptr;
  if (agent_->EstimateTokens() < betweenTurnsCompactAt) return nullptr;
  Error err = agent_->Compact(ctx, "");
  if (Is(err, ErrBusy)) return nullptr;
  return err;
}

// The record is cleared first, so a record that fails to clear leaves the history as it was.
Error Runtime::ClearHistory() {
  if (!runGate_.TrySend(true)) return ErrBusy;
  gateHold gate(&runGate_);
  if (thread_) {
    if (Error err = thread_->Clear()) return err;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The remembered task-end texts belong to the cleared record.
    endsRecorded_.reset();
  }
  return agent_->SetHistory({});
}

void Runtime::reportThread(const Error& err) {
  if (err && onThreadError_) onThreadError_(err);
}

void Runtime::appendToLine(const AgentMessage& m) {
  // Sensory context never reaches the record.
  if (!thread_ || m.Kind == KindSenseAttention) return;
  if (m.Kind == KindTaskNotification) {
    std::lock_guard<std::mutex> lock(mu_);
    // Already written when the task ended between turns.
    if (endsRecorded_ && endsRecorded_->erase(MessageText(m)) > 0) return;
  }
  reportThread(thread_->Append(m));
}

void Runtime::checkpoint(const std::vector<AgentMessage>& messages) {
  if (!thread_) return;
  // The checkpoint leaves out sensory context, just as appends do.
  reportThread(thread_->Checkpoint(WithoutKind(messages, KindSenseAttention)));
}

void Runtime::recordTaskEnd(AgentMessage m) {
  if (!thread_) return;
  // While a turn runs the notice reaches the record when a run takes it from the follow-ups.
  if (!runGate_.TrySend(true)) return;
  gateHold gate(&runGate_);
  m.Time = now();
  if (Error err = thread_->Append(m)) {
    reportThread(err);
    return;
  }
  std::lock_guard<std::mutex> lock(mu_);
  if (!endsRecorded_) endsRecorded_.emplace();
  // Remembered so that appendToLine does not write the notice a second time when a run takes it.
  endsRecorded_->insert(MessageText(m));
}

// A silent end skips both the record and the follow-up; the hook runs outside the lock and is told
// whether the end was announced.
void Runtime::taskEnded(const TaskInfo& task, const AgentMessage& message, bool silent) {
  if (!silent) recordTaskEnd(message);
  std::function<void(const TaskInfo&, bool)> hook;
  {
    std::lock_guard<std::mutex> lock(mu_);
    hook = cfg_.OnTaskEnded;
    if (!silent) agent_->FollowUp({message});
  }
  if (hook) hook(task, !silent);
}

}  // namespace qv::agentcore
