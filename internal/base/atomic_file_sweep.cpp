#include "internal/base/atomic_file_sweep.h"

#include <dirent.h>
#include <fcntl.h>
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

Result<int> SweepTemporaries(const std::string& dir,
                             const std::function<bool(std::string_view name)>& isTemporary,
                             std::chrono::system_clock::time_point before) {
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
  const auto cutoff = std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch());
  int removed = 0;
  Error err;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (!isTemporary(name)) continue;
    struct stat st;
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    // A write under way keeps changing its file: only one untouched since the cutoff is stale.
    if (st.st_mtim.tv_sec >= cutoff.count()) continue;
    if (::unlinkat(dfd, e->d_name, 0) == 0) {
      ++removed;
    } else if (errno != ENOENT && !err) {
      err = PathErr("remove", dir + "/" + e->d_name, errno);
    }
    errno = 0;
  }
  if (errno != 0 && !err) err = PathErr("read", dir, errno);
  ::closedir(d);  // closes dfd
  if (err) return err;
  return removed;
}

}  // namespace qv
