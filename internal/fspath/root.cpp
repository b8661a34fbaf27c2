/*
 * Implements Root by resolving every relative path the same way. split validates the path and
 * breaks it into elements. openParent then descends from a duplicate of the root descriptor,
 * opening each folder with openat and O_NOFOLLOW. The final element is handled by an "at" call
 * relative to that folder, so no step is ever looked up by absolute path. removeTree and walkDir
 * recurse through descriptors, bounded by maxDepth. Error messages join the root name and the
 * relative path through shownPath.
 */
#include "internal/fspath/root.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "internal/base/atomic_file.h"
#include "internal/fspath/within.h"

namespace qv::fspath {
namespace {

// This is the deepest recursion level removeTree and walkDir accept; going deeper fails with
// ELOOP. Levels 0 through 256 are processed.
constexpr int maxDepth = 256;

// Splits a local path into its elements; empty when `rel` is "." (the root itself).
Result<std::vector<std::string>> split(std::string_view rel, const std::string& shown) {
  // Empty, absolute, NUL-bearing or escaping paths fail with EINVAL before anything is opened.
  if (rel.empty() || !IsLocal(rel)) return PathErr("open", shown, EINVAL);
  std::string clean = Clean(rel);
  std::vector<std::string> out;
  if (clean == ".") return out;
  size_t start = 0;
  // The "<=" lets the text after the last slash be pushed. For "a/b", "a" is pushed, start becomes
  // 2, find returns npos, so "b" is pushed, start becomes 4 and the loop ends.
  while (start <= clean.size()) {
    size_t slash = clean.find('/', start);
    if (slash == std::string::npos) slash = clean.size();
    out.push_back(clean.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

// Used only for error messages; nothing is opened by this name.
std::string shownPath(const std::string& root, std::string_view rel) {
  return root + "/" + std::string(rel);
}

}  // namespace

bool IsLocal(std::string_view path) {
  // The system ends a name at a NUL byte, so "..\0x" would pass the checks below and open "..".
  if (path.empty() || path.front() == '/' || path.find('\0') != std::string_view::npos) {
    return false;
  }
  std::string clean = Clean(path);
  // A cleaned path that is ".." or begins with "../" would climb above its start. "a/../../b", for
  // example, cleans to such a path.
  return clean != ".." && clean.rfind("../", 0) != 0;
}

// The self-check keeps self-assignment from closing the descriptor it is about to keep. Otherwise
// the old descriptor is closed before the new one is taken over.
File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

// fd_ is cleared before closing, so the destructor never closes the number again. After a close,
// that number may already be reused by another open.
Error File::Close() {
  if (fd_ < 0) return nullptr;
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return PathErr("close", "", errno);
  return nullptr;
}

Result<std::unique_ptr<Root>> Root::Open(const std::string& dir) {
  // O_DIRECTORY refuses a non-folder, and O_NOFOLLOW makes a final symbolic link fail instead of
  // being followed.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return PathErr("open", dir, errno);
  return std::unique_ptr<Root>(new Root(fd, dir));
}

Root::~Root() { ::close(fd_); }

// Works on a duplicate of the root descriptor, so each step's File can be closed without closing
// the root. Only the folders above the leaf are opened; the leaf itself is neither checked nor
// opened. "." fails with EINVAL because it has no leaf.
Result<File> Root::openParent(std::string_view rel, bool create, std::string* leaf) const {
  const std::string shown = shownPath(name_, rel);
  auto parts = split(rel, shown);
  if (!parts) return parts.error();
  if (parts->empty()) return PathErr("open", shown, EINVAL);
  *leaf = parts->back();
  int cur = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (cur < 0) return PathErr("open", name_, errno);
  File dir(cur);
  for (size_t i = 0; i + 1 < parts->size(); ++i) {
    const std::string& p = (*parts)[i];
    int next = ::openat(dir.fd(), p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // In create mode a missing step is made with 0700. EEXIST is tolerated in case the folder
    // appeared between the failed open and the mkdir, and the step is then opened again, still
    // without following links.
    if (next < 0 && errno == ENOENT && create) {
      if (::mkdirat(dir.fd(), p.c_str(), 0700) != 0 && errno != EEXIST) {
        return PathErr("mkdir", shown, errno);
      }
      next = ::openat(dir.fd(), p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (next < 0) return PathErr("open", shown, errno);
    // Assigning the new step closes the previous step's descriptor.
    dir = File(next);
  }
  return dir;
}

Result<struct stat> Root::Lstat(std::string_view rel) const {
  const std::string shown = shownPath(name_, rel);
  auto parts = split(rel, shown);
  if (!parts) return parts.error();
  struct stat st {};
  // "." names the root itself, which has no parent to open, so it is examined through fd_
  // directly.
  if (parts->empty()) {
    if (::fstat(fd_, &st) != 0) return PathErr("lstat", shown, errno);
    return st;
  }
  std::string leaf;
  auto dir = openParent(rel, false, &leaf);
  if (!dir) return dir.error();
  // AT_SYMLINK_NOFOLLOW reports a link as a link instead of describing its target.
  if (::fstatat(dir->fd(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return PathErr("lstat", shown, errno);
  }
  return st;
}

Result<File> Root::OpenRead(std::string_view rel) const {
  std::string leaf;
  auto dir = openParent(rel, false, &leaf);
  if (!dir) return dir.error();
  // O_NONBLOCK keeps the open of a FIFO or device from hanging before the S_ISREG check below
  // rejects it. Early returns close the descriptor through f.
  int fd = ::openat(dir->fd(), leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return PathErr("open", shownPath(name_, rel), errno);
  File f(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return PathErr("open", shownPath(name_, rel), errno);
  if (!S_ISREG(st.st_mode)) return PathErr("open", shownPath(name_, rel), EINVAL);
  int flags = ::fcntl(fd, F_GETFL);
  // Clears O_NONBLOCK again so that reads on the regular file behave normally.
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return f;
}

Result<File> Root::Create(std::string_view rel, mode_t mode) const {
  std::string leaf;
  auto dir = openParent(rel, true, &leaf);
  if (!dir) return dir.error();
  // O_NOFOLLOW makes a link at the leaf fail rather than letting the write land on its target;
  // O_TRUNC empties an existing file.
  int fd = ::openat(dir->fd(), leaf.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return PathErr("open", shownPath(name_, rel), errno);
  return File(fd);
}

// Each element is made if missing (EEXIST is fine) and then opened without following links, so an
// existing link in place of a folder fails. `mode` applies only to folders this call creates. "."
// creates nothing and succeeds.
Error Root::MkdirAll(std::string_view rel, mode_t mode) const {
  const std::string shown = shownPath(name_, rel);
  auto parts = split(rel, shown);
  if (!parts) return parts.error();
  int cur = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (cur < 0) return PathErr("mkdir", name_, errno);
  File dir(cur);
  for (const std::string& p : *parts) {
    if (::mkdirat(dir.fd(), p.c_str(), mode) != 0 && errno != EEXIST) return PathErr("mkdir", shown, errno);
    int next = ::openat(dir.fd(), p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return PathErr("mkdir", shown, errno);
    dir = File(next);
  }
  return nullptr;
}

Error Root::Remove(std::string_view rel) const {
  std::string leaf;
  auto dir = openParent(rel, false, &leaf);
  if (!dir) return dir.error();
  if (::unlinkat(dir->fd(), leaf.c_str(), 0) == 0) return nullptr;
  // unlinkat without flags refuses folders, so a folder gets a second try with AT_REMOVEDIR, which
  // succeeds only when the folder is empty.
  if (errno == EISDIR && ::unlinkat(dir->fd(), leaf.c_str(), AT_REMOVEDIR) == 0) return nullptr;
  return PathErr("remove", shownPath(name_, rel), errno);
}

// An unlink is tried first. ENOENT counts as already removed. EISDIR or EPERM is taken to mean a
// folder, whose entries are then removed depth first, and the folder itself goes last.
Error Root::removeTree(int parentfd, const std::string& name, const std::string& shown, int depth) const {
  if (depth > maxDepth) return PathErr("remove", shown, ELOOP);
  if (::unlinkat(parentfd, name.c_str(), 0) == 0 || errno == ENOENT) return nullptr;
  if (errno != EISDIR && errno != EPERM) return PathErr("remove", shown, errno);
  int fd = ::openat(parentfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return PathErr("remove", shown, errno);
  // On success the DIR owns fd, and closedir releases it; on failure fd must be closed here.
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return PathErr("remove", shown, errno);
  }
  // All names are read before anything is deleted, so deletions do not disturb the listing in
  // progress.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  Error first;
  // Removal continues past failures so as much as possible goes, but only the first error is kept,
  // and the folder itself is kept when any child failed.
  for (const std::string& n : names) {
    Error err = removeTree(::dirfd(d), n, shown + "/" + n, depth + 1);
    if (err && !first) first = err;
  }
  ::closedir(d);
  if (first) return first;
  if (::unlinkat(parentfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return PathErr("remove", shown, errno);
  }
  return nullptr;
}

Error Root::RemoveAll(std::string_view rel) const {
  std::string leaf;
  auto dir = openParent(rel, false, &leaf);
  // A missing folder on the way means nothing exists to remove, so it is not an error.
  if (!dir) return Is(dir.error(), ErrNotExist) ? nullptr : dir.error();
  return removeTree(dir->fd(), leaf, shownPath(name_, rel), 0);
}

Error Root::Rename(std::string_view from, std::string_view to) const {
  std::string fromLeaf, toLeaf;
  auto fromDir = openParent(from, false, &fromLeaf);
  if (!fromDir) return fromDir.error();
  // The destination side creates missing folders, like Create; the source side must already exist.
  auto toDir = openParent(to, true, &toLeaf);
  if (!toDir) return toDir.error();
  if (::renameat(fromDir->fd(), fromLeaf.c_str(), toDir->fd(), toLeaf.c_str()) != 0) {
    return PathErr("rename", shownPath(name_, from), errno);
  }
  return nullptr;
}

Error Root::walkDir(int dirfd, const std::string& prefix,
                    const std::function<Error(const std::string&, const struct stat&)>& fn,
                    int depth) const {
  if (depth > maxDepth) return PathErr("walk", shownPath(name_, prefix), ELOOP);
  // A fresh open, not a dup: a dup shares the read position, and the root's descriptor is
  // shared by every thread walking it.
  int fd = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return PathErr("walk", shownPath(name_, prefix), errno);
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return PathErr("walk", shownPath(name_, prefix), errno);
  }
  ::rewinddir(d);
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  // Sorting gives a stable visiting order regardless of the order in which the filesystem lists
  // entries.
  std::sort(names.begin(), names.end());
  Error result;
  for (const std::string& n : names) {
    std::string path = prefix.empty() ? n : prefix + "/" + n;
    struct stat st {};
    if (::fstatat(::dirfd(d), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // An entry removed between listing and stat is skipped, not reported.
      if (errno == ENOENT) continue;
      result = PathErr("lstat", shownPath(name_, path), errno);
      break;
    }
    // fn sees the entry before any descent, which puts parents before children; a non-null error
    // stops the whole walk.
    if (Error err = fn(path, st)) {
      result = err;
      break;
    }
    if (S_ISDIR(st.st_mode)) {
      // If the folder was replaced by a link after the stat, this no-follow open fails instead of
      // entering the link.
      int sub = ::openat(::dirfd(d), n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) {
        if (errno == ENOENT) continue;
        result = PathErr("open", shownPath(name_, path), errno);
        break;
      }
      // The recursive call opens its own copy of ".", so sub is closed here once it returns.
      Error err = walkDir(sub, path, fn, depth + 1);
      ::close(sub);
      if (err) {
        result = err;
        break;
      }
    }
  }
  ::closedir(d);
  return result;
}

Error Root::Walk(std::string_view rel,
                 const std::function<Error(const std::string& path, const struct stat& st)>& fn) const {
  const std::string shown = shownPath(name_, rel);
  auto parts = split(rel, shown);
  if (!parts) return parts.error();
  // The root is walked through fd_ without copying it; walkDir reopens "." for its own read
  // position.
  if (parts->empty()) return walkDir(fd_, "", fn, 0);
  std::string leaf;
  auto dir = openParent(rel, false, &leaf);
  if (!dir) return dir.error();
  int fd = ::openat(dir->fd(), leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return PathErr("open", shown, errno);
  File f(fd);
  // The cleaned `rel` becomes the prefix, so visited paths are root-relative: a walk of "pack"
  // reports "pack/sub/file".
  return walkDir(f.fd(), Clean(rel), fn, 0);
}

}  // namespace qv::fspath
