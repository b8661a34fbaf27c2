// Background tasks in the host: starting within the limit, stopping and looking up the task a
// request means, the task card and running count in the shared state, and the outcome of an
// ended task spoken in a fresh run or noted in the transcript.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/agentcore/runtime.h"
#include "internal/base/gofmt.h"
#include "internal/base/strings.h"
#include "internal/runtimehost/host.h"

namespace qv::runtimehost {
namespace {

// How long an announcement waits for the user to stop being heard, and for a run to end.
constexpr Duration quietWait = seconds(15);
// How often waitQuiet checks whether the user is still being heard.
constexpr Duration quietPoll = milliseconds(100);
// Upper bound on waiting for a busy run to end, applied on each claim attempt.
constexpr Duration runWait = seconds(30);
// Number of times speakPending tries to claim a run before giving up.
constexpr int claimTries = 3;
// Running tasks a limit message names.
constexpr size_t namedTasks = 5;

// Adapter that forwards each TaskCommand call directly to the agent runtime.
class agentTasks final : public TaskCommand {
 public:
  explicit agentTasks(std::shared_ptr<agentcore::Runtime> rt) : rt_(std::move(rt)) {}
  void CloseTasks(Duration timeout) override { rt_->CloseTasks(timeout); }
  std::vector<TaskInfo> ListTasks() override { return rt_->ListTasks(); }
  Result<TaskInfo> StartTask(const Context& ctx, std::string_view instruction,
                             const TaskOptions& opts,
                             std::function<void(const ToolProgress&)> progress) override {
    return rt_->StartTask(ctx, instruction, opts, std::move(progress));
  }
  std::pair<TaskInfo, Error> SteerTask(std::string_view id, std::string_view text) override {
    return rt_->SteerTask(id, text);
  }
  bool StopTask(std::string_view id) override { return rt_->StopTask(id); }
  std::optional<TaskInfo> TaskStatus(std::string_view id) override { return rt_->TaskStatus(id); }

 private:
  std::shared_ptr<agentcore::Runtime> rt_;
};

}  // namespace

// A null runtime gives a null command, which the host methods treat as having no task lane.
std::shared_ptr<TaskCommand> AgentTasks(std::shared_ptr<agentcore::Runtime> rt) {
  if (!rt) return nullptr;
  return std::make_shared<agentTasks>(std::move(rt));
}

// The Unknown flag wins only for a task that is not running. Explicit failed, killed and completed
// statuses come next, then running; anything else is Unknown.
core::TaskStatus cardStatus(const TaskInfo& t) {
  if (t.Unknown && !taskRunning(t)) return core::TaskStatus::Unknown;
  if (t.Status == agentcore::TaskFailed) return core::TaskStatus::Failed;
  if (t.Status == agentcore::TaskKilled) return core::TaskStatus::Stopped;
  if (t.Status == agentcore::TaskCompleted) return core::TaskStatus::Done;
  if (taskRunning(t)) return core::TaskStatus::Running;
  return core::TaskStatus::Unknown;
}

// Words for the model, based only on Status; unlike cardStatus, this ignores the Unknown flag.
std::string_view reportStatus(const TaskInfo& t) {
  if (t.Status == agentcore::TaskFailed) return "failed";
  if (t.Status == agentcore::TaskKilled) return "stopped";
  if (t.Status == agentcore::TaskRunning) return "running";
  if (t.Status == agentcore::TaskCompleted) return "completed";
  return "unknown";
}

// Keeps the input order, so back() is the last running task in the runtime's list.
std::vector<TaskInfo> runningTasks(const std::vector<TaskInfo>& all) {
  std::vector<TaskInfo> out;
  for (const TaskInfo& t : all) {
    if (taskRunning(t)) out.push_back(t);
  }
  return out;
}

// With 6 running and a limit of 6, five tasks are named, then "; and 1 more". The separator before
// "and" comes from the i > 0 step.
std::string fullReason(const std::vector<TaskInfo>& running, int limit) {
  std::string parts;
  for (size_t i = 0; i < running.size(); ++i) {
    if (i > 0) parts += "; ";
    if (i == namedTasks) {
      parts += Sprintf("and %d more", running.size() - namedTasks);
      break;
    }
    parts += Sprintf("%s: %s", running[i].ID, running[i].Description);
  }
  return Sprintf("%d tasks are already running; the limit is %d (%s). Stop one or wait for them.",
                 running.size(), limit, parts);
}

// Every name except these two counts as mutating, including names of unknown tools.
bool MutatingTool(std::string_view name) {
  return name != "task_output" && name != "memory_search";
}

// Returns the last limit bytes of a regular file. It gives "" for a blank path, an open or stat
// failure, a non-regular file or a read error.
std::string readTail(const std::string& path, size_t limit) {
  if (TrimSpace(path).empty()) return "";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  // Closes the descriptor on every return path below.
  struct closer {
    int fd;
    ~closer() { ::close(fd); }
  } closeFD{fd};
  struct stat st {};
  // Only regular files pass, since the size of a pipe or directory cannot place the tail.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return "";
  const off_t size = st.st_size;
  // With size 10000 and limit 4096, from is 5904 and 4096 bytes are read.
  const off_t from = size > static_cast<off_t>(limit) ? size - static_cast<off_t>(limit) : 0;
  std::string data(static_cast<size_t>(size - from), '\0');
  size_t got = 0;
  // Loops over short reads and retries EINTR. A zero read means the file shrank, and the resize
  // keeps only what arrived.
  while (got < data.size()) {
    ssize_t n = ::pread(fd, data.data() + got, data.size() - got, from + static_cast<off_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return "";
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  data.resize(got);
  // When the front was cut, the partial first line is dropped and an omission marker is put in its
  // place. A tail with no newline is kept whole.
  if (from > 0) {
    size_t nl = data.find('\n');
    if (nl != std::string::npos) data = "[earlier output omitted]\n" + data.substr(nl + 1);
  }
  while (!data.empty() && (data.back() == '\n' || data.back() == '\r')) data.pop_back();
  return data;
}

// Truncates rather than rounds: 59.9 s gives "59s" and 125 s gives "2min".
std::string roundDuration(Duration d) {
  const int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  if (secs < 60) return Sprintf("%ds", secs);
  return Sprintf("%dmin", secs / 60);
}

// Copies the shared pointer under mu, so callers can use the command after the lock is released.
std::shared_ptr<TaskCommand> Host::taskCommand() {
  std::lock_guard<std::mutex> lock(mu);
  return tasks;
}

// A limit of zero or less is treated as 1.
int Host::taskLimit() {
  std::lock_guard<std::mutex> lock(mu);
  return limit > 0 ? limit : 1;
}

Result<TaskInfo> Host::StartTask(std::string_view instruction) {
  return startTask(instruction, TaskOptions{});
}

// taskMu is held from the count through the start, so two concurrent starts cannot both pass the
// limit check. A refusal is also written to the transcript as a system line. Progress from the
// task reaches OnTaskProgress through this host.
Result<TaskInfo> Host::startTask(std::string_view instruction, const TaskOptions& opts) {
  std::shared_ptr<TaskCommand> cmd = taskCommand();
  if (!cmd) return qv::New("runtimehost: no background task lane is configured");
  std::lock_guard<std::mutex> cardLock(taskMu);
  std::vector<TaskInfo> running = runningTasks(cmd->ListTasks());
  const int max = taskLimit();
  if (static_cast<int>(running.size()) >= max) {
    std::string reason = fullReason(running, max);
    state->AppendTranscript("system", reason);
    return qv::New(reason);
  }
  Result<TaskInfo> t =
      cmd->StartTask(base, instruction, opts, [this](const ToolProgress& p) { OnTaskProgress(p); });
  if (!t) return t.error();
  // Runs while taskMu is still held, as the Locked suffix requires.
  publishTasksLocked();
  return t;
}

// A blank id stops the task that stopTarget picks. Returns false when there is no lane or no
// target.
bool Host::StopTask(std::string_view id) {
  std::shared_ptr<TaskCommand> cmd = taskCommand();
  if (!cmd) return false;
  std::string target(TrimSpace(id));
  if (target.empty()) {
    std::optional<TaskInfo> t = stopTarget(cmd->ListTasks());
    if (!t) return false;
    target = t->ID;
  }
  return cmd->StopTask(target);
}

// Prefers the running task shown on the card when the card itself says Running. Otherwise it takes
// the last running task in the list.
std::optional<TaskInfo> Host::stopTarget(const std::vector<TaskInfo>& all) {
  std::vector<TaskInfo> running = runningTasks(all);
  if (running.empty()) return std::nullopt;
  const core::Snapshot snap = state->Snapshot();
  if (snap.Task && snap.Task->Status == core::TaskStatus::Running) {
    for (const TaskInfo& t : running) {
      if (t.ID == snap.Task->ID) return t;
    }
  }
  return running.back();
}

std::optional<TaskInfo> Host::cancelTarget() {
  std::shared_ptr<TaskCommand> cmd = taskCommand();
  if (!cmd) return std::nullopt;
  return stopTarget(cmd->ListTasks());
}

// An explicit id is looked up directly. A blank id gives the last running task, or else the last
// task in the list, or else nothing.
std::optional<TaskInfo> Host::TaskStatus(std::string_view id) {
  std::shared_ptr<TaskCommand> cmd = taskCommand();
  if (!cmd) return std::nullopt;
  if (!TrimSpace(id).empty()) return cmd->TaskStatus(TrimSpace(id));
  std::vector<TaskInfo> all = cmd->ListTasks();
  std::vector<TaskInfo> running = runningTasks(all);
  if (!running.empty()) return running.back();
  if (!all.empty()) return all.back();
  return std::nullopt;
}

int Host::runningCount() {
  std::shared_ptr<TaskCommand> cmd = taskCommand();
  return cmd ? static_cast<int>(runningTasks(cmd->ListTasks()).size()) : 0;
}

// Each running task whose ID differs from id adds 1, since the bool converts to 0 or 1.
int Host::runningCountExcept(std::string_view id) {
  std::shared_ptr<TaskCommand> cmd = taskCommand();
  if (!cmd) return 0;
  int n = 0;
  for (const TaskInfo& t : runningTasks(cmd->ListTasks())) n += t.ID != id;
  return n;
}

std::string Host::runningIDs() {
  std::shared_ptr<TaskCommand> cmd = taskCommand();
  if (!cmd) return "";
  std::string out;
  for (const TaskInfo& t : runningTasks(cmd->ListTasks())) {
    if (!out.empty()) out += "; ";
    out += t.ID + " (" + t.Description + ")";
  }
  return out;
}

// Updates the running count. It then puts the last running task on the card unless the card
// already shows it; with nothing running, the card is left alone. Callers hold taskMu.
void Host::publishTasksLocked() {
  std::shared_ptr<TaskCommand> cmd = taskCommand();
  if (!cmd) return;
  std::vector<TaskInfo> running = runningTasks(cmd->ListTasks());
  state->SetRunningTasks(static_cast<int>(running.size()));
  if (running.empty()) return;
  const TaskInfo& t = running.back();
  const core::Snapshot snap = state->Snapshot();
  if (snap.Task && snap.Task->ID == t.ID) return;
  core::Task card;
  card.ID = t.ID;
  card.Title = t.Description;
  card.Status = cardStatus(t);
  (void)state->SetTask(std::move(card));
}

// Does nothing for an empty ID or a task whose status still maps to Running.
void Host::finishCard(const TaskInfo& info) {
  core::TaskStatus s = cardStatus(info);
  if (info.ID.empty() || s == core::TaskStatus::Running) return;
  state->FinishTask(info.ID, s);
}

void Host::clearFinishedCard() {
  std::lock_guard<std::mutex> cardLock(taskMu);
  state->ClearFinishedTask();
}

// Progress without a tool name is ignored. Otherwise the tool is added to the task's steps and
// made its current operation; results of both state calls are discarded.
void Host::OnTaskProgress(const ToolProgress& p) {
  if (TrimSpace(p.Tool).empty()) return;
  (void)state->AppendTaskStep(p.TaskID, p.Tool);
  core::Operation op;
  op.Name = p.Tool;
  op.Args = p.Args;
  (void)state->SetTaskOperation(p.TaskID, std::move(op));
}

void Host::OnTaskResumed(const TaskInfo& info) {
  if (info.ID.empty()) return;
  std::lock_guard<std::mutex> cardLock(taskMu);
  publishTasksLocked();
}

// The card is updated under taskMu first. A spoken end with an open session is announced by
// speakPending on its own thread. Without an open session, a localized line is written to the
// transcript instead.
void Host::OnTaskEnded(const TaskInfo& info, bool speak) {
  {
    std::lock_guard<std::mutex> cardLock(taskMu);
    finishCard(info);
    publishTasksLocked();
  }
  if (info.ID.empty() || !speak) return;
  if (state->Snapshot().SessionOpen) {
    timing->taskEnded();
    spawn([this] { speakPending(); });
    return;
  }
  const i18n::Messages m = messages();
  std::string_view word = m.TaskStatus.Unknown;
  // Maps the runtime status to its localized word; statuses not listed keep the Unknown word.
  if (info.Status == agentcore::TaskRunning) {
    word = m.TaskStatus.Running;
  } else if (info.Status == agentcore::TaskKilled) {
    word = m.TaskStatus.Stopped;
  } else if (info.Status == agentcore::TaskCompleted) {
    word = m.TaskStatus.Done;
  } else if (info.Status == agentcore::TaskFailed) {
    word = m.TaskStatus.Failed;
  }
  state->AppendTranscript("system", Sprintf(m.Voice.TaskEndedFmt, info.Description, word));
}

// Each hook captures a copy of link instead of this, and reaches the host only through link->with.
Host::taskHooks Host::TaskHooks() {
  taskHooks h;
  h.Progress = [link = link](const ToolProgress& p) {
    link->with([&](Host& host) { host.OnTaskProgress(p); });
  };
  h.Resumed = [link = link](const TaskInfo& t) {
    link->with([&](Host& host) { host.OnTaskResumed(t); });
  };
  h.Ended = [link = link](const TaskInfo& t, bool speak) {
    link->with([&](Host& host) { host.OnTaskEnded(t, speak); });
  };
  return h;
}

// Returns true once nothing is being heard. It returns false when the bound passes or when Sleep
// returns true.
bool Host::waitQuiet(Duration bound) {
  const Time until = clock.Now() + bound;
  while (state->Snapshot().Hearing) {
    if (clock.Now() >= until) return false;
    if (Sleep(base, quietPoll, clock)) return false;
  }
  return true;
}

// The generation is taken before any waiting and is passed to each claim. After a failed claim it
// waits up to runWait for the current run to finish, and between attempts it waits for quiet
// again. If a wait on the run fails, it returns without speaking.
void Host::speakPending() {
  const uint64_t generation = state->Snapshot().Generation;
  waitQuiet(quietWait);
  std::optional<runClaim> c;
  for (int attempt = 0; attempt < claimTries; ++attempt) {
    c = claimRun(base, generation);
    if (c) break;
    std::shared_ptr<Event> current;
    {
      std::lock_guard<std::mutex> lock(mu);
      // running and runDone are read together under mu, so the event belongs to the run that was
      // seen.
      current = running ? runDone : nullptr;
    }
    if (current) {
      auto [wait, stopWait] = WithTimeout(base, runWait, clock);
      Error err = current->Wait(wait);
      stopWait();
      if (err) return;  // the run went on too long, or the host is closing
    }
    if (attempt + 1 < claimTries) waitQuiet(quietWait);
  }
  if (!c) return;

  std::shared_ptr<Runtime> r;
  // Clears lastText and takes the runtime only while this claim is the active run.
  const bool active = withActiveRun(c->ctx, c->done, [&] {
    std::lock_guard<std::mutex> lock(mu);
    lastText.clear();
    r = rt;
  });
  if (active && r) {
    timing->announcing();
    const Context runCtx = c->ctx;
    const std::shared_ptr<Event> done = c->done;
    AgentSink sink = [this, runCtx, done](const AgentEvent& ev) {
      return observeRun(runCtx, done, ev);
    };
    const Error err = r->RunPending(runCtx, sink);
    std::function<void()> hook;
    // The follow-up is chosen inside the active run but called after withActiveRun returns.
    withActiveRun(runCtx, done, [&] { hook = afterRun(r, err, false); });
    if (hook) hook();
  }
  // Reached by every path that claimed a run, spoken or not.
  releaseRun(c->cancel, c->done);
}

}  // namespace qv::runtimehost
