// Forked writers for crash tests.

#include "internal/testing/writer_forker.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

namespace qv::testing {
namespace {

// Lines of the helper itself, which no writer line can be mistaken for.
constexpr std::string_view startedTag = "\x01P ";
constexpr std::string_view endedTag = "\x01D ";

}  // namespace

void Report(int fd, std::string_view line) {
  std::string l(line);
  l.push_back('\n');
  (void)!::write(fd, l.data(), l.size());
}

WriterForker::WriterForker(std::function<void(const std::string& command, int report)> writer) {
  int cmd[2], back[2];
  // If either pipe fails, pid_ stays -1 and ok() reports false.
  if (::pipe(cmd) != 0 || ::pipe(back) != 0) return;
  pid_ = ::fork();
  // From here on this is the helper process, which never leaves this block.
  if (pid_ == 0) {
    // Keep only this helper's two pipe ends: one held by another forker's helper would keep that
    // helper from ever seeing the end of its commands.
    const int in = ::fcntl(cmd[0], F_DUPFD, 100), out = ::fcntl(back[1], F_DUPFD, 100);
    ::dup2(in, 3);
    ::dup2(out, 4);
    ::close_range(5, ~0U, 0);
    // The helper reads commands from fd 3 and reports on fd 4. It forks one writer per command and
    // waits for that writer before it reads the next command, so the writers of one forker never
    // overlap.
    FILE* commands = ::fdopen(3, "r");
    char buf[4096];
    while (std::fgets(buf, sizeof buf, commands) != nullptr) {
      std::string command(buf);
      if (!command.empty() && command.back() == '\n') command.pop_back();
      pid_t pid = ::fork();
      if (pid == 0) {
        ::fclose(commands);
        writer(command, 4);
        ::_exit(99);
      }
      // This line follows the fork, so the writer may already have reported lines; Start keeps
      // those.
      Report(4, std::string(startedTag) + std::to_string(pid));
      int status = 0;
      ::waitpid(pid, &status, 0);
      // The raw wait status goes back; StartAndKill decodes it with WIFSIGNALED and WTERMSIG.
      Report(4, std::string(endedTag) + std::to_string(status));
    }
    ::_exit(0);
  }
  ::close(cmd[0]);
  ::close(back[1]);
  // The parent keeps only the write end for commands and the read end for reports.
  cmd_ = cmd[1];
  back_ = back[0];
}

WriterForker::~WriterForker() {
  // Closing cmd_ gives the helper end of file on its commands. Its loop then ends once the current
  // writer ends, and waitpid can return.
  if (cmd_ >= 0) ::close(cmd_);
  if (back_ >= 0) ::close(back_);
  if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
}

std::optional<std::string> WriterForker::raw() {
  for (;;) {
    // Buffered complete lines are served first; the pipe is read only when none is waiting.
    size_t nl = pending_.find('\n');
    if (nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return line;
    }
    pollfd p{back_, POLLIN, 0};
    // Waits at most 10 s. A timeout or poll error gives nothing, as does end of file or a read
    // error below.
    if (::poll(&p, 1, 10000) <= 0) return std::nullopt;
    char buf[4096];
    ssize_t n = ::read(back_, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    pending_.append(buf, static_cast<size_t>(n));
  }
}

pid_t WriterForker::Start(std::string_view command) {
  // Resets the state for one writer, so that Next and Finish speak only of this one.
  lines.clear();
  ended_ = false;
  status_ = -1;
  Report(cmd_, command);
  // The writer may speak before the helper has said which process it is.
  while (std::optional<std::string> line = raw()) {
    // Writer lines that arrive before the started line are kept. A writer that reports "ready" at
    // once leaves lines == {"ready"} when Start returns.
    if (line->rfind(startedTag, 0) == 0) {
      return static_cast<pid_t>(std::stol(line->substr(startedTag.size())));
    }
    lines.push_back(*line);
  }
  return -1;
}

std::optional<std::string> WriterForker::Next() {
  // Once the ended line was seen, later calls return nothing without touching the pipe.
  if (ended_) return std::nullopt;
  std::optional<std::string> line = raw();
  if (line && line->rfind(endedTag, 0) == 0) {
    ended_ = true;
    status_ = std::stoi(line->substr(endedTag.size()));
    return std::nullopt;
  }
  return line;
}

bool WriterForker::ReadUntil(const std::function<bool()>& enough) {
  while (!enough()) {
    std::optional<std::string> line = Next();
    if (!line) return false;
    lines.push_back(*line);
  }
  return true;
}

int64_t FileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

std::string WriterForker::StartAndKill(std::string_view command, const KillPlan& plan) {
  const pid_t pid = Start(command);
  if (pid <= 0) return "the writer did not start";
  // With an aim, reading stops at the first line starting "L ". Otherwise it stops at plan.reports
  // lines, counted in lines, which already holds any lines Start read.
  const bool aim = !plan.aim.empty();
  const bool alive = ReadUntil([&] {
    return aim ? !lines.empty() && lines.back().starts_with("L ") : lines.size() >= plan.reports;
  });
  if (aim) {
    const int64_t size = FileSize(plan.aim);
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Records the size once, then spins until it changes or 5 s pass. If the file is missing, both
    // reads give -1 and only the timeout ends the wait.
    while (FileSize(plan.aim) == size && std::chrono::steady_clock::now() < giveUp) {
      std::this_thread::yield();
    }
  } else {
    std::this_thread::sleep_for(plan.pause);
  }
  ::kill(pid, SIGKILL);
  // Finish runs even when reading stopped early, so the writer is killed and its end collected
  // before any verdict.
  const int status = Finish();
  if (!alive) return "the writer stopped reporting";
  if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGKILL) {
    return "the writer ended by itself: " + (lines.empty() ? std::string() : lines.back());
  }
  return "";
}

int WriterForker::Finish() {
  while (std::optional<std::string> line = Next()) lines.push_back(*line);
  // Stays -1 when the pipe closed, or was silent for 10 s, before the ended line came.
  return status_;
}

}  // namespace qv::testing
