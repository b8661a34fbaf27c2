#include "internal/base/atomic_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <random>

namespace qv {
namespace {

std::mutex faultMu;
std::function<Error(std::string_view)> faultHook;          // guarded by faultMu
std::function<void(const std::string&)> syncObserverHook;  // guarded by faultMu

Error injected(std::string_view step) {
  std::function<Error(std::string_view)> hook;
  {
    std::lock_guard<std::mutex> lock(faultMu);
    hook = faultHook;
  }
  return hook ? hook(step) : nullptr;
}

void observeSync(const std::string& path) {
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard<std::mutex> lock(faultMu);
    hook = syncObserverHook;
  }
  if (hook) hook(path);
}

std::string baseOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string randomSuffix() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string s;
  uint64_t v = rng();
  for (int i = 0; i < 12; ++i, v /= 36) s.push_back(digits[v % 36]);
  return s;
}

}  // namespace

Error WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathErr("write", path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return nullptr;
}

Error ReadAt(int fd, const std::string& path, char* buf, size_t n, off_t offset) {
  while (n > 0) {
    ssize_t got = ::pread(fd, buf, n, offset);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return PathErr("read", path, got < 0 ? errno : EIO);
    buf += got;
    n -= static_cast<size_t>(got);
    offset += got;
  }
  return nullptr;
}

std::string DirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Error SyncFile(int fd, const std::string& path) {
  if (::fsync(fd) != 0) return PathErr("sync", path, errno);
  observeSync(path);
  return nullptr;
}

Error SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return PathErr("open", dir, errno);
  Error err = SyncFile(fd, dir);
  ::close(fd);
  return err;
}

std::string PathError::Text() const {
  // Lower case, as every error text of ours: "no such file or directory".
  std::string reason = "failed";
  if (errnum == EFBIG) {
    reason = ErrFileTooLarge.text();
  } else if (errnum != 0 && ::strerrordesc_np(errnum) != nullptr) {
    reason = ErrnoText(errnum);
  }
  return op + " " + path + ": " + reason;
}

std::vector<Error> PathError::Causes() const {
  switch (errnum) {
    case ENOENT:
      return {ErrNotExist};
    case EEXIST:
    case ENOTEMPTY:
      return {ErrExist};
    case EACCES:
    case EPERM:
      return {ErrPermission};
    case EFBIG:
      return {ErrFileTooLarge};
    default:
      return {};
  }
}

Error PathErr(std::string op, std::string path, int errnum) {
  return MakeError<PathError>(std::move(op), std::move(path), errnum);
}

std::string ErrnoText(int errnum) {
  const char* desc = ::strerrordesc_np(errnum);
  std::string s = desc != nullptr ? desc : "unknown error " + std::to_string(errnum);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

namespace {

// Locks the new temporary file `fd` for the length of the write and returns a second descriptor
// that holds the lock once `fd` is closed; -ENOENT when a sweep removed the file between its
// creation and the lock (the caller makes another), -errno on a failure. Where the file system
// has no locks the file goes unlocked, and sweeps, which cannot lock it either, leave it be.
int holdTemporary(int fd) {
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) break;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) return -errno;
  if (st.st_nlink == 0) return -ENOENT;
  const int held = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  return held >= 0 ? held : -errno;
}

// The temporary file's name for one attempt: the pattern with its last '*' replaced by a random
// string, or the string appended when it has none.
std::string tempName(std::string_view pattern) {
  std::string name(pattern);
  size_t star = name.rfind('*');
  if (star == std::string::npos) return name + randomSuffix();
  return name.replace(star, 1, randomSuffix());
}

Error writeAtomic(const std::string& path, std::string_view data, mode_t mode,
                  std::string_view tempPattern, FolderSyncFailure folderSync) {
  const std::string dir = DirOf(path);
  std::string tmp;
  int fd = -1;
  if (Error err = injected("create")) return err;
  // `held` keeps the temporary file's lock until the rename is done, so that a sweep of the
  // folder by another process never takes it for the leftover of a dead writer.
  int held = -1;
  for (int attempt = 0; held < 0; ++attempt) {
    tmp = (dir == "/" ? "" : dir) + "/" + tempName(tempPattern);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) {
      if (errno != EEXIST || attempt >= 100) return PathErr("open", tmp, errno);
      continue;
    }
    held = holdTemporary(fd);
    if (held < 0) {
      const int e = -held;
      ::close(fd);
      fd = -1;
      if (e == ENOENT && attempt < 100) continue;
      if (e != ENOENT) ::unlink(tmp.c_str());
      return PathErr("lock", tmp, e);
    }
  }
  // From here on the temporary file exists and must not outlive a failure.
  auto fail = [&](Error err) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    ::close(held);
    return err;
  };
  if (::fchmod(fd, mode) != 0) return fail(PathErr("chmod", tmp, errno));
  std::string_view first = data.substr(0, data.size() / 2);
  if (Error err = WriteAll(fd, first, tmp)) return fail(err);
  if (Error err = injected("write")) return fail(err);
  if (Error err = WriteAll(fd, data.substr(first.size()), tmp)) return fail(err);
  if (Error err = injected("sync")) return fail(err);
  if (Error err = SyncFile(fd, tmp)) return fail(err);
  int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return fail(PathErr("close", tmp, errno));
  if (Error err = injected("rename")) return fail(err);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(PathErr("rename", path, errno));
  ::close(held);
  // The new file is in place; a failed folder sync only weakens durability across a crash.
  Error synced = injected("syncdir");
  if (!synced) synced = SyncDir(dir);
  return folderSync == FolderSyncFailure::Reported ? synced : nullptr;
}

}  // namespace

Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  return writeAtomic(path, data, mode, "." + baseOf(path) + ".tmp-*", FolderSyncFailure::Reported);
}

Error WriteFileAtomicTemp(const std::string& path, std::string_view data,
                          std::string_view tempPattern, mode_t mode, FolderSyncFailure folderSync) {
  return writeAtomic(path, data, mode, tempPattern, folderSync);
}

Error EnsureDir(const std::string& path, mode_t mode) {
  if (path.empty()) return PathErr("mkdir", path, ENOENT);
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? nullptr : PathErr("mkdir", path, ENOTDIR);
  }
  size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return nullptr;  // "/" exists
  size_t slash = path.rfind('/', end);
  if (slash != std::string::npos && slash > 0) {
    if (Error err = EnsureDir(path.substr(0, slash), mode)) return err;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int e = errno;
    // Someone else may have made it in the meantime.
    if (e == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return nullptr;
    return PathErr("mkdir", path, e == EEXIST ? ENOTDIR : e);
  }
  if (::chmod(path.c_str(), mode) != 0) return PathErr("chmod", path, errno);
  return nullptr;
}

namespace {

// Reads at most `limit` bytes; *more tells whether the file holds further bytes.
Result<std::string> readUpTo(const std::string& path, size_t limit, bool* more) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return PathErr("open", path, errno);
  std::string out;
  char buf[64 * 1024];
  *more = false;
  for (;;) {
    // One byte past the limit tells a longer file apart; an unbounded limit must not wrap.
    const size_t room = limit - out.size();
    size_t want = room < sizeof buf ? room + 1 : sizeof buf;
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return PathErr("read", path, e);
    }
    if (n == 0) break;
    size_t keep = std::min(static_cast<size_t>(n), limit - out.size());
    out.append(buf, keep);
    if (keep < static_cast<size_t>(n)) {
      *more = true;
      break;
    }
  }
  ::close(fd);
  return out;
}

}  // namespace

Result<std::string> ReadFile(const std::string& path, size_t limit) {
  bool more = false;
  Result<std::string> r = readUpTo(path, limit, &more);
  if (r && more) return PathErr("read", path, EFBIG);
  return r;
}

Result<std::string> ReadFileHead(const std::string& path, size_t limit) {
  bool more = false;
  return readUpTo(path, limit, &more);
}

namespace detail {
void SetAtomicWriteFault(std::function<Error(std::string_view)> fault) {
  std::lock_guard<std::mutex> lock(faultMu);
  faultHook = std::move(fault);
}

void SetSyncObserver(std::function<void(const std::string& path)> observer) {
  std::lock_guard<std::mutex> lock(faultMu);
  syncObserverHook = std::move(observer);
}
}  // namespace detail

}  // namespace qv
