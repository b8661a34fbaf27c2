#pragma once
// Running a shell command from a test and collecting what it printed, and quoting words for the
// shell. The command runs through /bin/sh on the calling thread, which waits for it to end.

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace qv::testing {

// `s` in single quotes, safe as one word of a shell command whatever it contains.
std::string ShellQuote(std::string_view s);

// Which of the command's streams RunCommand collects.
enum class Capture {
  kOutputAndErrors,  // standard output and standard error, interleaved
  kErrorsOnly,       // standard error; standard output is thrown away
};

struct RunOptions {
  Capture capture = Capture::kOutputAndErrors;
  bool trimEnd = false;  // drop trailing newlines and spaces from the output
};

struct CommandResult {
  std::string output;
  int status = -1;  // the wait status (as from waitpid); -1 when the command could not be run

  bool Exited() const;   // the command ended normally (not by a signal, and it did run)
  int ExitCode() const;  // its exit code; meaningful when Exited()
};

// Runs `cmd` with /bin/sh and waits for it.
CommandResult RunCommand(const std::string& cmd, RunOptions options = {});

// Runs `cmd`; null when it exits with status 0, otherwise an error with its status and output.
Error RunChecked(const std::string& cmd);

}  // namespace qv::testing
