/*
 * Maps a system error number to base's sentinels (ENOENT, EEXIST, EACCES or EPERM), wraps numbers
 * as SysError, and reads a number back out of a SysError or PathError, giving 0 otherwise.
 */
#include "internal/tools/sys_error.h"

#include <cerrno>

namespace qv::tools {

std::vector<Error> SysError::Causes() const {
  switch (errnum) {
    case ENOENT:
      return {ErrNotExist};
    case EEXIST:
      return {ErrExist};
    case EACCES:
    case EPERM:
      return {ErrPermission};
    default:
      return {};
  }
}

Error sysErr(int errnum) { return MakeError<SysError>(errnum); }

int errnoOf(const Error& err) {
  if (const SysError* s = As<SysError>(err)) return s->errnum;
  if (const PathError* p = As<PathError>(err)) return p->errnum;
  return 0;
}

}  // namespace qv::tools
