#pragma once
// Root: a folder that file operations cannot leave.
//
// Paths given to a Root are relative and local (no absolute path, no ".." step); every step is
// opened with the no-follow "at" calls, so a symbolic link anywhere on the way, planted inside
// the folder or not, is never followed: looking at a link sees the link itself, and passing
// through one fails with ELOOP/ENOTDIR. Walks and removals therefore stay inside the folder
// whatever it contains. Model packs and other app-owned trees use it for every walk, read,
// write and removal. A Root holds one directory descriptor; it is safe to use from several
// threads (each call opens what it needs).

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/result.h"

namespace qv::fspath {

// Whether `path` is a local path: not empty, not absolute, no NUL byte, and no ".." step leaves
// its start after cleaning (so "a/../b" is local, "../a" and "a/../../b" are not).
bool IsLocal(std::string_view path);

// An open file descriptor, closed on destruction.
class File {
 public:
  File() = default;
  explicit File(int fd) : fd_(fd) {}
  File(File&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();
  int fd() const { return fd_; }
  // Gives up ownership: the descriptor is returned and no longer closed here.
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes now, reporting the close error.
  Error Close();

 private:
  int fd_ = -1;
};

class Root {
 public:
  // Opens `dir` (which must be a folder; a final symbolic link is not followed). A missing
  // folder gives an error matching qv::ErrNotExist.
  static Result<std::unique_ptr<Root>> Open(const std::string& dir);
  ~Root();
  Root(const Root&) = delete;
  Root& operator=(const Root&) = delete;

  const std::string& Name() const { return name_; }

  // The entry itself (a symbolic link is reported as a link). Absent: ErrNotExist.
  Result<struct stat> Lstat(std::string_view rel) const;
  // Opens a regular file for reading; a link or other non-file entry is refused.
  Result<File> OpenRead(std::string_view rel) const;
  // Creates or truncates a file for writing with `mode`, making missing folders (0700).
  Result<File> Create(std::string_view rel, mode_t mode = 0600) const;
  // Makes the folder and any missing parents with `mode`.
  Error MkdirAll(std::string_view rel, mode_t mode = 0700) const;
  // Removes one file or empty folder (a link is removed itself). Absent: ErrNotExist.
  Error Remove(std::string_view rel) const;
  // Removes the entry and everything under it, never following links. Absent is no error.
  Error RemoveAll(std::string_view rel) const;
  // Moves `from` to `to`, both inside the root, replacing a file at `to`.
  Error Rename(std::string_view from, std::string_view to) const;
  // Visits every entry under `rel` (not `rel` itself) depth first, parents before children,
  // names in sorted order, with paths relative to the root; links are reported, not entered.
  // A non-null error from `fn` stops the walk and is returned.
  Error Walk(std::string_view rel,
             const std::function<Error(const std::string& path, const struct stat& st)>& fn) const;

 private:
  Root(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  // Opens the folder holding the last element of `rel`; `leaf` receives that element.
  Result<File> openParent(std::string_view rel, bool create, std::string* leaf) const;
  Error walkDir(int dirfd, const std::string& prefix,
                const std::function<Error(const std::string&, const struct stat&)>& fn,
                int depth) const;
  Error removeTree(int parentfd, const std::string& name, const std::string& shown, int depth) const;

  int fd_;
  std::string name_;
};

}  // namespace qv::fspath
