#pragma once
// Files of one record per line (JSON lines, plain text logs) that only ever grow: reading them
// line by line with a bound on the line length, appending one line durably, and, for an owner
// that may, repairing the end that a writer killed in the middle of an append leaves behind.
//
// Every append holds the file's lock (an exclusive flock on the file) from before it looks at
// the file's end until its line is synced, and so does a repair; a repair therefore never takes
// an append under way in another process for a torn one, and an unterminated last line that a
// lock holder finds was left by a writer that died (or by a person who edited the file).
// `AppendLineSynced` makes each append whole or absent: the line goes in with one write and is
// synced before it counts, and a failed write is cut back off. By default it changes nothing
// that is already in the file: when the last line lacks its line feed, the append writes one
// first, so the new line starts a line of its own and the bytes before it stay for the reader
// to judge. Only an owner that can tell a cut record from a whole one, of a file that only the
// program writes, repairs the end instead (`WholeLine`). Callers in one process that share a
// file serialise their appends themselves. Any thread.

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/result.h"

namespace qv {

// Calls `fn` with each line of the open file `fd`, without its line feed and a carriage return
// before it; the last line need not end with a line feed. A line longer than `maxLine` bytes
// (line feed not counted) ends the reading with an error naming the line; a read failure ends it
// with a PathError for `path`. Lines read before either failure have been handed to `fn`.
Error ForEachLine(int fd, const std::string& path, size_t maxLine,
                  const std::function<void(std::string_view line)>& fn);

// Whether the unterminated last line of a file (without the line feed it lacks) is a whole
// record: for JSON lines, an object that reads back, which a write cut anywhere before its
// closing brace never is. An absent one takes no line as whole.
using WholeLine = std::function<bool(std::string_view line)>;

// What a repair did to the end of a file.
enum class TailRepair {
  None,       // the file ended with a line feed (or was empty, missing, or not a regular file)
  Completed,  // the last line was whole and got its line feed
  Cut,        // the torn last line was cut off
};

// Repairs the end of a line-appended file the way a write-ahead log does after a crash: an
// unterminated last line is cut off (the file is truncated just after its last line feed), since
// the append that wrote it never returned, unless `whole` takes it, and then it only gets its
// line feed. The change is synced before this returns. Holds the file's lock while it looks.
// Only for a file that the program alone writes and whose owner may drop a record that was never
// confirmed: never for one a person may edit, where a cut line cannot be told from a short one.
Result<TailRepair> RepairTornTail(const std::string& path, const WholeLine& whole);

// As RepairTornTail, on `fd`, open for reading and writing, whose lock the caller holds.
Result<TailRepair> RepairTornTailAt(int fd, const std::string& path, const WholeLine& whole);

// Opens the existing file at `path` for reading and writing and takes its lock, for an owner
// that reads and rewrites the file while no append may slip in; the caller closes the descriptor,
// which drops the lock. A path that names anything but a regular file is refused (EINVAL).
Result<int> OpenLocked(const std::string& path);

// A line-appended file as its owner opens it to read it (see OpenOwned).
struct OwnedLineFile {
  int fd = -1;         // positioned at the start; the caller closes it, which drops the lock
  bool owned = false;  // open for reading and writing, locked, its end repaired
  TailRepair repair = TailRepair::None;
};

// Opens the file at `path` as its owner does before reading it: for reading and writing, under
// its lock, with its torn end repaired (RepairTornTailAt with `whole`; a failed repair leaves the
// end as it is). A file it may only read, or that is no regular file, is opened for reading as
// it is. A missing file is ErrNotExist.
Result<OwnedLineFile> OpenOwned(const std::string& path, const WholeLine& whole);

// Appends `line` and one line feed to the file at `path` (created with `mode` when missing), in
// one write followed by fsync, under the file's lock. When the file's last line lacks its line
// feed, one is written first, in the same write; nothing already in the file changes. With
// `whole`, the owner repairs instead: a torn last line found first is repaired as
// RepairTornTail does. The append that creates the file syncs its folder too, so the file keeps
// its name after a power loss. When the file was replaced or removed while the append waited for
// the lock, the line goes to the file now at `path`. On a failure the file is cut back to its
// length before the append.
Error AppendLineSynced(const std::string& path, std::string_view line, mode_t mode = 0600,
                       const WholeLine& whole = nullptr);

}  // namespace qv
