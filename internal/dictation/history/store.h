#pragma once
// The dictation history: one record per dictation (what was heard, what was delivered, where
// and how, and the name of its recording) in a JSON-lines file, plus the folder of recordings
// whose total size it keeps under a cap.
//
// The file only grows by appended lines (one write and one fsync per record; a later line with
// the same id replaces an earlier one) and is rewritten whole, atomically, when records are
// dropped or changed in bulk. The opener reads the file as it is: a last line that a process
// killed in the middle of an append cut off is an unreadable line like any other, and the next
// append starts a line of its own. Unreadable lines never stop `Open`: they become problems and
// the next rewrite drops them. A recording is deleted only after a
// rewritten file that no longer names it is in place, so a crash at any point never leaves a record
// that names a deleted recording; recordings left behind by a crash are orphans that `SweepOrphans`
// removes at the next start. Deleting a recording that is already gone is never an error.
//
// Threads: start-up opens the store; the dictation's finishing thread appends and revises; the
// desktop's worker and UI threads list, clear and change the cap. Every operation but `Open`
// holds the store's one mutex for its whole duration, disk writes and fsync included; `Records`
// and `Find` return copies.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/result.h"

namespace qv::dictation::history {

// One line of the history file. JSON keys in field order: "id", "time", "text", "heard", "app",
// "outcome", "method", "polished", "gap", "recovered", "recording", "focus", "value_reported",
// "cleared", "target_language", "dropped"; the optional ones are left out when empty or false.
struct Record {
  std::string ID;     // made from Time by NewID when empty on append
  qv::Time Time;      // when the record was made
  std::string Text;   // the text the dictation produced
  std::string Heard;  // the recognised text before polishing
  std::string App;    // the application the dictation was for
  std::string Outcome;
  std::string Method;  // "accessibility", "paste" or "clipboard"
  bool Polished = false;
  bool Gap = false;
  bool Recovered = false;
  std::string Recording;  // file name (no folder) in the recordings folder
  std::string Focus;      // accessibility role of the field pasted into
  bool ValueReported = false;
  bool Cleared = false;  // the recording was deleted to respect the cap
  std::string TargetLanguage;
  std::string Dropped;  // the dictation's drop reasons, joined with ","

  bool operator==(const Record&) const = default;
};

// The retention setting: "24h", "1w", "1m", "1y", "never" or "forever".
using Keep = std::string;
inline constexpr std::string_view KeepDay = "24h";
inline constexpr std::string_view KeepWeek = "1w";
inline constexpr std::string_view KeepMonth = "1m";
inline constexpr std::string_view KeepYear = "1y";
inline constexpr std::string_view KeepNever = "never";
inline constexpr std::string_view KeepForever = "forever";

// The configuration's text trimmed, when it is exactly one of "1m", "1w", "1y", "24h", "never";
// otherwise "forever".
Keep KeepFromConfig(std::string_view text);
// 24 hours, 7 days, 30 days or 365 days for the first four settings; no limit otherwise.
std::optional<Duration> KeepDuration(std::string_view keep);

inline constexpr int64_t DefaultAudioCap = 1'073'741'824;  // 1 GiB
// The configuration's text trimmed: "500m" and "5g" give their sizes, "none" gives 0 (no cap),
// anything else (including "1g" and empty) DefaultAudioCap.
int64_t AudioCapFromConfig(std::string_view text);

// A record id from its time in the time's local zone: "20250314-093005.012300".
std::string NewID(Time t);

// The longest line the history reads; a longer one makes the whole file unreadable.
inline constexpr size_t maxLineBytes = 8 * 1024 * 1024;

struct UsageInfo {
  int files = 0;      // recordings that records name and that exist
  int64_t bytes = 0;  // their total size
};

class Store {
 public:
  Store(std::string path, std::string dir);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Adds a record, or replaces the one with the same id; appends one line with an fsync, then
  // enforces the cap. A failure leaves the file and memory as they were.
  Error Append(Record r);
  // Replaces an existing record: "history: no record %q to revise" when there is none.
  Error Revise(Record r);
  std::optional<Record> Find(std::string_view id);
  // Every record, oldest first.
  std::vector<Record> Records();
  // Counts the changes visible in Records since the store was opened.
  uint64_t Version();
  // One text per line that could not be read when the store was opened.
  std::vector<std::string> Problems();
  // Drops the records older than the retention ("never": all of them), deleting their
  // recordings, then enforces the cap; rewrites the file when anything changed ("never": always;
  // a failed rewrite is not reported). The number of records dropped.
  int Prune(std::string_view keep, Time now);
  // The recordings cap in bytes (negative counts as 0, meaning no cap), enforced at once: walking
  // from the newest record to the oldest, a recording that would push the total over the cap is
  // deleted and its record marked cleared. The rewrite's error, when one was needed.
  Error SetCapBytes(int64_t n);
  UsageInfo Usage();
  // Drops every record with its recording; the rewrite's error. As after every rewrite that
  // fails, memory holds the new state while the old file stays in place, and its recordings stay
  // on disk, until the next rewrite that succeeds.
  Error Clear();
  // Deletes the files of the recordings folder whose names begin "dictation-" and that no record
  // names; the number deleted. Start-up runs it before any dictation can start.
  int SweepOrphans();

 private:
  friend qv::Result<std::unique_ptr<Store>> Open(const std::string& path,
                                                 const std::string& recordDir);

  // A record with the size of its recording as last seen: 0 when it names none, or none that
  // exists. The sizes and their total are kept across appends, drops and clears, so that the
  // cap costs an append the same however long the history is.
  struct row {
    Record rec;
    int64_t audio = 0;
  };

  Error appendLocked(Record r);
  // Puts a new or revised row where its time belongs (among equal times as a stable sort would).
  void placeLocked(row r, std::optional<size_t> was);
  // Looks up every recording's size once, the first time the cap needs them.
  void sizeLocked();
  bool enforceCapLocked();
  template <class Pred>
  int dropLocked(Pred pred);
  Error rewriteLocked();
  std::string recordingPath(std::string_view name) const;
  int64_t recordingSize(const Record& r) const;

  const std::string path_;
  const std::string dir_;
  std::mutex mu_;
  std::vector<row> rows_;                   // guarded by mu_: sorted by Time, oldest first
  std::unordered_set<std::string> ids_;     // guarded by mu_: the ids of rows_
  bool sized_ = false;                      // guarded by mu_: every row's audio is known
  int64_t audioTotal_ = 0;                  // guarded by mu_: the sum of audio, once sized_
  std::vector<std::string> broken_;         // guarded by mu_
  int64_t capBytes_ = DefaultAudioCap;      // guarded by mu_: 0 means no cap
  uint64_t version_ = 0;                    // guarded by mu_
  std::vector<std::string> pendingDelete_;  // guarded by mu_: recordings the file still names
};

// Creates the history file's folder (0700) and reads the file; a missing file gives an empty
// store. Only a line longer than maxLineBytes or a read error makes it fail.
qv::Result<std::unique_ptr<Store>> Open(const std::string& path, const std::string& recordDir);

}  // namespace qv::dictation::history
