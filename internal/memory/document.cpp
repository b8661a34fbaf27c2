// Parsing, rendering and editing profile.md.

#include "internal/memory/document.h"

#include <algorithm>

#include "internal/base/strings.h"
#include "internal/base/utf8.h"

namespace qv::memory {
namespace {

// A heading is matched against a whole line with only its trailing spaces and tabs cut, so a
// leading space or a different count of '#' makes an ordinary line.
constexpr std::string_view prefHeading = "## 偏好";
constexpr std::string_view factHeading = "## 事实";
constexpr std::string_view deadHeading = "## 已失效";
// Prefix of the maintenance marker, with a full-width colon; an ASCII colon does not match it.
constexpr std::string_view markerPrefix = "<!-- 上次整理：";
constexpr std::string_view deadPrefix = "已失效(";

bool isBlank(std::string_view s) { return TrimSpace(s).empty(); }

// Returns false rather than reading past the end when fewer than n bytes remain.
bool digitsAt(std::string_view s, size_t at, size_t n) {
  if (at + n > s.size()) return false;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

// "dddd-dd-dd" at the start of s.
bool dateShape(std::string_view s) {
  return s.size() >= 10 && digitsAt(s, 0, 4) && s[4] == '-' && digitsAt(s, 5, 2) && s[7] == '-' &&
         digitsAt(s, 8, 2);
}

std::string_view trimRightBlanks(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Blank lines at the list's edges are trimmed first, so the new line follows the last text line
// and not a blank gap.
void appendTo(std::vector<std::string>* list, std::string line) {
  *list = TrimBlank(*list);
  list->push_back(std::move(line));
}

}  // namespace

// Looks only at the last 12 bytes of the trimmed line, '(' then ten date characters then ')'; the
// date is only shape-checked, so "(9999-99-99)" counts.
bool Dated(std::string_view line) {
  std::string_view t = TrimSpace(line);
  if (t.size() < 12 || t.back() != ')') return false;
  std::string_view tail = t.substr(t.size() - 12);
  return tail[0] == '(' && dateShape(tail.substr(1));
}

std::optional<std::string> DeadAt(std::string_view line) {
  std::string_view t = TrimSpace(line);
  if (t.substr(0, deadPrefix.size()) != deadPrefix) return std::nullopt;
  std::string_view rest = t.substr(deadPrefix.size());
  // The ten date characters must be closed by ')' at once; full-width parentheses do not match.
  if (!dateShape(rest) || rest.size() < 11 || rest[10] != ')') return std::nullopt;
  return std::string(rest.substr(0, 10));
}

std::string SupersededLine(Time now, const ZoneFunc& zone, std::string_view line) {
  return std::string(deadPrefix) + DayText(DayOf(now, zone)) + "): " + std::string(line);
}

std::vector<std::string> TrimBlank(const std::vector<std::string>& lines) {
  size_t b = 0, e = lines.size();
  while (b < e && isBlank(lines[b])) ++b;
  while (e > b && isBlank(lines[e - 1])) --e;
  return std::vector<std::string>(lines.begin() + static_cast<ptrdiff_t>(b),
                                  lines.begin() + static_cast<ptrdiff_t>(e));
}

// Lines before any heading go to head; each heading switches the target list and is not kept, so a
// heading that appears twice merges its lines into one list.
Document ParseDocument(std::string_view bytes) {
  while (!bytes.empty() && bytes.back() == '\n') bytes.remove_suffix(1);
  Document d;
  std::vector<std::string>* cur = &d.head;
  if (!bytes.empty()) {
    for (std::string_view line : Split(bytes, "\n")) {
      std::string_view key = trimRightBlanks(line);
      if (key == factHeading) {
        cur = &d.fact;
      } else if (key == prefHeading) {
        cur = &d.pref;
      } else if (key == deadHeading) {
        cur = &d.dead;
      } else {
        // The line is kept untrimmed; only the heading comparison ignores trailing blanks.
        cur->emplace_back(line);
      }
    }
  }
  // Blank lines at each list's edges are dropped because Render puts its own spacing back, which
  // keeps a parse and render round trip stable.
  d.head = TrimBlank(d.head);
  d.pref = TrimBlank(d.pref);
  d.fact = TrimBlank(d.fact);
  d.dead = TrimBlank(d.dead);
  return d;
}

std::string Document::Render() const {
  std::string out;
  // A head with no text gets the title line, so an empty document still renders with a title.
  std::vector<std::string> h = TrimBlank(head);
  if (h.empty()) {
    out += titleLine;
    out += '\n';
  }
  for (const std::string& l : h) out += l + "\n";
  const std::pair<std::string_view, const std::vector<std::string>*> sections[] = {
      {prefHeading, &pref}, {factHeading, &fact}, {deadHeading, &dead}};
  // Every section is written as a blank line, the heading, a blank line and its lines, even when
  // it has none.
  for (const auto& [heading, lines] : sections) {
    out += "\n";
    out += heading;
    out += "\n\n";
    for (const std::string& l : TrimBlank(*lines)) out += l + "\n";
  }
  return out;
}

std::vector<std::string> Document::Active() const {
  std::vector<std::string> out;
  for (const auto* list : {&pref, &fact}) {
    for (const std::string& l : *list) {
      if (!isBlank(l)) out.push_back(l);
    }
  }
  return out;
}

// Counts one line feed between each pair of active lines; e.g. lines of 10 and 20 bytes give 31,
// and no lines give 0.
size_t Document::ActiveSize() const {
  std::vector<std::string> a = Active();
  size_t n = a.empty() ? 0 : a.size() - 1;
  for (const std::string& l : a) n += l.size();
  return n;
}

void Document::Append(std::string_view section, std::string_view text, Time now,
                      const ZoneFunc& zone) {
  std::string_view t = TrimSpace(text);
  if (t.empty()) return;
  // The date suffix makes the line Dated, so it can be retired later.
  std::string line = "- " + std::string(t) + " (" + DayText(DayOf(now, zone)) + ")";
  if (section == "fact") {
    appendTo(&fact, std::move(line));
  } else if (section == "preference") {
    appendTo(&pref, std::move(line));
  }
}

bool Document::Supersede(const std::string& line, Time now, const ZoneFunc& zone) {
  // Undated lines are the user's own and are never retired.
  if (!Dated(line)) return false;
  auto removeFrom = [&line](std::vector<std::string>* list) {
    const size_t before = list->size();
    // Removes every exact copy; the comparison is on the untrimmed text.
    std::erase(*list, line);
    return list->size() != before;
  };
  // Short-circuits: when the line is found in the preferences, the facts are not searched, so a
  // copy there stays.
  if (!removeFrom(&pref) && !removeFrom(&fact)) return false;
  appendTo(&dead, SupersededLine(now, zone, line));
  return true;
}

void Document::DropDead(const std::vector<std::string>& lines) {
  std::vector<std::string_view> gone;
  // The views point into the caller's lines, which outlive this call.
  for (const std::string& l : lines) gone.push_back(TrimSpace(l));
  std::erase_if(dead, [&](const std::string& l) {
    return std::find(gone.begin(), gone.end(), TrimSpace(l)) != gone.end();
  });
}

// Returns the first head line of the full marker shape; a line that has the prefix but not the
// shape is skipped and the search goes on. The date is only shape-checked.
std::optional<Maintenance> ReadMaintenance(const std::vector<std::string>& head) {
  for (const std::string& raw : head) {
    std::string_view t = TrimSpace(raw);
    if (t.substr(0, markerPrefix.size()) != markerPrefix) continue;
    std::string_view rest = t.substr(markerPrefix.size());
    if (!dateShape(rest) || rest.size() < 11 || rest[10] != ' ') continue;
    Maintenance m;
    m.day = std::string(rest.substr(0, 10));
    std::string_view state = rest.substr(11);
    constexpr std::string_view end = " -->";
    if (state.size() < end.size() || state.substr(state.size() - end.size()) != end) continue;
    state.remove_suffix(end.size());
    if (state == "完成") {
      m.done = true;
      return m;
    }
    constexpr std::string_view unfinished = "未完成 ";
    if (state.substr(0, unfinished.size()) != unfinished) continue;
    std::string_view count = state.substr(unfinished.size());
    if (count.empty() || !digitsAt(count, 0, count.size())) continue;
    int64_t n = 0;
    // Caps the count at 2^30 so a long run of digits cannot overflow the int.
    for (char c : count) n = std::min<int64_t>(n * 10 + (c - '0'), 1 << 30);
    m.attempts = static_cast<int>(n);
    return m;
  }
  return std::nullopt;
}

std::vector<std::string> WriteMaintenance(const std::vector<std::string>& head,
                                          const Maintenance& m) {
  std::string marker = std::string(markerPrefix) + m.day +
                       (m.done ? std::string(" 完成") : " 未完成 " + std::to_string(m.attempts)) +
                       " -->";
  std::vector<std::string> out;
  bool replaced = false;
  for (const std::string& l : head) {
    // Every old marker line is dropped and the new marker takes the first one's place; when there
    // was none it is appended.
    if (TrimSpace(l).substr(0, markerPrefix.size()) == markerPrefix) {
      if (!replaced) out.push_back(marker);
      replaced = true;
      continue;
    }
    out.push_back(l);
  }
  if (!replaced) out.push_back(marker);
  // A head holding only markers and blanks gets the title and a blank line in front, as Render
  // would give an empty head.
  bool onlyMarkers = std::all_of(out.begin(), out.end(), [](const std::string& l) {
    return isBlank(l) || TrimSpace(l).substr(0, markerPrefix.size()) == markerPrefix;
  });
  if (onlyMarkers) {
    out.insert(out.begin(), {std::string(titleLine), std::string()});
  }
  return out;
}

std::vector<std::string> DeadBefore(const std::vector<std::string>& lines,
                                    std::string_view cutoff) {
  std::vector<std::string> out;
  for (const std::string& l : lines) {
    std::optional<std::string> at = DeadAt(l);
    // "YYYY-MM-DD" texts compare as strings in date order.
    if (at && *at < cutoff) out.push_back(l);
  }
  return out;
}

std::string CutText(std::string_view s, size_t limit) {
  if (s.size() <= limit) return std::string(s);
  size_t cut = limit;
  // Move back to the start of a character when the cut falls inside one.
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return std::string(s.substr(0, cut)) + "…";
}

}  // namespace qv::memory
