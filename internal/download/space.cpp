/*
 * Checks that a folder's file system has room for a download plus a twentieth, asking either
 * statfs or a query installed by detail::SetFreeSpaceFunc. The installed query sits behind one
 * mutex; EnsureSpace copies it under the lock and then calls it outside the lock.
 */
#include "internal/download/space.h"

#include <sys/statfs.h>

#include <cerrno>
#include <mutex>

#include "internal/base/atomic_file.h"
#include "internal/download/errors.h"

namespace qv::download {
namespace {

std::mutex queryMu;
FreeSpaceFunc query;  // guarded by queryMu; null means statfs

// Returns a copy, so a query swapped in meanwhile cannot affect a check that is already running,
// and the query runs without holding the mutex.
FreeSpaceFunc currentQuery() {
  std::lock_guard<std::mutex> lock(queryMu);
  return query;
}

}  // namespace

Result<uint64_t> StatfsFreeSpace(const std::string& dir) {
  struct statfs st {};
  if (::statfs(dir.c_str(), &st) != 0) return PathErr("statfs", dir, errno);
  return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_bsize);
}

Error EnsureSpace(const std::string& dir, int64_t need) {
  if (need <= 0) return nullptr;
  FreeSpaceFunc fn = currentQuery();
  Result<uint64_t> free = fn ? fn(dir) : StatfsFreeSpace(dir);
  if (!free) return free.error();
  // Unsigned: need + need/20 cannot overflow for any positive int64 need.
  const uint64_t want = static_cast<uint64_t>(need) + static_cast<uint64_t>(need / 20);
  if (*free < want) return ErrNoSpace;
  return nullptr;
}

namespace detail {
FreeSpaceFunc SetFreeSpaceFunc(FreeSpaceFunc fn) {
  std::lock_guard<std::mutex> lock(queryMu);
  FreeSpaceFunc old = std::move(query);
  query = std::move(fn);
  return old;
}
}  // namespace detail

}  // namespace qv::download
