#include "internal/perception/disk/disk.h"

#include <sys/statfs.h>

#include <cerrno>

#include "internal/base/atomic_file.h"

namespace qv::perception::disk {

Result<Space> Free(const std::string& path) {
  struct statfs st {};
  int rc;
  do {
    rc = ::statfs(path.c_str(), &st);
  } while (rc != 0 && errno == EINTR);
  // "disk: statfs <path>: <cause>", matching ErrNotExist and ErrPermission through the cause.
  if (rc != 0) return Wrap(PathErr("statfs", path, errno), "disk");
  // Block counts are in fragment units; file systems that report no fragment size use blocks.
  const uint64_t block = static_cast<uint64_t>(st.f_frsize != 0 ? st.f_frsize : st.f_bsize);
  return Space{.Free = static_cast<uint64_t>(st.f_bavail) * block,
               .Total = static_cast<uint64_t>(st.f_blocks) * block};
}

}  // namespace qv::perception::disk
