#pragma once
// The pieces of the workspace's walks that the files tools and the skill-file reads share:
// cleaning a relative path, the sensitive-name test, the no-follow opens, the mapping of their
// failures to the texts the agent sees, and the creation of new files by link. Private to the
// tools package; pure functions or calls on descriptors the caller owns, safe on any thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/core/tool.h"
#include "internal/fspath/root.h"

namespace qv::tools {

// The result of a failed files tool call: no text, the operation's name as its source.
core::ToolResult filesFailure(const std::string& name, Error err);

// The components of a relative path: "" and "." dropped, ".." refused, never trimmed.
Result<std::vector<std::string>> filesCleanRelative(std::string_view path);

// Whether one name looks like a key or credential file.
bool filesSensitiveName(std::string_view name);

// Opens a folder below `dir` (O_RDONLY, O_DIRECTORY, O_NOFOLLOW, O_CLOEXEC).
Result<fspath::File> openDirAt(int dir, const std::string& name);

// Opens a regular file below `dir` for reading. The entry is looked at first, without
// following it: a link, a special file or a file with a second hard link is refused without
// being opened, and the opened file is checked again.
Result<fspath::File> openFileAt(int dir, const std::string& name);

// After a read: the name still holds the opened file, with no second hard link. A hard link
// to a file elsewhere that is being removed while it is read can show one link for a moment;
// looking again after the read narrows that moment to the read itself.
Error stillTheFileAt(int dir, const std::string& name, int fd);

// ELOOP becomes errLink joined with the system error; anything else passes unchanged.
Error linkError(const Error& err);
// "files: <action> <path>: ..." for a failed walk step.
Error filesPathError(std::string_view action, std::string_view path, const Error& err);
// The failure of opening a file to read it.
Error filesOpenFileError(std::string_view path, const Error& err);

// Drops bytes from the end until the text ends in a complete, valid UTF-8 character, at most
// three (the bytes of a character cut short).
std::string_view filesTrimRuneBoundary(std::string_view s);

// Reads at most `limit` + 1 bytes; the first min(limit, n) and whether more were there.
struct Piece {
  std::string data;
  bool more = false;
};
Result<Piece> readPiece(int fd, int64_t limit);

// A new, empty, private temporary file in `dir`: its descriptor and name.
struct TempFile {
  fspath::File file;
  std::string name;
};
Result<TempFile> createTempAt(int dir);

// Gives the temporary file the target's name (never replacing an entry of that name), then
// removes the temporary name. A failure of that removal is ErrCommittedCleanup with the cause.
Error commitNewAt(int dir, const std::string& temporary, const std::string& target);

// Removes a name in `dir` (a folder with AT_REMOVEDIR when `folder` is set).
Error unlinkAt(int dir, const std::string& name, bool folder);

}  // namespace qv::tools
