#pragma once
// The dictation history's repair actions of one live runtime: recognise a record's recording
// again, recognise it and deliver the text again (the stored text when recognition fails), and
// deliver the heard text again. The runtime assembly installs them as the desktop's hooks and
// closes them with the runtime, after which every action answers "dictation: the current
// runtime cannot retry".
//
// Threads: the desktop calls the actions from its worker threads; one action runs at a time
// (the gate lock is held for the whole action) and `Close` comes from the runtime's close.
// A recognition under way is cancelled by `Close` (it may take up to 90 s), so a close waits
// only for a delivery that has already started, which the inserter bounds itself.

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "cmd/quenlith-voice/dictation/dictation_recovery.h"
#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/dictation/deliver.h"
#include "internal/dictation/history/store.h"

namespace qv::i18n {
struct Messages;
}

namespace qv::cmd {

// What every action answers once the runtime is closed (desktop::ErrCannotRetry), as text.
inline const std::string_view errCannotRetry{desktop::ErrCannotRetry.text()};

class dictationRepairs {
 public:
  struct Options {
    std::shared_ptr<dictation::Retranscriber> Retranscriber;  // none: nothing can be heard again
    std::string RecordDir;                                    // the recordings folder
    std::shared_ptr<dictation::Inserter> Inserter;
    std::function<const i18n::Messages&()> Messages;  // the catalog in use at each action
    bool CloudASR = false;                            // recognition is a cloud service's
    qv::Clock* Clock = nullptr;                       // the hearing's time limit; real when null
  };
  explicit dictationRepairs(Options options);
  ~dictationRepairs();  // closes

  // The recording recognised again, within 90 s.
  qv::Result<std::string> Retranscribe(const dictation::history::Record& rec);
  // Recognised again (or the stored text when that fails) and delivered into the record's
  // application, with the strip's line as the note.
  qv::Result<RetryResult> Retry(const dictation::history::Record& rec);
  // The heard text delivered again, with the strip's line as the note.
  qv::Result<RetryResult> Deliver(const dictation::history::Record& rec);
  // Ends a recognition under way, then waits for a running action; later actions are refused.
  void Close();

 private:
  qv::Result<std::string> hear(const dictation::history::Record& rec);
  std::string note(const RetryResult& r);

  const Options opts;
  Context life;  // cancelled by Close: ends a hearing under way
  CancelFunc endLife;
  std::mutex gate;      // held for a whole action
  bool closed = false;  // guarded by gate
};

}  // namespace qv::cmd
