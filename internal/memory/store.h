#pragma once
// The memory folder: profile.md (document.h), the event log events/<date>.md (one Markdown file
// per local day, one "- HH:MM text" line per event) and the archive (archive/events for event
// files older than 100 days, archive/dead/<month>.md for retired profile lines a week after
// their retirement).
//
// `Store` holds no lock and caches nothing: every operation reads the files it needs. Writers
// of the profile meet only at the content check of `WriteProfile`, which refuses to replace a
// file that changed since the document was read (`ErrProfileChanged`). Every write of a whole
// file is atomic; the event logs are appended without a lock. Any thread.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/result.h"
#include "internal/memory/days.h"
#include "internal/memory/document.h"

namespace qv::memory {

inline constexpr int statusDays = 30;
inline constexpr int eventRetentionDays = 100;
inline constexpr int deadRetentionDays = 7;
inline constexpr int reviewEventDays = 14;
inline constexpr size_t reviewEventPartLimit = 80;
inline constexpr size_t reviewByteLimit = 24576;

class Store {
 public:
  // `zone` gives the offset of the user's zone at an instant; the local zone when empty.
  explicit Store(std::string dir, ZoneFunc zone = nullptr)
      : dir_(std::move(dir)), zone_(std::move(zone)) {}

  const std::string& Dir() const { return dir_; }

  // Removes the temporary files that writes cut short by a crash left in the memory folders,
  // each a private copy of a profile or an archive (see SweepAbandoned). The opening does this.
  // The event logs are left as they are: they also hold notes the user typed.
  void SweepLeftovers() const;
  const ZoneFunc& Zone() const { return zone_; }

  // The profile as it is on disk now; a missing file is an empty profile.
  Result<Document> Profile() const;
  // Writes `d` unless profile.md changed since `d` was read (ErrProfileChanged).
  Error WriteProfile(const Document& d) const;

  // The event-log file of the local date of `day`.
  std::string EventsPath(Time day) const;
  // Appends "- HH:MM line" to the file of the local date of `when`, as one line: line breaks in
  // `line` (CR, LF, U+2028, U+2029) become spaces. The append takes no lock and changes nothing
  // already in the file: it writes a line feed first when the file does not end with one, and
  // the line with it in one write on an appending descriptor. A new day's file is created
  // exclusively with its heading; of two appends that create it at once, the later fails.
  // Nothing is flushed to the disk: a returned event outlives the program, not a power loss.
  Error AppendEvent(Time when, std::string_view line) const;
  // The event lines of one day ("YYYY-MM-DD HH:MM text"), in file order.
  Result<std::vector<std::string>> DayLines(Day day) const;
  // Active profile lines and event lines of the last 30 days (zeros when unreadable).
  std::pair<int, int> Counts(Time now) const;
  // The recent event lines for the daily review: newest days first while fewer than `days` days
  // were read and the size stays within `byteLimit`; each line cut to `partLimit` bytes; the
  // result reversed as a whole.
  Result<std::vector<std::string>> ReviewEvents(Time now, int days, size_t partLimit,
                                                size_t byteLimit) const;
  // Adds retired lines to their month's archive file, each once.
  Error AppendDeadArchive(const std::vector<std::string>& lines) const;
  // Moves event files older than 100 days to archive/events; the number moved.
  Result<int> ArchiveEvents(Time now) const;
  // Event lines of the last `days` days holding one of the needles (case-sensitive), newest day
  // first, at most `limit` in all and `perNeedle` for each needle. The first read failure comes
  // back beside the lines found.
  std::pair<std::vector<std::string>, Error> SearchEvents(Time now, int days,
                                                          const std::vector<std::string>& needles,
                                                          size_t limit, size_t perNeedle) const;

 private:
  std::string dir_;
  ZoneFunc zone_;
};

// Replaces folder/name atomically (mode 0600), creating the folder (0700) first.
Error WriteAtomic(const std::string& folder, std::string_view name, std::string_view bytes);

}  // namespace qv::memory
