#pragma once
// A bare system error as the tools report it: the system's text in lower case ("file exists",
// "too many levels of symbolic links"), matching base's ErrNotExist, ErrExist and ErrPermission
// where the number means one of them. Private to the tools package.

#include <string>
#include <vector>

#include "internal/base/atomic_file.h"
#include "internal/base/error.h"

namespace qv::tools {

class SysError final : public ErrorValue {
 public:
  explicit SysError(int errnum) : errnum(errnum) {}
  std::string Text() const override { return ErrnoText(errnum); }
  std::vector<Error> Causes() const override;
  int errnum;
};

Error sysErr(int errnum);

// The system error number inside `err`, or 0 when it holds none.
int errnoOf(const Error& err);

}  // namespace qv::tools
