#pragma once
// Writers to be killed at random points, for crash tests: each writer is a process forked from a
// small helper made when the `WriterForker` is made (while the test still has one thread), so
// that a fork copies the helper's few pages rather than the whole sanitised test process. The
// test starts a writer with a one-line command, reads the lines it reports, kills it and reads
// the rest. Lines of one writer all come before its end. One thread owns a forker; several
// forkers may run side by side, each on its own thread.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::testing {

// Writes one report line (a line feed is added) to `fd`; for writers.
void Report(int fd, std::string_view line);

// The size of the file at `path`; -1 when there is none.
int64_t FileSize(const std::string& path);

// When a crash test kills its writer: once `reports` report lines came and `pause` more went by;
// or, when `aim` names a file, as soon as the writer has announced a long write with a line
// beginning "L " and that file has begun to grow (waited for at most 5 s), so that the kill
// lands inside the write.
struct KillPlan {
  size_t reports = 0;
  std::chrono::microseconds pause{0};
  std::string aim;
};

class WriterForker {
 public:
  // `writer` runs in each forked child with the command given to Start and the descriptor to
  // Report on; it must never return (end with _exit, or wait to be killed).
  explicit WriterForker(std::function<void(const std::string& command, int report)> writer);
  ~WriterForker();
  WriterForker(const WriterForker&) = delete;
  WriterForker& operator=(const WriterForker&) = delete;

  bool ok() const { return pid_ > 0; }

  // Starts a writer; its pid, or -1. Clears `lines`.
  pid_t Start(std::string_view command);
  // The writer's next report line; nothing when it has ended or said nothing for 10 s.
  std::optional<std::string> Next();
  // Reads report lines into `lines` until `enough` holds (asked before each line); false when
  // the writer ended or said nothing for 10 s first.
  bool ReadUntil(const std::function<bool()>& enough);
  // Reads the rest of the writer's lines into `lines`; its wait status, or -1.
  int Finish();
  // Starts a writer with `command` and kills it with SIGKILL as `plan` says; its report lines
  // are then in `lines`. Empty when it was killed so; otherwise why not.
  std::string StartAndKill(std::string_view command, const KillPlan& plan);

  // Report lines of the current writer read by Start and Finish (Next hands its line to the
  // caller instead).
  std::vector<std::string> lines;

 private:
  std::optional<std::string> raw();

  pid_t pid_ = -1;
  int cmd_ = -1;
  int back_ = -1;
  std::string pending_;
  bool ended_ = false;
  int status_ = -1;
};

}  // namespace qv::testing
