// command_run: starting the program below its init, capturing its output within the shared
// budget, ending everything it started on time-out or cancellation, and deciding the outcome.
//
// One call runs on the caller's thread alone: a poll loop reads both pipes whenever they hold
// data, notices the child's exit through the init's status pipe and the end of the run context
// through an eventfd, and keeps the deadlines of the signals and waits. No thread is started,
// so nothing has to be woken or joined between the child's exit and the report.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>

#include "internal/base/gofmt.h"
#include "internal/base/utf8.h"
#include "internal/fspath/root.h"
#include "internal/fspath/within.h"
#include "internal/security/canonical.h"
#include "internal/tools/command.h"
#include "internal/tools/command_args.h"
#include "internal/tools/command_init.h"
#include "internal/tools/sys_error.h"
#include "internal/tools/workspace_walk.h"

extern char** environ;

namespace qv::tools {
namespace {

using steady = std::chrono::steady_clock;

// What both streams may keep together.
struct commandBudget {
  size_t left = commandOutputLimit;

  size_t take(size_t n) {
    size_t grant = std::min(n, left);
    left -= grant;
    return grant;
  }
};

struct commandStream {
  commandBudget* budget;
  std::string buf;
  bool truncated = false;

  // Keeps what the budget grants; the rest is dropped, never left in the pipe.
  void Write(const char* p, size_t n) {
    size_t grant = budget->take(n);
    buf.append(p, grant);
    if (grant < n) truncated = true;
  }
};

// The state of one run while it waits: the pipes with their streams, the child, the run
// context's wake-up, and the watcher's pending SIGKILL.
class runLoop {
 public:
  runLoop(int outFd, int errFd, commandStream* out, commandStream* err, commandInit* tree,
          Duration termGrace)
      : fds_{outFd, errFd}, streams_{out, err}, tree_(tree), termGrace_(termGrace) {}

  bool pipesOpen() const { return fds_[0] >= 0 || fds_[1] >= 0; }

  // Waits at most `timeout` (forever when negative) for output, which it reads, or for one of
  // the extra descriptors to become readable: the result has bit 0 for `child`, bit 1 for
  // `wake`. A descriptor of -1 is not watched.
  int wait(Duration timeout, int child, int wake) {
    if (killAt_) {
      Duration toKill = *killAt_ - steady::now();
      timeout = timeout < Duration::zero() ? toKill : std::min(timeout, toKill);
      timeout = std::min(timeout, std::chrono::duration_cast<Duration>(commandPollInterval));
    }
    struct pollfd p[4] = {
        {fds_[0], POLLIN, 0}, {fds_[1], POLLIN, 0}, {child, POLLIN, 0}, {wake, POLLIN, 0}};
    int ms = -1;
    if (timeout >= Duration::zero()) {
      ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(timeout).count());
    }
    int events = 0;
    if (::poll(p, 4, ms) > 0) {
      for (int i = 0; i < 2; ++i) {
        if (p[i].revents != 0) read(i);
      }
      if (p[2].revents != 0) events |= 1;
      if (p[3].revents != 0) events |= 2;
    }
    watch();
    return events;
  }

  // The watcher's duty once the run context has ended: SIGTERM to the group now, SIGKILL after
  // the grace unless the group is gone by then.
  void startTermination() {
    if (killAt_ || terminated_) return;
    terminated_ = true;
    (void)tree_->terminate();
    killAt_ = steady::now() + termGrace_;
  }
  bool terminationStarted() const { return terminated_; }

  // True as soon as the group is gone; false when `d` passed with it alive. Output is read
  // and the watcher's deadline kept meanwhile.
  bool waitGone(Duration d) {
    const auto deadline = steady::now() + d;
    for (;;) {
      if (!tree_->alive()) {
        killAt_.reset();  // the watcher ends with the group
        return true;
      }
      if (steady::now() >= deadline) return false;
      (void)wait(std::min<Duration>(deadline - steady::now(), commandPollInterval), -1, -1);
    }
  }

  // Reads until both pipes end or `d` has passed; false when they are still open.
  bool drain(Duration d) {
    const auto deadline = steady::now() + d;
    while (pipesOpen()) {
      Duration left = deadline - steady::now();
      if (left <= Duration::zero()) return false;
      (void)wait(left, -1, -1);
    }
    return true;
  }

 private:
  void read(int i) {
    char buf[16384];
    ssize_t got = ::read(fds_[i], buf, sizeof buf);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (got <= 0) {
      fds_[i] = -1;  // ended (the owner closes it)
      return;
    }
    streams_[i]->Write(buf, static_cast<size_t>(got));
  }

  void watch() {
    if (!killAt_) return;
    if (!tree_->alive()) {
      killAt_.reset();
    } else if (steady::now() >= *killAt_) {
      (void)tree_->kill();
      killAt_.reset();
    }
  }

  int fds_[2];
  commandStream* streams_[2];
  commandInit* tree_;
  const Duration termGrace_;
  std::optional<steady::time_point> killAt_;
  bool terminated_ = false;
};

std::string signalText(int sig) {
  const char* d = ::sigdescr_np(sig);
  std::string s = d != nullptr ? d : "signal " + std::to_string(sig);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

Error makePipe(int ends[2]) {
  if (::pipe2(ends, O_CLOEXEC) != 0) return sysErr(errno);
  ends[0] = aboveStdio(ends[0]);
  ends[1] = aboveStdio(ends[1]);
  if (ends[0] < 0 || ends[1] < 0) {
    int err = errno;
    if (ends[0] >= 0) ::close(ends[0]);
    if (ends[1] >= 0) ::close(ends[1]);
    return sysErr(err);
  }
  return nullptr;
}

// Removes an incomplete character at the very end (at most 4 bytes are looked at).
std::string_view trimPartialRune(std::string_view s) {
  for (size_t back = 1; back <= 4 && back <= s.size(); ++back) {
    unsigned char c = static_cast<unsigned char>(s[s.size() - back]);
    if (c < 0x80) return s;
    if ((c & 0xC0) == 0x80) continue;
    size_t want = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (want > back) s.remove_suffix(back);
    return s;
  }
  return s;
}

class commandTool final : public core::Tool {
 public:
  commandTool(std::string workspace, CommandOptions opts)
      : workspace_(std::move(workspace)), opts_(std::move(opts)) {}

  std::string Name() const override { return "command_run"; }
  core::ToolResult Execute(const Context& ctx, const core::Operation& op) override;

 private:
  core::ToolResult run(const Context& ctx, const CommandArgs& args, const std::string& workdir);

  const std::string workspace_;
  const CommandOptions opts_;
};

core::ToolResult failure(Error err, core::TaskStatus status = core::TaskStatus::Failed) {
  std::string text = err.Text();
  return {std::move(text), "command_run", status, std::move(err)};
}

core::ToolResult commandTool::Execute(const Context& ctx, const core::Operation& op) {
  if (op.Name != "command_run") return failure(Errorf("unsupported operation %q", op.Name));
  if (Result<std::string> canonical = security::canonicalArgs(op); !canonical) {
    return failure(canonical.error());
  }
  Result<CommandArgs> args = decodeCommandArgs(op.Args);
  if (!args) return failure(args.error());
  if (Error err = validateCommand(args->executable, args->argv)) return failure(err);
  Result<std::string> workdir = resolveWorkdir(op.Workdir, workspace_);
  if (!workdir) return failure(workdir.error());
  return run(ctx, *args, *workdir);
}

core::ToolResult commandTool::run(const Context& ctx, const CommandArgs& args,
                                  const std::string& workdir) {
  auto [runCtx, release] =
      opts_.RunContext ? opts_.RunContext(ctx) : WithTimeout(ctx, opts_.Timeout);
  struct Release {
    CancelFunc& f;
    ~Release() {
      if (f) f();
    }
  } releaseAtEnd{release};
  if (Error err = runCtx.Err()) {
    return {"command not started: " + err.Text(), "command_run", core::TaskStatus::Stopped, err};
  }

  int outPipe[2], errPipe[2];
  if (Error e = makePipe(outPipe)) return failure(Errorf("create stdout pipe: %w", e));
  fspath::File outRead(outPipe[0]), outWrite(outPipe[1]);
  if (Error e = makePipe(errPipe)) return failure(Errorf("create stderr pipe: %w", e));
  fspath::File errRead(errPipe[0]), errWrite(errPipe[1]);

  std::vector<std::string> argvText{args.executable};
  argvText.insert(argvText.end(), args.argv.begin(), args.argv.end());
  std::vector<std::string> own;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) own.emplace_back(*e);
  Result<std::unique_ptr<commandInit>> started =
      commandInit::Start({args.executable, std::move(argvText), commandEnv(own, workdir), workdir,
                          outWrite.fd(), errWrite.fd(), opts_.Namespaces});
  (void)outWrite.Close();
  (void)errWrite.Close();
  if (!started) return failure(Errorf("start %s: %w", args.executable, started.error()));
  commandInit& tree = **started;

  commandBudget budget;
  commandStream out{&budget, {}, false}, err{&budget, {}, false};
  runLoop loop(outRead.fd(), errRead.fd(), &out, &err, &tree, opts_.TermGrace);

  // The end of the run context, from whichever thread ends it.
  auto wake = std::make_shared<fspath::File>(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  Context::Registration onDone = runCtx.OnDone([wake] {
    uint64_t one = 1;
    (void)!::write(wake->fd(), &one, sizeof one);
  });

  int status = 0;
  Error waitErr;
  for (bool exited = false; !exited;) {
    // Once the command is being ended the wake-up has done its work (and stays readable).
    const int wakeFd = loop.terminationStarted() ? -1 : wake->fd();
    int events = loop.wait(Duration(-1), tree.exitFd(), wakeFd);
    if ((events & 2) != 0) loop.startTermination();
    if ((events & 1) != 0) {
      Result<int> got = tree.exitStatus();
      if (got) {
        status = *got;
      } else {
        waitErr = got.error();
      }
      exited = true;
    }
  }
  onDone.Release();

  const bool timedOut = Is(runCtx.Err(), ErrDeadlineExceeded) && !ctx.Err();
  const bool stopped = ctx.Err() || timedOut;
  bool leftovers = false;
  bool groupGone;
  if (!stopped) {
    if (tree.alive() && !loop.waitGone(commandLeftoverGrace)) {
      (void)tree.terminate();
      if (!loop.waitGone(opts_.TermGrace)) {
        (void)tree.kill();
        (void)loop.waitGone(opts_.TermGrace);
      }
      leftovers = true;
    }
    groupGone = !tree.alive();
  } else {
    // Also when the call was cancelled just after the child exited: what it left behind is
    // ended, not left running.
    if (tree.alive()) loop.startTermination();
    groupGone = loop.waitGone(opts_.GroupGrace);
  }

  // A detached process may hold the pipes open: they are given up after the grace.
  const bool drainTimedOut = !loop.drain(opts_.DrainGrace);
  (void)outRead.Close();
  (void)errRead.Close();

  // Escaped before the cap, so that the report never grows past the budget.
  std::string outText = commandEscape(commandUTF8(out.buf, out.truncated));
  std::string errText = commandEscape(commandUTF8(err.buf, err.truncated));
  const bool capped = commandCapUTF8Shared(&outText, &errText, commandOutputLimit);
  const bool truncated = out.truncated || err.truncated || drainTimedOut || capped;

  const bool exited = !waitErr && WIFEXITED(status);
  const int exitCode = exited ? WEXITSTATUS(status) : -1;
  std::string statusText;
  core::TaskStatus result;
  Error resultErr;
  const std::string limit = FormatDuration(opts_.Timeout);
  if (stopped && groupGone && timedOut) {
    statusText = "unknown (timed out after " + limit + ")";
    result = core::TaskStatus::Unknown;
    resultErr = Errorf("%w: command exceeded %s", runCtx.Err(), limit);
  } else if (stopped && groupGone && drainTimedOut) {
    statusText = "unknown (output from a detached process after cancellation)";
    result = core::TaskStatus::Unknown;
    resultErr = New("cancelled but command output did not close; a detached process may remain");
  } else if (stopped && groupGone) {
    statusText = "unknown (cancelled; only original group exit confirmed)";
    result = core::TaskStatus::Unknown;
    resultErr =
        New("cancelled; only the original process group exit is confirmed, detached work cannot be "
            "ruled out");
  } else if (!groupGone) {
    statusText = "unknown (process group still running)";
    result = core::TaskStatus::Unknown;
    resultErr = New("cannot confirm the process group exited; outcome unknown");
  } else if (leftovers) {
    statusText = "unknown (background processes terminated)";
    result = core::TaskStatus::Unknown;
    resultErr = New("command exited but had to terminate a surviving process group");
  } else if (drainTimedOut) {
    statusText = "unknown (output from a detached process)";
    result = core::TaskStatus::Unknown;
    resultErr = New("command output did not close; a detached process may remain");
  } else if (exited && exitCode != 0) {
    statusText = Sprintf("failed (exit code %d)", exitCode);
    result = core::TaskStatus::Failed;
    resultErr = Errorf("command exited with code %d", exitCode);
  } else if (!waitErr && WIFSIGNALED(status)) {
    statusText = "failed (terminated by signal)";
    result = core::TaskStatus::Failed;
    std::string sig = "signal: " + signalText(WTERMSIG(status));
    if (WCOREDUMP(status)) sig += " (core dumped)";
    resultErr = Errorf("command terminated by signal: %w", New(sig));
  } else if (waitErr) {
    statusText = "failed (wait failed)";
    result = core::TaskStatus::Failed;
    resultErr = Errorf("wait for command: %w", waitErr);
  } else {
    statusText = "done";
    result = core::TaskStatus::Done;
  }
  return {commandText(args.executable, args.argv, workdir, exitCode, outText, errText, statusText,
                      truncated),
          "command_run", result, resultErr};
}

}  // namespace

std::string commandUTF8(std::string_view bytes, bool truncated) {
  if (bytes.empty()) return "";
  if (truncated) bytes = trimPartialRune(bytes);
  return ToValidUTF8(bytes);
}

bool commandCapUTF8Shared(std::string* out, std::string* err, size_t limit) {
  const size_t total = out->size() + err->size();
  if (total <= limit) return false;
  for (std::string* s : {out, err}) {
    size_t keep = static_cast<size_t>(static_cast<unsigned __int128>(s->size()) * limit / total);
    s->resize(filesTrimRuneBoundary(std::string_view(*s).substr(0, keep)).size());
  }
  return true;
}

std::unique_ptr<core::Tool> NewCommand(const std::string& workspace, CommandOptions opts) {
  std::string dir = workspace;
  if (!dir.empty()) {
    if (dir.front() != '/') {
      char cwd[PATH_MAX];
      if (::getcwd(cwd, sizeof cwd) != nullptr) dir = fspath::Join(cwd, dir);
    } else {
      dir = fspath::Clean(dir);
    }
  }
  return std::make_unique<commandTool>(std::move(dir), std::move(opts));
}

}  // namespace qv::tools
