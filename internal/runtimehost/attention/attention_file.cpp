// The attention file: the book's snapshot as one compact JSON object. Reads look at the path
// without following a link and refuse anything but a regular file within the size limit; writes
// go through a private temporary file in the same folder that is synced and renamed over the
// old one, so a crash leaves the old file or the new one, never a mix.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/atomic_file.h"
#include "internal/runtimehost/attention/attention_book.h"
#include "internal/runtimehost/attention/errors.h"

namespace qv::runtimehost {
namespace {

std::string dirOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

class attentionFile final : public attentionStorage {
 public:
  explicit attentionFile(std::string path) : path_(std::move(path)) {}

  std::pair<attentionSnapshot, Error> load() override {
    struct stat st {};
    if (::lstat(path_.c_str(), &st) != 0) {
      if (errno == ENOENT) return {attentionSnapshot{}, nullptr};
      return {attentionSnapshot{}, PathErr("lstat", path_, errno)};
    }
    if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > attentionMaxBytes) {
      return {attentionSnapshot{}, errAttentionSnapshot};
    }
    Result<std::string> bytes = read();
    if (!bytes) return {attentionSnapshot{}, bytes.error()};
    Result<attentionSnapshot> s = decodeAttentionSnapshot(*bytes);
    if (!s) return {attentionSnapshot{}, s.error()};
    return {std::move(*s), nullptr};
  }

  Error save(std::string_view bytes) override {
    if (bytes.size() > attentionMaxBytes) return errAttentionSnapshot;
    const std::string dir = dirOf(path_);
    if (Error err = EnsureDir(dir, 0700)) return err;
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return PathErr("lstat", dir, errno);
    if (!S_ISDIR(st.st_mode)) return errAttentionSnapshot;
    if (::chmod(dir.c_str(), 0700) != 0) return PathErr("chmod", dir, errno);
    if (::lstat(path_.c_str(), &st) == 0) {
      if (!S_ISREG(st.st_mode)) return errAttentionSnapshot;
    } else if (errno != ENOENT) {
      return PathErr("lstat", path_, errno);
    }
    return WriteFileAtomicTemp(path_, bytes, ".attention-*", 0600);
  }

 private:
  // At most one byte more than the limit, from a regular file opened without following a link.
  Result<std::string> read() {
    int fd;
    do {
      fd = ::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      if (errno == ELOOP) return Error(errAttentionSnapshot);
      return PathErr("open", path_, errno);
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return Error(errAttentionSnapshot);
    }
    std::string out;
    char buf[65536];
    while (out.size() <= attentionMaxBytes) {
      const size_t want = std::min(sizeof buf, attentionMaxBytes + 1 - out.size());
      const ssize_t n = ::read(fd, buf, want);
      if (n < 0) {
        if (errno == EINTR) continue;
        const int e = errno;
        ::close(fd);
        return PathErr("read", path_, e);
      }
      if (n == 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    if (out.size() > attentionMaxBytes) return Error(errAttentionSnapshot);
    return out;
  }

  const std::string path_;
};

}  // namespace

std::shared_ptr<attentionStorage> newAttentionFile(std::string path) {
  return std::make_shared<attentionFile>(std::move(path));
}

}  // namespace qv::runtimehost
