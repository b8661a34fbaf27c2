#pragma once
// Start-up care of the program's own files, run on the main thread before anything writes:
// a file-size limit must not kill the program, and temporary files of atomic writes that a
// killed process left behind (private copies of the files they were replacing) are removed.

#include <chrono>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace qv::cmd {

// How long a temporary file of the configuration as earlier versions named it (unlocked) must
// have stood unchanged before start-up takes it for stale: a younger one may belong to a save
// still under way in another running copy of such a version.
inline constexpr std::chrono::minutes staleTemporaryAge{10};

// Ignores SIGXFSZ, so that a write past the file-size limit fails with an error (EFBIG, which
// the writers report as "file too large") instead of ending the process.
void ignoreFileSizeSignal();

// Removes the temporary files that atomic writes killed halfway left behind, in the data folder
// and the folders the program keeps its own records in (not the workspace, the models or the
// extensions). Folders that do not exist are skipped; the error joins the failures, one per
// folder.
Error sweepStaleTemporaries(std::chrono::system_clock::time_point now);

// The same in the given folders. Every atomic write of ours, the configuration's included, holds
// its temporary file locked until it has renamed it, and the system drops the lock when the
// writer dies: such a file without its lock is a dead write's, however young, and is removed at
// once; one that a live write holds is never touched. Only the unlocked temporaries of the
// configuration as earlier versions named them wait for staleTemporaryAge.
Error sweepTemporariesIn(const std::vector<std::string>& folders,
                         std::chrono::system_clock::time_point now);

}  // namespace qv::cmd
