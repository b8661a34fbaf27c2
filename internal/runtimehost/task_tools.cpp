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

Error readToolArgs(std::string_view tool, std::string_view args,
                   std::span<const std::string_view> names, std::vector<std::string>* out) {
  if (Error err = decodeToolArgs(args, names, out)) {
    return Errorf("%s: could not parse the arguments: %w", tool, err);
  }
  return nullptr;
}

namespace {

core::ToolResult textResult(std::string text) {
  core::ToolResult r;
  r.Text = std::move(text);
  return r;
}

core::ToolResult failure(const Error& err) {
  core::ToolResult r;
  r.Err = err;
  r.Text = err.Text();
  return r;
}

core::ToolResult failure(std::string text) { return failure(qv::New(std::move(text))); }

}  // namespace

class taskStartTool final : public core::Tool {
 public:
  explicit taskStartTool(Host* h) : h_(h) {}
  std::string Name() const override { return "task_start"; }
  core::ToolResult Execute(const Context&, const core::Operation& op) override {
    static constexpr std::string_view keys[] = {"instruction"};
    std::vector<std::string> args;
    if (Error err = readToolArgs(Name(), op.Args, keys, &args)) return failure(err);
    Result<TaskInfo> t = h_->startTask(args[0], TaskOptions{});
    if (!t) return failure(t.error());
    const int running = h_->runningCount();
    std::string text =
        Sprintf("Handed %s (%s) to the background. Keep talking.", t->ID, t->Description);
    if (running >= 2) text += Sprintf(" %d are running now.", running);
    return textResult(std::move(text));
  }

 private:
  Host* h_;
};

class taskStatusTool final : public core::Tool {
 public:
  explicit taskStatusTool(Host* h) : h_(h) {}
  std::string Name() const override { return "task_output"; }
  core::ToolResult Execute(const Context&, const core::Operation& op) override {
    static constexpr std::string_view keys[] = {"task_id"};
    std::vector<std::string> args(1);
    if (!op.Args.empty()) {
      if (Error err = readToolArgs(Name(), op.Args, keys, &args)) return failure(err);
    }
    std::string_view id = TrimSpace(args[0]);
    if (id.empty()) return textResult(h_->describeRunning());
    std::shared_ptr<TaskCommand> cmd = h_->taskCommand();
    std::optional<TaskInfo> t = cmd ? cmd->TaskStatus(id) : std::nullopt;
    if (!t) return failure("No task to report");
    return textResult(h_->describeTask(*t));
  }

 private:
  Host* h_;
};

class taskStopTool final : public core::Tool {
 public:
  explicit taskStopTool(Host* h) : h_(h) {}
  std::string Name() const override { return "task_stop"; }
  core::ToolResult Execute(const Context&, const core::Operation& op) override {
    static constexpr std::string_view keys[] = {"task_id"};
    std::vector<std::string> args(1);
    if (!op.Args.empty()) {
      if (Error err = readToolArgs(Name(), op.Args, keys, &args)) return failure(err);
    }
    std::string_view id = TrimSpace(args[0]);
    if (id.empty()) {
      const int running = h_->runningCount();
      if (running > 1) {
        return failure(
            Sprintf("%d tasks are running; say which one: %s", running, h_->runningIDs()));
      }
    }
    if (!h_->StopTask(id)) return failure("Nothing is running to stop");
    return textResult(
        "Asked it to stop. If it is stuck in an operation that ignores the stop, the card stays "
        "on \"running\" and I will not say it stopped.");
  }

 private:
  Host* h_;
};

class taskSteerTool final : public core::Tool {
 public:
  explicit taskSteerTool(Host* h) : h_(h) {}
  std::string Name() const override { return "task_steer"; }
  core::ToolResult Execute(const Context&, const core::Operation& op) override {
    static constexpr std::string_view noTask = "No running task to pass this to.";
    static constexpr std::string_view keys[] = {"task_id", "text"};
    std::vector<std::string> args(2);
    if (!op.Args.empty()) {
      if (Error err = readToolArgs(Name(), op.Args, keys, &args)) return failure(err);
    }
    std::shared_ptr<TaskCommand> cmd = h_->taskCommand();
    if (!cmd) return failure(std::string(noTask));
    std::string id(TrimSpace(args[0]));
    if (id.empty()) {
      std::vector<TaskInfo> all = cmd->ListTasks();
      std::vector<TaskInfo> running = runningTasks(all);
      if (running.size() > 1) {
        return failure(
            Sprintf("%d tasks are running; say which one: %s", running.size(), h_->runningIDs()));
      }
      std::optional<TaskInfo> target = h_->stopTarget(all);
      if (running.empty() || !target) return failure(std::string(noTask));
      id = target->ID;
    }
    auto [info, err] = cmd->SteerTask(id, args[1]);
    if (!err) {
      return textResult(Sprintf("Passed to %s (%s). It reads it before its next step.", info.ID,
                                info.Description));
    }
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

 private:
  Host* h_;
};

std::vector<std::shared_ptr<core::Tool>> Host::TaskTools() {
  return {std::make_shared<taskStartTool>(this), std::make_shared<taskStatusTool>(this),
          std::make_shared<taskStopTool>(this), std::make_shared<taskSteerTool>(this)};
}

namespace {

// ", now doing <name>" when the card shows this task with a named operation.
std::string nowDoing(const core::Snapshot& snap, const TaskInfo& t) {
  if (!snap.Task || snap.Task->ID != t.ID || !snap.Task->Operation ||
      snap.Task->Operation->Name.empty()) {
    return "";
  }
  return ", now doing " + snap.Task->Operation->Name;
}

}  // namespace

std::string Host::describeTask(const TaskInfo& info) {
  std::string out;
  std::string_view result = TrimSpace(info.Result);
  const bool running = taskRunning(info);
  if (!result.empty()) {
    out += Sprintf("Its answer: %s\n", result);
  } else if (!running) {
    out += "It gave no answer.\n";
  }
  out += Sprintf("Task %s: %s\n", info.ID, reportStatus(info));
  if (!info.Description.empty()) out += Sprintf("What it is doing: %s\n", info.Description);
  if (running && info.StartedAt != Time{}) {
    out += Sprintf("Running for %s\n", roundDuration(clock.Now() - info.StartedAt));
  }
  const core::Snapshot snap = state->Snapshot();
  if (running && snap.Task && snap.Task->ID == info.ID) {
    if (snap.Task->Operation && !snap.Task->Operation->Name.empty()) {
      out += Sprintf("Currently doing: %s\n", snap.Task->Operation->Name);
    }
    if (!snap.Task->Steps.empty()) {
      std::string steps;
      for (const std::string& s : snap.Task->Steps) {
        if (!steps.empty()) steps += " → ";
        steps += s;
      }
      out += Sprintf("Already did: %s\n", steps);
    }
  }
  if (!info.Error.empty()) out += Sprintf("Error: %s\n", info.Error);
  std::string tail = readTail(info.OutputFile, 4096);
  if (!tail.empty()) out += "End of the output:\n" + tail + "\n";
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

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
  for (auto it = all.rbegin(); it != all.rend() && found < 2; ++it) {
    if (taskRunning(*it)) continue;
    if (found++ > 0) ended += "; ";
    ended += Sprintf("%s %s", it->ID, reportStatus(*it));
  }
  if (found > 0) out += Sprintf("Recently finished: %s.", ended);
  return out;
}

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
