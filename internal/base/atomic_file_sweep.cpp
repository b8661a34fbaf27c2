#include "internal/base/atomic_file_sweep.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/atomic_file.h"

namespace qv {

bool IsAtomicTemporary(std::string_view name) {
  static constexpr std::string_view mark = ".tmp-";
  static constexpr size_t suffix = 12;
  if (name.size() < 1 + 1 + mark.size() + suffix || name.front() != '.') return false;
  const size_t at = name.size() - suffix - mark.size();
  if (name.substr(at, mark.size()) != mark) return false;
  for (char c : name.substr(at + mark.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) return false;
  }
  return true;
}

bool MatchesTemporary(std::string_view name, std::string_view pattern) {
  static constexpr size_t suffix = 12;
  const size_t star = pattern.rfind('*');
  const std::string_view head = pattern.substr(0, star);
  const std::string_view tail = star == std::string_view::npos ? "" : pattern.substr(star + 1);
  if (name.size() != head.size() + suffix + tail.size() || !name.starts_with(head) ||
      !name.ends_with(tail)) {
    return false;
  }
  for (char c : name.substr(head.size(), suffix)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) return false;
  }
  return true;
}

namespace {

// Removes the regular file `name` of the folder `dfd` unless a write holds its lock. 1 when it
// removed it, 0 when it left it, -errno on a failure.
int removeUnheld(int dfd, const char* name, std::chrono::seconds cutoff) {
  const int fd = ::openat(dfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT || errno == ELOOP ? 0 : -errno;
  struct stat st {};
  int result = 0;
  // A write under way keeps changing its file: only one untouched since the cutoff is stale.
  // The lock, held by a live write to its rename, is what tells for sure.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_mtim.tv_sec < cutoff.count() &&
      ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    // Still the same file under that name: the lock is taken, nobody renames it now.
    struct stat named {};
    if (::fstatat(dfd, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == st.st_dev &&
        named.st_ino == st.st_ino) {
      if (::unlinkat(dfd, name, 0) == 0) {
        result = 1;
      } else if (errno != ENOENT) {
        result = -errno;
      }
    }
  }
  ::close(fd);  // drops the lock after the removal: a writer waiting on it sees the file gone
  return result;
}

Result<int> sweep(const std::string& dir,
                  const std::function<bool(std::string_view name)>& isTemporary,
                  std::chrono::seconds cutoff) {
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dfd < 0) {
    if (errno == ENOENT) return 0;
    return PathErr("open", dir, errno);
  }
  DIR* d = ::fdopendir(dfd);
  if (d == nullptr) {
    int e = errno;
    ::close(dfd);
    return PathErr("open", dir, e);
  }
  int removed = 0;
  Error err;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    if (isTemporary(e->d_name)) {
      const int r = removeUnheld(dfd, e->d_name, cutoff);
      if (r > 0) removed += r;
      if (r < 0 && !err) err = PathErr("remove", dir + "/" + e->d_name, -r);
    }
    errno = 0;
  }
  if (errno != 0 && !err) err = PathErr("read", dir, errno);
  ::closedir(d);  // closes dfd
  if (err) return err;
  return removed;
}

}  // namespace

Result<int> SweepTemporaries(const std::string& dir,
                             const std::function<bool(std::string_view name)>& isTemporary,
                             std::chrono::system_clock::time_point before) {
  return sweep(dir, isTemporary,
               std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()));
}

Result<int> SweepAbandoned(const std::string& dir, std::string_view pattern) {
  return sweep(
      dir, [pattern](std::string_view name) { return MatchesTemporary(name, pattern); },
      std::chrono::seconds::max());
}

}  // namespace qv
