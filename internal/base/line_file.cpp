// Line-by-line reading and durable appends of JSON-lines files.

#include "internal/base/line_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "internal/base/atomic_file.h"
#include "internal/base/gofmt.h"

namespace qv {
namespace {

Error lockFile(int fd, const std::string& path) {
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return PathErr("lock", path, errno);
  }
  return nullptr;
}

}  // namespace

Error ForEachLine(int fd, const std::string& path, size_t maxLine,
                  const std::function<void(std::string_view line)>& fn) {
  std::string buf;
  std::string chunk(64 * 1024, '\0');
  size_t lineNo = 0;
  auto tooLong = [&] {
    return Errorf("line %d of %s is longer than %d bytes", lineNo + 1, path, maxLine);
  };
  auto take = [&](std::string_view line) {
    ++lineNo;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    fn(line);
  };
  for (;;) {
    ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathErr("read", path, errno);
    }
    if (n == 0) break;
    const size_t scanFrom = buf.size();
    buf.append(chunk.data(), static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl = buf.find('\n', scanFrom); nl != std::string::npos;
         nl = buf.find('\n', nl + 1)) {
      if (nl - start > maxLine) return tooLong();
      take(std::string_view(buf).substr(start, nl - start));
      start = nl + 1;
    }
    buf.erase(0, start);
    if (buf.size() > maxLine) return tooLong();
  }
  if (!buf.empty()) take(buf);
  return nullptr;
}

Result<int> OpenLocked(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return PathErr("open", path, errno);
  struct stat st {};
  Error err;
  if (::fstat(fd, &st) != 0) {
    err = PathErr("stat", path, errno);
  } else if (!S_ISREG(st.st_mode)) {
    err = PathErr("open", path, EINVAL);
  } else {
    err = lockFile(fd, path);
  }
  if (err) {
    ::close(fd);
    return err;
  }
  return fd;
}

Error AppendLineSynced(const std::string& path, std::string_view line, mode_t mode) {
  int fd = -1;
  bool created = false;
  struct stat st {};
  for (int attempt = 0;; ++attempt) {
    fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
    created = false;
    if (fd < 0 && errno == ENOENT) {
      fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, mode);
      created = fd >= 0;
      // Another writer made it in the meantime.
      if (fd < 0 && errno == EEXIST) fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
    }
    if (fd < 0) return PathErr("open", path, errno);
    Error err = lockFile(fd, path);
    if (!err && ::fstat(fd, &st) != 0) err = PathErr("stat", path, errno);
    if (err) {
      ::close(fd);
      return err;
    }
    // An owner may have rewritten the file (renamed a new one over it) or removed it while this
    // append waited for the lock: the line belongs in the file at `path` now.
    struct stat named {};
    if (::stat(path.c_str(), &named) == 0 && named.st_dev == st.st_dev &&
        named.st_ino == st.st_ino) {
      break;
    }
    ::close(fd);
    if (attempt >= 100) return PathErr("open", path, ESTALE);
  }
  auto fail = [&](Error err) {
    ::close(fd);
    return err;
  };
  std::string data;
  data.reserve(line.size() + 2);
  if (S_ISREG(st.st_mode) && st.st_size > 0) {
    // The bytes already there stay as they are: the new line only starts on a line of its own.
    char last = '\n';
    if (Error err = ReadAt(fd, path, &last, 1, st.st_size - 1)) return fail(err);
    if (last != '\n') data.push_back('\n');
  }
  data.append(line);
  data.push_back('\n');
  Error err = WriteAll(fd, data, path);
  if (!err) err = SyncFile(fd, path);
  // A new file's name lives in its folder, which its own sync does not flush.
  if (!err && created) err = SyncDir(DirOf(path));
  if (err) {
    // Take back whatever part of the line got in, so the file stays as it was.
    if (::ftruncate(fd, st.st_size) == 0) (void)::fsync(fd);
    return fail(err);
  }
  if (::close(fd) != 0) return PathErr("close", path, errno);
  return nullptr;
}

}  // namespace qv
