#pragma once
// A helper program run by a test in a process of its own and talked to line by line: the test
// writes commands to its standard input and reads its answers from its standard output (its
// standard error is the test's). The process is ended when the object goes away: its input is
// closed, and it is killed if it has not exited a few seconds later. One thread owns it.

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/result.h"

namespace qv::testing {

class ChildProcess {
 public:
  // Starts argv[0] (a path) with the test's environment plus `env` ("NAME=value" entries, which
  // replace variables of the same name).
  static Result<std::unique_ptr<ChildProcess>> Start(const std::vector<std::string>& argv,
                                                     const std::vector<std::string>& env = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t Pid() const { return pid_; }
  // Writes one line (a newline is added).
  Error WriteLine(std::string_view line);
  // The next line of output without its newline; nothing after `limit` or at its end.
  std::optional<std::string> ReadLine(Duration limit);
  // Closes its input and waits up to `limit` for it to exit, then kills it; the wait status.
  int Stop(Duration limit);

 private:
  ChildProcess() = default;
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffered_;
  std::optional<int> status_;
};

}  // namespace qv::testing
