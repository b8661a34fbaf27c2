#pragma once
// The dictation lane as the conversation host drives it, and the way back of every finished
// dictation: the history record, the host's confirmation and the voice strip's result line.
//
// The runtime assembly makes one `dictationHostLane` per live runtime over its lane and hands it
// to the host; the host's command path calls it. Each `Begin` and `RetryTranslation` binds the
// host's voice operation id to the lane's reports, so every outcome and phase change of the lane
// is tagged with the id bound last. The outcome function is installed later by the assemble
// step (`SetOutcome`); until then a dictation is refused.
//
// The outcome chain (`dictationOutcomeReport`) runs on the lane's finishing or retry thread: it
// writes the history first (whoever owns the strip), then asks the host whether it still waits
// for that operation, then whether this runtime still owns the strip, and only then shows the
// line. `recordDictation` uses the store's own lock; nothing here holds a lock while it calls out.

#include <cstdint>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/clock.h"
#include "internal/dictation/history/store.h"
#include "internal/dictation/lane.h"
#include "internal/dictation/native/shims.h"
#include "internal/runtimehost/collaborators.h"

namespace qv::i18n {
struct Messages;
}

namespace qv::cmd {

// The strip's line for an outcome, from the catalog's dictation texts; empty for none.
// `cloudASR`: the dictation was recognised by a cloud service.
std::string dictationNotice(const dictation::Result& r, const i18n::Messages& m, bool cloudASR);
// Whether that line reports a problem: every outcome but "inserted" and "processing-cancelled".
bool dictationTrouble(const dictation::Result& r);
// What typing into other applications lacks, in the user's words; empty for nothing.
std::string typingHelp(dictation::native::TrustGap missing, const i18n::Messages& m);

// The history record of an outcome, stored in `store` (which may be null). Retention "never"
// deletes the recording and stores nothing; a translation retry revises the record it retried
// (keeping that record's id, time, application and recording) and stores nothing when that
// record is gone. The returned record's ID is empty whenever nothing was stored; a failed write
// is logged as "dictation history: <error>".
dictation::history::Record recordDictation(dictation::history::Store* store,
                                           const dictation::Result& r, std::string_view keep,
                                           Time now = RealClock().Now(),
                                           std::ostream& log = std::cerr);

// Copies the record's trimmed heard text (what was said before polishing) to the clipboard;
// the inserter's copy error as it is, or "dictation: this record has no heard text".
Error copyDictationOriginal(const Context& ctx, dictation::Inserter& inserter,
                            const dictation::history::Record& rec);

// Receives every outcome of the lane, tagged with the host's voice operation id.
using DictationOutcome = std::function<void(uint64_t id, const dictation::Result& r)>;
// Receives the lane's phase changes, tagged likewise; the answer is not used here.
using DictationPhaseReport = std::function<bool(uint64_t id, std::string_view phase,
                                                std::string_view target, bool canCancel)>;

inline constexpr std::string_view errDictationOutcomeUnset = "dictation outcome is not configured";

class dictationHostLane final : public runtimehost::DictationLane {
 public:
  // `front` answers the front application when a dictation begins (none: an unknown one).
  dictationHostLane(std::shared_ptr<dictation::Lane> lane,
                    std::shared_ptr<dictation::Inserter> front, DictationPhaseReport phase);

  // Installs (or replaces) the outcome function; required before a dictation can begin.
  void SetOutcome(DictationOutcome outcome);

  // Refused with "dictation outcome is not configured" without an outcome function (the lane is
  // left untouched); otherwise binds `id`, asks for the front application and begins the lane.
  Error Begin(const Context& ctx, uint64_t id) override;
  // The same refusal; otherwise binds `id` and translates a history record again.
  Error RetryTranslation(const Context& ctx, uint64_t id,
                         const dictation::TranslationRetry& retry) override;
  bool CancelProcessing(uint64_t id) override;
  void Append(std::string text) override;
  void MarkLost() override;
  void MarkDropped(std::string_view reason) override;
  void End(const Context& ctx, bool awaiting) override;
  void Abort() override;
  bool Active() override;
  bool Finishing() override;
  // The translation target and cloud enhancement of the next dictation (and of one being
  // captured that the lane has not claimed yet).
  void SetNextPreferences(const std::string& target, bool cloudEnhance);

 private:
  // The outcome function, or null when none is installed yet.
  DictationOutcome outcomeFn();
  void bind(uint64_t id, DictationOutcome outcome);

  const std::shared_ptr<dictation::Lane> lane;
  const std::shared_ptr<dictation::Inserter> front;
  const DictationPhaseReport phase;
  std::mutex mu;
  DictationOutcome outcome;  // guarded by mu
};

// What the outcome chain is made of. Each part may be absent.
struct dictationReportParts {
  // The history record of an outcome (recordDictation with the store and the retention).
  std::function<dictation::history::Record(const dictation::Result&)> record;
  // The host of the runtime the chain belongs to: whether it still waits for operation `id`
  // (and takes it as delivered). Absent without a runtime or a host.
  std::function<bool(uint64_t id)> delivered;
  // The voice operation id of the host's shared state, read after the host took the outcome.
  std::function<uint64_t()> voiceID;
  // This runtime's host is still the runner the desktop holds.
  std::function<bool()> owner;
  // Shows the strip's line for the operation (the App's SetDictationLineFor).
  std::function<void(uint64_t id, const std::string& line, bool trouble,
                     const dictation::history::Record& rec)>
      show;
  // The line and whether it reports a problem.
  std::function<std::pair<std::string, bool>(const dictation::Result&)> note;
  // Counts a feature use ("dictation" for each inserted text); absent without telemetry.
  std::function<void(std::string_view feature)> feature;
};

// The outcome function of one live runtime.
DictationOutcome dictationOutcomeReport(dictationReportParts parts);

}  // namespace qv::cmd
