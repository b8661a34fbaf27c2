#pragma once
// Files of one record per line (JSON lines, plain text logs) that only ever grow: reading them
// line by line with a bound on the line length, and appending one line durably.
//
// Every append holds the file's lock (an exclusive flock on the file) from before it looks at
// the file's end until its line is synced.
// `AppendLineSynced` makes each append whole or absent: the line goes in with one write and is
// synced before it counts, and a failed write is cut back off. It changes nothing that is already
// in the file: when the last line lacks its line feed (a writer killed in the middle of an
// append, or a person who edited the file), the append writes one first, so the new line starts
// a line of its own and the bytes before it stay for the reader to judge. Callers in one process
// that share a file serialise their appends themselves. Any thread.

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

// Opens the existing file at `path` for reading and writing and takes its lock, for an owner
// that reads and rewrites the file while no append may slip in; the caller closes the descriptor,
// which drops the lock. A path that names anything but a regular file is refused (EINVAL).
Result<int> OpenLocked(const std::string& path);

// Appends `line` and one line feed to the file at `path` (created with `mode` when missing), in
// one write followed by fsync, under the file's lock. When the file's last line lacks its line
// feed, one is written first, in the same write; nothing already in the file changes. The append
// that creates the file syncs its folder too, so the file keeps
// its name after a power loss. When the file was replaced or removed while the append waited for
// the lock, the line goes to the file now at `path`. On a failure the file is cut back to its
// length before the append.
Error AppendLineSynced(const std::string& path, std::string_view line, mode_t mode = 0600);

}  // namespace qv
