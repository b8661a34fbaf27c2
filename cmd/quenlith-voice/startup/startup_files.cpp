/*
 * Prepares the program's own files at start-up. SIGXFSZ is ignored so that oversized writes fail
 * with an error. Leftover temporaries of atomic writes are swept from a fixed list of appdata
 * folders. sweepStaleTemporaries resolves every folder first, then hands the list to
 * sweepTemporariesIn, which sweeps each folder in two passes.
 */
#include "cmd/quenlith-voice/startup/startup_files.h"

#include <signal.h>

#include <string_view>
#include <vector>

#include "internal/appdata/paths.h"
#include "internal/base/atomic_file.h"
#include "internal/base/atomic_file_sweep.h"
#include "internal/settings/config.h"

namespace qv::cmd {

void ignoreFileSizeSignal() { ::signal(SIGXFSZ, SIG_IGN); }

Error sweepTemporariesIn(const std::vector<std::string>& folders,
                         std::chrono::system_clock::time_point now) {
  // Names of atomic-write temporaries and of configuration temporaries in the current naming. With
  // time_point::max as the cutoff, age imposes no wait for these.
  auto locked = [](std::string_view name) {
    return IsAtomicTemporary(name) || MatchesTemporary(name, settings::configTemporary);
  };
  std::vector<Error> errs;
  for (const std::string& dir : folders) {
    Result<int> n = SweepTemporaries(dir, locked, std::chrono::system_clock::time_point::max());
    // Runs only if the first pass succeeded. It takes any remaining configuration temporary older
    // than staleTemporaryAge: with now at 12:10, that means those last changed before 12:00. A
    // failing folder adds one error, and the loop goes on.
    if (n) n = SweepTemporaries(dir, settings::IsConfigTemporary, now - staleTemporaryAge);
    if (!n) errs.push_back(n.error());
  }
  return Join(errs);
}

Error sweepStaleTemporaries(std::chrono::system_clock::time_point now) {
  std::vector<std::string> folders;
  for (auto folder :
       {appdata::Root, appdata::State, appdata::Runs, appdata::Cache, appdata::Memory,
        appdata::Tasks, appdata::Updates, appdata::Dictation, appdata::ConversationAudio}) {
    Result<std::string> dir = folder();
    if (!dir) return dir.error();  // no usable home folder: nothing to sweep anywhere
    folders.push_back(*dir);
  }
  return sweepTemporariesIn(folders, now);
}

}  // namespace qv::cmd
