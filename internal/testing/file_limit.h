#pragma once
// FileSizeLimit: while it lives, no file this process writes may grow past a given size
// (RLIMIT_FSIZE), and SIGXFSZ is ignored, so a write past the limit fails with EFBIG the way a
// write to a full disk fails. For tests of what code does when a write breaks off half way.
// Process-wide: one at a time, on the test's own thread, with no other thread writing files.

#include <signal.h>
#include <sys/resource.h>
#include <sys/types.h>

namespace qv::testing {

class FileSizeLimit {
 public:
  explicit FileSizeLimit(off_t bytes);
  ~FileSizeLimit();
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  struct rlimit old_ {};
  struct sigaction oldAction_ {};
};

}  // namespace qv::testing
