#pragma once
// Start-up care of the program's own files, run on the main thread before anything writes:
// a file-size limit must not kill the program, and temporary files of atomic writes that a
// killed process left behind (private copies of the files they were replacing) are removed.

#include <chrono>

#include "internal/base/error.h"

namespace qv::cmd {

// How long a temporary file must have stood unchanged before start-up takes it for stale: a
// younger one may belong to a save still under way in another running copy of the program.
inline constexpr std::chrono::minutes staleTemporaryAge{10};

// Ignores SIGXFSZ, so that a write past the file-size limit fails with an error (EFBIG, which
// the writers report as "file too large") instead of ending the process.
void ignoreFileSizeSignal();

// Removes the stale temporaries of the configuration writer and of every other atomic write in
// the data folder and the folders the program keeps its own records in (not the workspace, the
// models or the extensions). Folders that do not exist are skipped; the error joins the
// failures, one per folder.
Error sweepStaleTemporaries(std::chrono::system_clock::time_point now);

}  // namespace qv::cmd
