#pragma once
// command_init: the small process that stands between the program and each command it runs.
//
// The program starts an init process of its own code, and the init starts the command. Where the
// kernel allows it the init is process 1 of a new PID namespace with a /proc of its own, inside a
// new user namespace (mapped onto the caller's ids, or every id when the program runs as root):
// the command then cannot see the program's processes at all, so it cannot read the program's
// environment or memory through /proc, and the init itself is not readable either (it is not
// dumpable, and the command's capabilities, if any, hold only inside its own user namespace).
// Without privileges only the init itself may write its namespace's map, and only while it is
// dumpable: it is, for those three writes, before the command exists.
//
// Where user namespaces are refused (a kernel or a policy without unprivileged ones), a program
// running as root still gets the PID and mount namespaces, but a root command could then read the
// init's copy of the program's memory. A program of an ordinary user runs the command with no
// namespace, and is protected by being non-dumpable (marked at start-up), which a process of the
// same user cannot get past. If mounting the new /proc fails, the next way down is taken.
//
// Every process the command starts stays below the init: in a namespace, orphans come back to
// process 1; without one, the init is their child subreaper. The init reaps them all, reports
// the command's own wait status, ends everything on request (SIGTERM or SIGKILL to every
// process, whether it left the command's group or session or not) and exits only once no
// process of the command is left. While the init runs, something of the command runs; when the
// program goes away (the control socket closes), the init kills everything.
//
// After the clone the init runs without an exec in a copy of a threaded program: it uses system
// calls only, no allocation and no lock, and is built without sanitizer instrumentation.
//
// Threads: a commandInit is used by one thread (the command run's); separate ones are
// independent.

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/fspath/root.h"

namespace qv::tools {

struct commandLaunch {
  std::string executable;
  std::vector<std::string> argv;  // the whole argument vector, the program's name first
  std::vector<std::string> env;
  std::string workdir;
  int outFd = -1;  // the command's standard output and standard error
  int errFd = -1;
  bool namespaces = true;  // false: no namespace even where the kernel allows one
};

// A descriptor moved above the standard streams (closing the original), so that a child's
// redirections of 0, 1 and 2 never overwrite it (the program may run with one of them closed).
int aboveStdio(int fd);

class commandInit {
 public:
  // Starts the init and, under it, the command; returns once the command is running. A failure
  // to start the command itself (execve's or chdir's error) is returned as the system error.
  static Result<std::unique_ptr<commandInit>> Start(const commandLaunch& launch);
  // Ends what is left of the command and reaps the init.
  ~commandInit();
  commandInit(const commandInit&) = delete;
  commandInit& operator=(const commandInit&) = delete;

  // Readable once the command's exit is known (or the init ended without telling it).
  int exitFd() const { return status_.fd(); }
  // The command's wait status; call when exitFd is readable. An error when the init ended
  // without reporting it.
  Result<int> exitStatus();
  // True while any process of the command (its own or one it left behind) is running.
  bool alive();
  Error terminate() { return tell('T'); }
  Error kill() { return tell('K'); }
  // Whether the command runs in namespaces of its own.
  bool isolated() const { return isolated_; }

 private:
  commandInit(pid_t pid, fspath::File status, fspath::File control, bool isolated)
      : pid_(pid), status_(std::move(status)), control_(std::move(control)), isolated_(isolated) {}
  Error tell(char what);

  const pid_t pid_;
  fspath::File status_;   // the init's reports
  fspath::File control_;  // requests to the init; its end asks the init to kill everything
  const bool isolated_;
  bool reaped_ = false;
};

}  // namespace qv::tools
