#pragma once
// Files on disk: atomic replacement, private folders, bounded reads.
//
// `WriteFileAtomic` never leaves a half-written file where the old one was: it writes a
// temporary file in the same folder (created exclusively with the final mode), syncs it,
// renames it over the target and syncs the folder, so after a crash or a failure the target is
// either the old bytes or the new ones. On any failure the temporary file is removed and the
// old file is left untouched. Failures are `PathError`s (operation, path, errno), matched with
// `Is` against ErrNotExist, ErrExist and ErrPermission. Callable from any thread; two writers
// of the same path race to the last rename, so callers that share a path serialise themselves.

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/result.h"

namespace qv {

inline constinit const Sentinel ErrNotExist{"file does not exist"};
inline constinit const Sentinel ErrExist{"file already exists"};
inline constinit const Sentinel ErrPermission{"permission denied"};
inline constinit const Sentinel ErrFileTooLarge{"file too large"};

// "open /a/b: no such file or directory".
class PathError final : public ErrorValue {
 public:
  PathError(std::string op, std::string path, int errnum)
      : op(std::move(op)), path(std::move(path)), errnum(errnum) {}
  std::string Text() const override;
  std::vector<Error> Causes() const override;
  std::string op;
  std::string path;
  int errnum;  // 0 for failures that are not system errors
};

// A PathError for the current errno.
Error PathErr(std::string op, std::string path, int errnum);

// The system's description of errnum in lower case, as our error texts write it: "no such file
// or directory"; "unknown error 1234" for a number the system does not know.
std::string ErrnoText(int errnum);

// Replaces `path` with `data`; the file gets exactly `mode`.
Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0600);

// Whether an atomic write reports a failure of the folder's sync after its rename. The new file
// is in place either way; only its name's durability across a power loss is weaker. A caller
// whose contract counts the write done once the rename is made ignores it.
enum class FolderSyncFailure { Reported, Ignored };

// As WriteFileAtomic, with the temporary file named by `tempPattern` in the target's folder: its
// last '*' replaced by a random string ("history-*.tmp"), or the string appended when it has
// none. For files whose leftover temporaries are known by name.
Error WriteFileAtomicTemp(const std::string& path, std::string_view data,
                          std::string_view tempPattern, mode_t mode = 0600,
                          FolderSyncFailure folderSync = FolderSyncFailure::Reported);

// Creates `path` and any missing parents with exactly `mode` (folders that already exist keep
// theirs). A path that exists as something other than a folder is refused (ENOTDIR).
Error EnsureDir(const std::string& path, mode_t mode = 0700);

// The whole file, refused with ErrFileTooLarge when it holds more than `limit` bytes.
Result<std::string> ReadFile(const std::string& path, size_t limit);

// At most the first `limit` bytes of the file; the rest is left unread.
Result<std::string> ReadFileHead(const std::string& path, size_t limit);

// Writes all of `data` to `fd`, retrying short and interrupted writes; failures are
// PathErrors naming `path`.
Error WriteAll(int fd, std::string_view data, const std::string& path);

// Reads exactly `n` bytes at `offset` of `fd` into `buf`, retrying short and interrupted reads;
// failures (the end of the file among them, as EIO) are PathErrors naming `path`.
Error ReadAt(int fd, const std::string& path, char* buf, size_t n, off_t offset);

// Flushes the open file `fd` to the disk; failures are PathErrors naming `path`.
Error SyncFile(int fd, const std::string& path);
// Flushes the folder `dir` itself to the disk, so that a file created (or renamed) in it keeps
// its name after a power loss.
Error SyncDir(const std::string& dir);
// The folder part of `path`: "." for a bare name, "/" for a file at the root.
std::string DirOf(const std::string& path);

namespace detail {
// Test seam: called before each step of WriteFileAtomic ("create", "write", "sync",
// "rename", "syncdir"); a non-null result fails the write at that step as the system would.
// "write" is called after half the data has been written. Null to remove.
void SetAtomicWriteFault(std::function<Error(std::string_view step)> fault);
// Test seam: called with the path of each file or folder that SyncFile or SyncDir flushed. Null
// to remove.
void SetSyncObserver(std::function<void(const std::string& path)> observer);
}  // namespace detail

}  // namespace qv
