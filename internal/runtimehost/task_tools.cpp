// The agent's four task tools (task_start, task_output, task_stop, task_steer), the reports they
// give and the line about running tasks put before each turn's words.

#include <span>

#include "internal/agentcore/errors.h"
#include "internal/base/gofmt.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/runtimehost/host.h"

namespace qv::runtimehost {

Error decodeToolArgs(std::string_view args, std::span<const std::string_view> names,
                     std::vector<std::string>* out) {
  out->assign(names.size(), std::string());
  Result<size_t> n =
      json::ReadLenientObject(args, names, false, [&](size_t field, std::string_view raw) -> Error {
        return json::DecodeString(raw, names[field], &(*out)[field]);
      });
  if (!n) return n.error();
  if (!TrimSpace(args.substr(*n)).empty()) {
    return qv::New("invalid character after top-level value");
  }
  return nullptr;
}

// Wraps any decode error with the tool's name through %w, so callers can still match the inner
// error while the model sees which tool's arguments were bad.
Error readToolArgs(std::string_view tool, std::string_view args,
                   std::span<const std::string_view> names, std::vector<std::string>* out) {
  if (Error err = decodeToolArgs(args, names, out)) {
    return Errorf("%s: could not parse the arguments: %w", tool, err);
  }
  return nullptr;
}

namespace {

// A plain reply: text set and Err left empty.
core::ToolResult textResult(std::string text) {
  core::ToolResult r;
  r.Text = std::move(text);
  return r;
}

// A failed reply carries the error itself and also its text, so the model gets the same message
// the error holds.
core::ToolResult failure(const Error& err) {
  core::ToolResult r;
  r.Err = err;
  r.Text = err.Text();
  return r;
}

core::ToolResult failure(std::string text) { return failure(qv::New(std::move(text))); }

}  // namespace

// A task tool: its JSON object arguments read into their string members (always for a tool that
// requires arguments, otherwise only when there are any), then its own step.
class taskTool : public core::Tool {
 public:
  // The keys are views, and each tool below passes string literals, so they stay valid for the
  // tool's life. Key order fixes the index of each argument in run.
  taskTool(Host* h, std::string name, std::vector<std::string_view> keys, bool required)
      : h_(h), name_(std::move(name)), keys_(std::move(keys)), required_(required) {}
  std::string Name() const override { return name_; }
  // args is sized to the keys before any parsing, so run can always index args[0] and args[1] even
  // when parsing is skipped; a tool without required arguments called with empty op.Args gets all
  // empty strings.
  core::ToolResult Execute(const Context&, const core::Operation& op) override {
    std::vector<std::string> args(keys_.size());
    if (required_ || !op.Args.empty()) {
      if (Error err = readToolArgs(name_, op.Args, keys_, &args)) return failure(err);
    }
    return run(args);
  }

 protected:
  // Receives one string per key, in the constructor's key order; a key absent from the JSON object
  // arrives as "".
  virtual core::ToolResult run(const std::vector<std::string>& args) = 0;
  // "%d tasks are running; say which one: …" when more than one runs.
  std::optional<core::ToolResult> whichOne(int running);
  // Not owned; each tool only borrows the host that made it.
  Host* h_;

 private:
  std::string name_;
  std::vector<std::string_view> keys_;
  bool required_;
};

class taskStartTool final : public taskTool {
 public:
  explicit taskStartTool(Host* h) : taskTool(h, "task_start", {"instruction"}, true) {}

 private:
  // startTask enforces the limit and returns the limit message as its error, which becomes the
  // failure text. The count is read after the start, so it includes the new task: with one other
  // task already running, running is 2 and the reply ends " 2 are running now."
  core::ToolResult run(const std::vector<std::string>& args) override {
    Result<TaskInfo> t = h_->startTask(args[0], TaskOptions{});
    if (!t) return failure(t.error());
    const int running = h_->runningCount();
    std::string text =
        Sprintf("Handed %s (%s) to the background. Keep talking.", t->ID, t->Description);
    if (running >= 2) text += Sprintf(" %d are running now.", running);
    return textResult(std::move(text));
  }
};

class taskStatusTool final : public taskTool {
 public:
  explicit taskStatusTool(Host* h) : taskTool(h, "task_output", {"task_id"}, false) {}

 private:
  // A blank id asks for the overview of all tasks instead of one. An unknown id and a missing task
  // lane both give the same "No task to report" failure.
  core::ToolResult run(const std::vector<std::string>& args) override {
    std::string_view id = TrimSpace(args[0]);
    if (id.empty()) return textResult(h_->describeRunning());
    std::shared_ptr<TaskCommand> cmd = h_->taskCommand();
    std::optional<TaskInfo> t = cmd ? cmd->TaskStatus(id) : std::nullopt;
    if (!t) return failure("No task to report");
    return textResult(h_->describeTask(*t));
  }
};

class taskStopTool final : public taskTool {
 public:
  explicit taskStopTool(Host* h) : taskTool(h, "task_stop", {"task_id"}, false) {}

 private:
  // With a blank id and two or more running, whichOne asks the model to choose. With zero or one
  // running it falls through, and Host::StopTask picks the target itself from the blank id.
  core::ToolResult run(const std::vector<std::string>& args) override {
    std::string_view id = TrimSpace(args[0]);
    if (id.empty()) {
      if (std::optional<core::ToolResult> r = whichOne(h_->runningCount())) return *r;
    }
    // False covers no task lane, no task to pick and a stop the runtime refused.
    if (!h_->StopTask(id)) return failure("Nothing is running to stop");
    // The reply only promises a request, because the stop may not take effect.
    return textResult(
        "Asked it to stop. If it is stuck in an operation that ignores the stop, the card stays "
        "on \"running\" and I will not say it stopped.");
  }
};

class taskSteerTool final : public taskTool {
 public:
  explicit taskSteerTool(Host* h) : taskTool(h, "task_steer", {"task_id", "text"}, false) {}

 private:
  // Arguments are task_id then text. The text goes to the runtime untrimmed, and its empty, full
  // and too-long checks come back as errors that are mapped to model-facing advice below.
  core::ToolResult run(const std::vector<std::string>& args) override {
    static constexpr std::string_view noTask = "No running task to pass this to.";
    std::shared_ptr<TaskCommand> cmd = h_->taskCommand();
    if (!cmd) return failure(std::string(noTask));
    // Kept as an owned string because a blank id is replaced below by the chosen task's ID.
    std::string id(TrimSpace(args[0]));
    if (id.empty()) {
      // One list is read and used for both the count and the target, so the two agree.
      std::vector<TaskInfo> all = cmd->ListTasks();
      std::vector<TaskInfo> running = runningTasks(all);
      if (std::optional<core::ToolResult> r = whichOne(static_cast<int>(running.size()))) {
        return *r;
      }
      // stopTarget prefers the running task shown on the card, and otherwise takes the last
      // running task in the list.
      std::optional<TaskInfo> target = h_->stopTarget(all);
      if (running.empty() || !target) return failure(std::string(noTask));
      id = target->ID;
    }
    auto [info, err] = cmd->SteerTask(id, args[1]);
    if (!err) {
      return textResult(Sprintf("Passed to %s (%s). It reads it before its next step.", info.ID,
                                info.Description));
    }
    // Is matches these errors even when wrapped. Each known case gets its own instruction for the
    // model, and any other error is passed through unchanged at the end.
    if (Is(err, agentcore::ErrSteerEnded)) {
      return failure(
          "That task has already ended; nothing was passed. Offer to start a new task with the "
          "new instruction.");
    }
    if (Is(err, agentcore::ErrSteerNoTask)) return failure(std::string(noTask));
    if (Is(err, agentcore::ErrSteerFull)) {
      return failure(Sprintf(
          "That task already has %d instructions it has not read yet; wait for it to read them.",
          agentcore::MaxPendingSteers));
    }
    if (Is(err, agentcore::ErrSteerEmpty)) return failure("The instruction is empty.");
    if (Is(err, agentcore::ErrSteerTooLong)) {
      return failure(Sprintf("The instruction is longer than %d characters; shorten it.",
                             agentcore::MaxSteerRunes));
    }
    return failure(err);
  }
};

// Returns nothing for zero or one running task, so the caller goes on. For example, 2 gives "2
// tasks are running; say which one: t1 (a); t2 (b)". The names come from a fresh list read,
// separate from the count passed in.
std::optional<core::ToolResult> taskTool::whichOne(int running) {
  if (running <= 1) return std::nullopt;
  return failure(Sprintf("%d tasks are running; say which one: %s", running, h_->runningIDs()));
}

// Each tool keeps a raw pointer to this host, so the host has to outlive the returned tools.
std::vector<std::shared_ptr<core::Tool>> Host::TaskTools() {
  return {std::make_shared<taskStartTool>(this), std::make_shared<taskStatusTool>(this),
          std::make_shared<taskStopTool>(this), std::make_shared<taskSteerTool>(this)};
}

namespace {

// ", now doing <name>" when the card shows this task with a named operation.
std::string nowDoing(const core::Snapshot& snap, const TaskInfo& t) {
  // Returns "" unless the card shows this very task and names its current operation. For example,
  // a card on t2 doing "search" gives ", now doing search", placed inside the entry's parentheses.
  if (!snap.Task || snap.Task->ID != t.ID || !snap.Task->Operation ||
      snap.Task->Operation->Name.empty()) {
    return "";
  }
  return ", now doing " + snap.Task->Operation->Name;
}

}  // namespace

// Builds a multi-line report in a fixed order: answer, status, description, time running, current
// operation and steps, error, then the end of the output file. Trailing newlines are removed at
// the end.
std::string Host::describeTask(const TaskInfo& info) {
  std::string out;
  std::string_view result = TrimSpace(info.Result);
  const bool running = taskRunning(info);
  // A running task with no result yet gets no line about an answer.
  if (!result.empty()) {
    out += Sprintf("Its answer: %s\n", result);
  } else if (!running) {
    out += "It gave no answer.\n";
  }
  out += Sprintf("Task %s: %s\n", info.ID, reportStatus(info));
  if (!info.Description.empty()) out += Sprintf("What it is doing: %s\n", info.Description);
  // A zero StartedAt means the start is unknown, so the line is left out. roundDuration turns 95 s
  // into "1min".
  if (running && info.StartedAt != Time{}) {
    out += Sprintf("Running for %s\n", roundDuration(clock.Now() - info.StartedAt));
  }
  const core::Snapshot snap = state->Snapshot();
  // The card's operation and steps belong only to the task it shows, so they are used only when
  // the IDs match.
  if (running && snap.Task && snap.Task->ID == info.ID) {
    if (snap.Task->Operation && !snap.Task->Operation->Name.empty()) {
      out += Sprintf("Currently doing: %s\n", snap.Task->Operation->Name);
    }
    if (!snap.Task->Steps.empty()) {
      std::string steps;
      for (const std::string& s : snap.Task->Steps) {
        // Steps {"search", "read"} become "search → read".
        if (!steps.empty()) steps += " → ";
        steps += s;
      }
      out += Sprintf("Already did: %s\n", steps);
    }
  }
  if (!info.Error.empty()) out += Sprintf("Error: %s\n", info.Error);
  // At most the last 4096 bytes of the output file; readTail gives "" when there is no readable
  // file.
  std::string tail = readTail(info.OutputFile, 4096);
  if (!tail.empty()) out += "End of the output:\n" + tail + "\n";
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Lists every running task, then up to two ended tasks taken from the end of the list. It says "No
// task to report" when there is no task lane.
std::string Host::describeRunning() {
  std::shared_ptr<TaskCommand> cmd = taskCommand();
  if (!cmd) return "No task to report";
  std::vector<TaskInfo> all = cmd->ListTasks();
  const core::Snapshot snap = state->Snapshot();
  std::vector<TaskInfo> running = runningTasks(all);
  std::string out;
  if (!running.empty()) {
    out = Sprintf("%d running:", running.size());
    for (size_t i = 0; i < running.size(); ++i) {
      if (i > 0) out += "; ";
      const TaskInfo& t = running[i];
      out += Sprintf("%s %s (%s", t.ID, t.Description, reportStatus(t)) + nowDoing(snap, t) + ")";
    }
    out += ".";
  } else {
    out = "Nothing is running.";
  }
  std::string ended;
  int found = 0;
  // Walks the list backwards and skips running tasks, stopping after two ended ones.
  for (auto it = all.rbegin(); it != all.rend() && found < 2; ++it) {
    if (taskRunning(*it)) continue;
    // The post-increment puts a separator before every entry except the first.
    if (found++ > 0) ended += "; ";
    ended += Sprintf("%s %s", it->ID, reportStatus(*it));
  }
  if (found > 0) out += Sprintf("Recently finished: %s.", ended);
  return out;
}

// Returns "" when there is no lane or nothing runs. Otherwise it names at most five tasks and
// counts the rest: with 7 running, five entries are followed by "; and 2 more". The closing
// sentence tells the model how to use the task tools and not to speak the line.
std::string Host::backgroundLine() {
  std::shared_ptr<TaskCommand> cmd = taskCommand();
  if (!cmd) return "";
  std::vector<TaskInfo> running = runningTasks(cmd->ListTasks());
  if (running.empty()) return "";
  const core::Snapshot snap = state->Snapshot();
  std::string out = Sprintf("(%d background tasks are running:", running.size());
  for (size_t i = 0; i < running.size() && i < 5; ++i) {
    if (i > 0) out += "; ";
    const TaskInfo& t = running[i];
    out += Sprintf("%s \"%s\" (%s", t.ID, t.Description, reportStatus(t)) + nowDoing(snap, t) + ")";
  }
  if (running.size() > 5) out += Sprintf("; and %d more", running.size() - 5);
  out +=
      ". Call task_output once when asked for progress, task_stop to stop, task_start for new "
      "work. Do not read this line out.)";
  return out;
}

}  // namespace qv::runtimehost
