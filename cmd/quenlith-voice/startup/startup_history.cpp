/*
 * Opens the dictation history store for start-up and applies the configured audio cap and
 * retention to it. startupHistory logs the problem and returns null when either path failed to
 * resolve or the store could not open, so callers must cope with having no store.
 * applyHistorySettings then works on an opened store.
 */
#include "cmd/quenlith-voice/startup/startup_history.h"

namespace qv::cmd {

namespace history = dictation::history;

std::unique_ptr<history::Store> startupHistory(const Result<std::string>& file,
                                               const Result<std::string>& recordings,
                                               std::ostream& log) {
  // When both paths failed, the file's error is the one reported; only one error is logged.
  const Error pathErr = !file ? file.error() : recordings.error();
  if (pathErr) {
    log << "dictation history: " << pathErr.Text() << "\n";
    return nullptr;
  }
  Result<std::unique_ptr<history::Store>> store = history::Open(*file, *recordings);
  if (!store) {
    log << "dictation history: " << store.error().Text() << "\n";
    return nullptr;
  }
  // No dictation runs yet, so no recording being written can be taken for an orphan.
  (*store)->SweepOrphans();
  return std::move(*store);
}

void applyHistorySettings(history::Store& store, const settings::Config& config, Time now,
                          std::ostream& log) {
  // A rejected cap is only logged, and pruning by the keep setting still runs.
  if (Error err = store.SetCapBytes(history::AudioCapFromConfig(config.DictationAudioCap))) {
    log << "dictation history: " << err.Text() << "\n";
  }
  store.Prune(history::KeepFromConfig(config.DictationHistoryKeep), now);
}

}  // namespace qv::cmd
