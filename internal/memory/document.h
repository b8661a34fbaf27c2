#pragma once
// profile.md, what the memory knows about the user, as a parsed document.
//
// The file is Markdown: a head (the title "# 关于用户", the maintenance marker, anything the user
// put there), then three sections opened by "## 偏好" (preferences), "## 事实" (facts) and
// "## 已失效" (retired). Lines the assistant writes end with their date in parentheses,
// "- text (2026-03-14)"; lines without one are the user's own and are never changed, retired or
// sent to a merging model. Retired lines keep their whole text behind "已失效(<date>): " until
// the daily maintenance archives them a week later.
//
// A `Document` belongs to one caller at a time; the free functions are pure. Any thread.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/memory/days.h"

namespace qv::memory {

// The profile is at its cap when its active lines take this many bytes or more.
inline constexpr size_t activeLimit = 4096;

inline constexpr std::string_view titleLine = "# 关于用户";

// The maintenance marker of the head: the day of the last attempt, finished or the attempts
// made that day.
struct Maintenance {
  std::string day;
  bool done = false;
  int attempts = 0;
};

struct Document {
  std::vector<std::string> head, pref, fact, dead;
  std::string baseline;  // SHA-256 of the bytes it was read from; empty when not read from disk

  // The file bytes.
  std::string Render() const;
  // The non-blank preference lines followed by the non-blank fact lines, as they stand.
  std::vector<std::string> Active() const;
  // The bytes of the active lines joined by line feeds.
  size_t ActiveSize() const;
  // Adds "- text (date)" to the section "preference" or "fact"; other names and blank texts add
  // nothing.
  void Append(std::string_view section, std::string_view text, Time now, const ZoneFunc& zone);
  // Retires an active dated line (every copy of it, preferences first); false when the line is
  // undated or not found.
  bool Supersede(const std::string& line, Time now, const ZoneFunc& zone);
  // Removes the retired lines equal (trimmed) to one of `lines`.
  void DropDead(const std::vector<std::string>& lines);
};

Document ParseDocument(std::string_view bytes);

// Whether the trimmed line ends with a date in parentheses: "(dddd-dd-dd)".
bool Dated(std::string_view line);
// The retirement date of a retired line ("已失效(2026-03-14): …"), or nothing.
std::optional<std::string> DeadAt(std::string_view line);
// "已失效(date): line".
std::string SupersededLine(Time now, const ZoneFunc& zone, std::string_view line);
// The lines without their leading and trailing blank lines.
std::vector<std::string> TrimBlank(const std::vector<std::string>& lines);

std::optional<Maintenance> ReadMaintenance(const std::vector<std::string>& head);
std::vector<std::string> WriteMaintenance(const std::vector<std::string>& head,
                                          const Maintenance& m);

// The retired lines whose retirement date lies before `cutoff` ("YYYY-MM-DD"), in order.
std::vector<std::string> DeadBefore(const std::vector<std::string>& lines, std::string_view cutoff);

// `s` cut to at most `limit` bytes at a character boundary, with "…" added when it was cut.
std::string CutText(std::string_view s, size_t limit);

}  // namespace qv::memory
