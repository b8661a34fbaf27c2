#pragma once
// Files of one record per line (JSON lines) that only ever grow: reading them line by line with
// a bound on the line length, and appending one line durably.
//
// `AppendLineSynced` makes each append whole or absent: the line goes in with one write and is
// synced before it counts, a failed write is cut back off, and when an earlier crash left the
// file's last line without its line feed the new line starts on a line of its own, so the torn
// bytes stay one unreadable line instead of swallowing the new record. Callers that share a file
// serialise their appends themselves. Any thread.

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace qv {

// Calls `fn` with each line of the open file `fd`, without its line feed and a carriage return
// before it; the last line need not end with a line feed. A line longer than `maxLine` bytes
// (line feed not counted) ends the reading with an error naming the line; a read failure ends it
// with a PathError for `path`. Lines read before either failure have been handed to `fn`.
Error ForEachLine(int fd, const std::string& path, size_t maxLine,
                  const std::function<void(std::string_view line)>& fn);

// Appends `line` and one line feed to the file at `path` (created with `mode` when missing), in
// one write followed by fsync; the append that creates the file syncs its folder too, so the
// file keeps its name after a power loss. On a failure the file is cut back to its old length.
Error AppendLineSynced(const std::string& path, std::string_view line, mode_t mode = 0600);

}  // namespace qv
