#pragma once
// Clean-up of the temporary files that atomic writes leave behind when their process dies
// between creating and renaming them (each a private copy of the file it was replacing). Called
// at start-up, on one thread, for the program's own folders.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace qv {

// Whether `name` (a file name, no folder) is one of WriteFileAtomic's temporary files:
// "." + the target's name + ".tmp-" + 12 characters of [0-9a-z].
bool IsAtomicTemporary(std::string_view name);

// Removes from the folder `dir` (not from folders below it) the regular files whose name
// `isTemporary` accepts and that were last changed before `before` (a younger one may belong to
// a write still under way in another process). Symbolic links and other kinds of entries are
// left alone. Returns how many files it removed; a missing folder holds none.
Result<int> SweepTemporaries(const std::string& dir,
                             const std::function<bool(std::string_view name)>& isTemporary,
                             std::chrono::system_clock::time_point before);

}  // namespace qv
