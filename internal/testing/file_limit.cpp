/*
 * Lowers this process's soft file-size limit and ignores SIGXFSZ, keeping both earlier settings so
 * the destructor puts them back; a failure to read or change either aborts at once.
 */
#include "internal/testing/file_limit.h"

#include <cstdio>
#include <cstdlib>

namespace qv::testing {

FileSizeLimit::FileSizeLimit(off_t bytes) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  if (::sigaction(SIGXFSZ, &ignore, &oldAction_) != 0 || ::getrlimit(RLIMIT_FSIZE, &old_) != 0) {
    std::perror("FileSizeLimit");
    std::abort();
  }
  struct rlimit limit = old_;
  // Only the soft limit changes; setrlimit fails, and the constructor aborts, if `bytes` exceeds
  // the hard limit.
  limit.rlim_cur = static_cast<rlim_t>(bytes);
  if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) {
    std::perror("FileSizeLimit");
    std::abort();
  }
}

FileSizeLimit::~FileSizeLimit() {
  ::setrlimit(RLIMIT_FSIZE, &old_);
  ::sigaction(SIGXFSZ, &oldAction_, nullptr);
}

}  // namespace qv::testing
