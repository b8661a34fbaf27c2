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

// Whether `name` is one of the names WriteFileAtomicTemp gives its temporary files for
// `pattern`: the pattern with its last '*' standing for 12 characters of [0-9a-z] (which follow
// the pattern when it has no '*').
bool MatchesTemporary(std::string_view name, std::string_view pattern);

// Removes from the folder `dir` (not from folders below it) the regular files whose name
// `isTemporary` accepts, that were last changed before `before` and that no write holds (see
// SweepAbandoned). Symbolic links and other kinds of entries are left alone. Returns how many
// files it removed; a missing folder holds none.
Result<int> SweepTemporaries(const std::string& dir,
                             const std::function<bool(std::string_view name)>& isTemporary,
                             std::chrono::system_clock::time_point before);

// Removes from the folder `dir` the temporary files of `pattern` (see MatchesTemporary) whose
// write is over. An atomic write keeps its temporary file locked until it has renamed it, and
// the system drops the lock when the writing process dies, so an unlocked one is the leftover
// of a dead write, however young; one that a live process is writing is never touched. Each
// writer calls this for its own pattern when it opens its folder.
Result<int> SweepAbandoned(const std::string& dir, std::string_view pattern);

}  // namespace qv
