// Instructions for running background tasks, and the announcement of a task's end.

#include <cstdio>

#include "internal/agentcore/errors.h"
#include "internal/agentcore/journal_writer.h"
#include "internal/agentcore/task_lane.h"
#include "internal/base/gofmt.h"
#include "internal/base/strings.h"
#include "internal/base/utf8.h"
#include "internal/core/dialogue.h"

namespace qv::agentcore {

// Refuses once the queue is closed, then caps pending texts at MaxPendingSteers; when the queue is
// full, the new text is not added and the caller gets ErrSteerFull.
Error steerQueue::add(std::string text) {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return ErrSteerEnded;
  if (texts_.size() >= MaxPendingSteers) return ErrSteerFull;
  texts_.push_back(std::move(text));
  return nullptr;
}

// Hands over every pending text and leaves the queue empty, so each text is delivered at most
// once.
std::vector<std::string> steerQueue::take() {
  std::lock_guard<std::mutex> lock(mu_);
  return std::exchange(texts_, {});
}

// The queue is marked closed and its leftovers are taken under the same lock, so no add can land
// between the two and be lost.
std::vector<std::string> steerQueue::close() {
  std::lock_guard<std::mutex> lock(mu_);
  closed_ = true;
  return std::exchange(texts_, {});
}

// The checks run in this order: empty after trimming, too long (counted in runes, not bytes),
// unknown task, then no open queue. Only the last of these returns the task's info along with the
// error.
std::pair<TaskInfo, Error> taskLane::Steer(std::string_view id, std::string_view text) {
  std::string t(TrimSpace(text));
  if (t.empty()) return {TaskInfo{}, ErrSteerEmpty};
  if (RuneCount(t) > MaxSteerRunes) return {TaskInfo{}, ErrSteerTooLong};
  std::optional<TaskInfo> info = Get(id);
  if (!info) return {TaskInfo{}, ErrSteerNoTask};
  std::shared_ptr<steerQueue> q;
  // A queue is looked up only for a running task; any other status gives ErrSteerEnded, even if a
  // queue is still registered under that id.
  if (info->Status == TaskRunning) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = steers_.find(info->ID);
    if (it != steers_.end()) q = it->second;
  }
  if (!q) return {*info, ErrSteerEnded};
  return {*info, q->add(std::move(t))};
}

// Installs a fresh, open queue and replaces any earlier one for the same id.
void taskLane::openSteer(const std::string& stableID) {
  std::lock_guard<std::mutex> lock(mu_);
  steers_[stableID] = std::make_shared<steerQueue>();
}

void taskLane::dropSteer(const std::string& stableID) {
  std::lock_guard<std::mutex> lock(mu_);
  steers_.erase(stableID);
}

void taskLane::closeSteer(const std::string& stableID) {
  std::shared_ptr<steerQueue> q;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = steers_.find(stableID);
    if (it != steers_.end()) q = it->second;
  }
  if (!q) return;
  // The queue stays, closed, so that instructions for the ending task are refused.
  std::vector<std::string> left = q->close();
  // Leftover texts are added after any unread texts already kept for this id; onEnd collects them
  // through takeUnread.
  if (left.empty()) return;
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string>& unread = unread_[stableID];
  unread.insert(unread.end(), left.begin(), left.end());
}

std::vector<std::string> taskLane::takeUnread(const std::string& stableID) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = unread_.find(stableID);
  if (it == unread_.end()) return {};
  std::vector<std::string> out = std::move(it->second);
  unread_.erase(it);
  return out;
}

// The returned function captures this, so it must not be called once the lane is gone. Each call
// drains the task's queue and turns every text into a user message with a fixed prefix.
std::function<std::vector<AgentMessage>()> taskLane::steeringSource(const std::string& stableID,
                                                                    std::shared_ptr<runWriter> w) {
  return [this, stableID, w]() -> std::vector<AgentMessage> {
    std::shared_ptr<steerQueue> q;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = steers_.find(stableID);
      if (it != steers_.end()) q = it->second;
    }
    if (!q) return {};
    std::vector<std::string> texts = q->take();
    if (texts.empty()) return {};
    // A replay could not bring these words back.
    if (w) w->markUnsafe(UnsafeTaskSteering);
    std::vector<AgentMessage> out;
    for (const std::string& t : texts) {
      out.push_back(
          TextMessage(llm::Role::User, "The user added this while the task was running: " + t));
    }
    return out;
  };
}

void taskLane::onEnd(const AgentMessage& notification) {
  // An empty id is reported on stderr, but handling goes on so the host's hook still runs.
  std::string id = notificationID(MessageText(notification));
  if (id.empty()) std::fprintf(stderr, "agentcore: task notification carried no id\n");
  std::optional<TaskInfo> t = Get(id);
  bool silent = isSilent(id);
  // These lookups have to come before forget below, because forget removes what they read.
  std::vector<std::string> unread = takeUnread(stableOf(id));
  // A stopped task's late instructions are dropped.
  if (t && t->Status != TaskKilled) t->Unread = std::move(unread);
  if (!id.empty()) forget(id);
  if (!opts_.OnEnded) return;
  // A known silent task reaches the hook with an empty message. An unknown task gets the raw
  // notification, with the silent flag as it was found.
  if (t && silent) {
    opts_.OnEnded(true, *t, AgentMessage{});
  } else if (t) {
    opts_.OnEnded(false, *t, announcement(*t));
  } else {
    opts_.OnEnded(silent, TaskInfo{}, notification);
  }
}

// The text is built from the head line, then the optional Result, stopped, error and unread lines,
// and always ends with the task id. Example: a completed task with an empty Result and Error and
// nothing unread gets the head, "It produced no result." and "Task id: …".
AgentMessage announcement(const TaskInfo& t) {
  std::string description(TrimSpace(t.Description));
  if (description.empty()) description = "this job";
  core::TaskStatus status = core::TaskStatus::Unknown;
  // An unknown outcome wins over every status except running; any status not listed below also
  // stays Unknown.
  if (t.Unknown && t.Status != TaskRunning) {
    status = core::TaskStatus::Unknown;
  } else if (t.Status == TaskFailed) {
    status = core::TaskStatus::Failed;
  } else if (t.Status == TaskKilled) {
    status = core::TaskStatus::Stopped;
  } else if (t.Status == TaskCompleted) {
    status = core::TaskStatus::Done;
  } else if (t.Status == TaskRunning) {
    status = core::TaskStatus::Running;
  }
  std::string text = core::TaskEndedHead(description, status) + "\n";
  std::string_view result = TrimSpace(t.Result);
  std::string_view err = TrimSpace(t.Error);
  const bool killed = t.Status == TaskKilled;
  if (!result.empty()) text += Sprintf("Result: %s\n", result);
  if (killed) text += "It was stopped; it did not finish on its own.\n";
  if (!err.empty()) text += Sprintf("Step that did not finish: %s\n", err);
  // A killed task never gets the "no result" line, because the stopped line already accounts for
  // it.
  if (result.empty() && err.empty() && !killed) text += "It produced no result.\n";
  if (!t.Unread.empty()) {
    std::string joined;
    // All unread instructions are joined with "; " into one line.
    for (const std::string& u : t.Unread) {
      if (!joined.empty()) joined += "; ";
      joined += u;
    }
    text +=
        Sprintf("Instructions that arrived after it finished and were not acted on: %s\n", joined);
  }
  text += Sprintf("Task id: %s\n", t.ID);
  return TextMessage(llm::Role::User, std::move(text), KindTaskNotification);
}

}  // namespace qv::agentcore
