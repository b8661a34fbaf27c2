/*
 * Runs shell commands through popen with standard error sent into the pipe that is read, collects
 * everything printed, and turns pclose's wait status into CommandResult. ShellQuote builds words
 * for such commands.
 */
#include "internal/testing/command.h"

#include <sys/wait.h>

#include <cstdio>

namespace qv::testing {

// Inside single quotes the shell treats every character literally except the quote itself, so each
// ' becomes '\'' (close, escaped quote, reopen): it's turns into 'it'\''s'.
std::string ShellQuote(std::string_view s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'') {
      q += "'\\''";
    } else {
      q += c;
    }
  }
  return q + "'";
}

// -1 is tested first because it is the value left when popen fails, not a wait status.
bool CommandResult::Exited() const { return status != -1 && WIFEXITED(status); }

int CommandResult::ExitCode() const { return WEXITSTATUS(status); }

CommandResult RunCommand(const std::string& cmd, RunOptions options) {
  // The redirections apply to the whole command, which may be a list or a pipeline.
  const std::string full = options.capture == Capture::kErrorsOnly
                               ? "{ " + cmd + "\n} 2>&1 >/dev/null"
                               : "{ " + cmd + "\n} 2>&1";
  CommandResult r;
  // In the errors-only form 2>&1 comes before >/dev/null, so standard error goes to the pipe and
  // only standard output is discarded; the newline before } ends `cmd` even when its last line is
  // a comment.
  FILE* p = popen(full.c_str(), "r");
  if (p == nullptr) {
    // status stays -1, so Exited() is false for this result.
    r.output = "popen failed";
    return r;
  }
  char buf[256];
  while (size_t n = std::fread(buf, 1, sizeof(buf), p)) r.output.append(buf, n);
  r.status = pclose(p);
  if (options.trimEnd) {
    // Only newlines and spaces are trimmed; tabs and carriage returns remain.
    while (!r.output.empty() && (r.output.back() == '\n' || r.output.back() == ' ')) {
      r.output.pop_back();
    }
  }
  return r;
}

Error RunChecked(const std::string& cmd) {
  CommandResult r = RunCommand(cmd, {.trimEnd = true});
  if (r.Exited() && r.ExitCode() == 0) return nullptr;
  return New("command failed (" + std::to_string(r.status) + "): " + cmd + ": " + r.output);
}

}  // namespace qv::testing
