// The runner of background tasks: ids, output files, entries, threads and the end notice.

#include "internal/agentcore/task_runtime.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/base/atomic_file.h"
#include "internal/base/gofmt.h"
#include "internal/base/random.h"
#include "internal/base/strings.h"

namespace qv::agentcore {
namespace {

// These markers wrap the id in the end notice, and notificationID reads it back out.
constexpr std::string_view idOpen = "<task-id>";
constexpr std::string_view idClose = "</task-id>";

// A fresh, empty output file named after the task; never an existing one.
Result<std::pair<std::string, int>> createOutput(const std::string& dir, const std::string& id) {
  if (Error err = EnsureDir(dir)) return err;
  // At most four names are tried. O_EXCL never opens an existing file, so an EEXIST collision
  // retries with a new suffix. O_NOFOLLOW refuses a symlink as the final path part.
  for (int attempt = 0;; ++attempt) {
    std::string rnd = RandomHex(6);
    if (rnd.empty()) return qv::New("random source unavailable");
    std::string path = dir + "/" + id + "-" + rnd + ".jsonl";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) return std::make_pair(path, fd);
    if (errno != EEXIST || attempt >= 3) {
      return qv::New(Cat("open ", path, ": ", std::strerror(errno)));
    }
  }
}

}  // namespace

// Takes the text between the first <task-id> and the next </task-id>, trimmed, and returns "" if
// either marker is missing. For example, "<task-id> subagent-2 </task-id>" gives "subagent-2".
std::string notificationID(std::string_view text) {
  size_t open = text.find(idOpen);
  if (open == std::string_view::npos) return "";
  size_t from = open + idOpen.size();
  size_t close = text.find(idClose, from);
  if (close == std::string_view::npos) return "";
  return std::string(TrimSpace(text.substr(from, close - from)));
}

// Applies fn to the live entry under the runtime lock; if the id is unknown, nothing happens.
void taskHandle::Update(const std::function<void(taskEntry&)>& fn) {
  std::lock_guard<std::mutex> lock(rt_->mu_);
  auto it = rt_->slots_.find(id_);
  if (it != rt_->slots_.end()) fn(it->second.entry);
}

taskRuntime::taskRuntime(std::string dir, taskEndHook onEnd, qv::Clock* clock)
    : dir_(std::move(dir)), onEnd_(std::move(onEnd)), clock_(clock) {}

// Stops every task and waits until active_ is 0. It then joins the threads outside the lock,
// because run() needs the lock for its last steps.
taskRuntime::~taskRuntime() {
  StopAll();
  std::map<std::string, std::thread> threads;
  std::vector<std::thread> finished;
  {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return active_ == 0; });
    threads = std::move(threads_);
    finished = std::move(finished_);
  }
  for (auto& [id, t] : threads) {
    if (t.joinable()) t.join();
  }
  for (std::thread& t : finished) {
    if (t.joinable()) t.join();
  }
}

void taskRuntime::reapLocked() {
  // Threads of done tasks are joined by the next start or by the destructor; a thread cannot
  // join itself, so each moves to `finished_` when its task is done.
  std::vector<std::thread> done = std::move(finished_);
  finished_.clear();
  for (std::thread& t : done) {
    // Start can run on a task's own thread; that thread stays in finished_ for a later join, since
    // a thread cannot join itself.
    if (t.get_id() == std::this_thread::get_id()) {
      finished_.push_back(std::move(t));
    } else if (t.joinable()) {
      t.join();  // its task is done: the join only waits for the thread's last instructions
    }
  }
}

// The id comes from the type and a counter, so the first "subagent" gets "subagent-1". The output
// file is created outside the lock. The slot is registered and the thread launched under one lock,
// so run() always finds its slot.
Result<taskEntry> taskRuntime::Start(const Context& ctx, taskWork work,
                                     const taskRequest& request) {
  std::string id;
  {
    std::lock_guard<std::mutex> lock(mu_);
    reapLocked();
    // The counter advances even if creating the output file then fails, so ids are never reused.
    id = Cat(request.Type, "-", ++next_);
  }
  std::string path;
  int fd = -1;
  if (!dir_.empty()) {
    Result<std::pair<std::string, int>> out = createOutput(dir_, id);
    if (!out) return Errorf("task: create output: %w", out.error());
    std::tie(path, fd) = *out;
  }
  // The task's cancellation is its own; the starter's values still reach it.
  auto [taskCtx, cancel] = WithCancel(WithoutCancel(ctx));
  taskEntry e;
  e.ID = id;
  e.Type = request.Type;
  e.Agent = request.Agent;
  e.Description = request.Description;
  e.Prompt = request.Prompt;
  e.Status = "running";
  e.StartedAt = clock_ != nullptr ? clock_->Now() : RealClock().Now();
  e.OutputFile = path;
  std::lock_guard<std::mutex> lock(mu_);
  slot& s = slots_[id];
  s.entry = e;
  s.cancel = cancel;
  order_.push_back(id);
  ++active_;
  // The lock is held here, and run() takes it before touching threads_, so the thread cannot move
  // itself to finished_ before this assignment ends.
  threads_[id] = std::thread(&taskRuntime::run, this, id, taskCtx, std::move(work), fd);
  return e;
}

// Sets the final status in order: a stop wins over an error, which wins over success. It then
// cancels the task context, sends the end notice without the lock, and only then marks the slot
// done.
void taskRuntime::run(std::string id, Context ctx, taskWork work, int fd) {
  taskHandle handle(this, id);
  Error err = work(ctx, handle);
  // A failure to close the output file is reported only when the work itself succeeded.
  if (fd >= 0 && ::close(fd) != 0 && !err) {
    err = Errorf("close output: %w", qv::New(std::strerror(errno)));
  }
  CancelFunc cancel;
  {
    std::lock_guard<std::mutex> lock(mu_);
    slot& s = slots_[id];
    s.entry.EndedAt = clock_ != nullptr ? clock_->Now() : RealClock().Now();
    if (s.stopped) {
      s.entry.Status = "killed";
    } else if (err) {
      s.entry.Status = "failed";
      s.entry.Error = err.Text();
    } else {
      s.entry.Status = "completed";
    }
    cancel = s.cancel;
  }
  if (cancel) cancel();
  // The hook runs without mu_, so it can call back into Get or List without deadlock.
  if (onEnd_) {
    AgentMessage note = TextMessage(
        llm::Role::User, Cat("<task-notification>", idOpen, id, idClose, "</task-notification>"),
        KindTaskNotification);
    onEnd_(note);
  }
  std::lock_guard<std::mutex> lock(mu_);
  // done is set after the hook, so Wait returns only once the notice has gone out.
  slots_[id].done = true;
  --active_;
  auto it = threads_.find(id);
  if (it != threads_.end()) {
    finished_.push_back(std::move(it->second));
    threads_.erase(it);
  }
  cv_.notify_all();
}

std::optional<taskEntry> taskRuntime::Get(const std::string& id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = slots_.find(id);
  if (it == slots_.end()) return std::nullopt;
  return it->second.entry;
}

// Entries are listed in start order.
std::vector<taskEntry> taskRuntime::List() {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<taskEntry> out;
  for (const std::string& id : order_) out.push_back(slots_[id].entry);
  return out;
}

// Returns false for an unknown id, an ended task or one already stopped. The cancel runs outside
// the lock.
bool taskRuntime::Stop(const std::string& id) {
  CancelFunc cancel;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = slots_.find(id);
    if (it == slots_.end() || it->second.entry.Status != "running" || it->second.stopped) {
      return false;
    }
    it->second.stopped = true;
    cancel = it->second.cancel;
  }
  if (cancel) cancel();
  return true;
}

void taskRuntime::StopAll() {
  std::vector<std::string> ids;
  {
    std::lock_guard<std::mutex> lock(mu_);
    ids = order_;
  }
  for (const std::string& id : ids) Stop(id);
}

// Returns true if every task ended within the bound.
bool taskRuntime::WaitIdle(Duration bound) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, bound, [this] { return active_ == 0; });
}

// The OnDone hook takes the lock before notifying, so a cancel cannot slip in between the Err
// check and the wait and be missed. Returns nullptr when the task is done, the context's error on
// cancel, and an error for an unknown id.
Error taskRuntime::Wait(const Context& ctx, const std::string& id) {
  auto wake = ctx.OnDone([this] {
    std::lock_guard<std::mutex> lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    auto it = slots_.find(id);
    if (it == slots_.end()) return Errorf("task %s not found", id);
    if (it->second.done) return nullptr;
    if (Error err = ctx.Err()) return err;
    cv_.wait(lock);
  }
}

}  // namespace qv::agentcore
