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

Error sweepStaleTemporaries(std::chrono::system_clock::time_point now) {
  auto isTemporary = [](std::string_view name) {
    return IsAtomicTemporary(name) || settings::IsConfigTemporary(name);
  };
  std::vector<Error> errs;
  for (auto folder :
       {appdata::Root, appdata::State, appdata::Runs, appdata::Cache, appdata::Memory,
        appdata::Tasks, appdata::Updates, appdata::Dictation, appdata::ConversationAudio}) {
    Result<std::string> dir = folder();
    if (!dir) return dir.error();  // no usable home folder: nothing to sweep anywhere
    Result<int> n = SweepTemporaries(*dir, isTemporary, now - staleTemporaryAge);
    if (!n) errs.push_back(n.error());
  }
  return Join(errs);
}

}  // namespace qv::cmd
