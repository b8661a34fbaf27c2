// The memory folder: the profile with its content check, the event log and the archive.

#include "internal/memory/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>

#include "internal/base/atomic_file.h"
#include "internal/base/atomic_file_sweep.h"
#include "internal/base/gofmt.h"
#include "internal/base/strings.h"
#include "internal/memory/errors.h"
#include "internal/security/digest.h"

namespace qv::memory {
namespace {

// The temporary file of a whole-file write, beside its target.
constexpr std::string_view writeTemporary = ".memory-*";

// Memory files are small text files; anything larger is not one of ours.
constexpr size_t maxFileBytes = 16u << 20;

// The text of one event as one line: a line break inside it (an event's text comes from the
// model's reply) would start a second line that reads as an event of its own.
std::string oneLine(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  // U+2028 and U+2029, the line and paragraph separators.
  for (std::string_view sep : {"\xE2\x80\xA8", "\xE2\x80\xA9"}) out = ReplaceAll(out, sep, " ");
  return out;
}

// The bytes of a file; a missing file reads as empty.
Result<std::string> readOrEmpty(const std::string& path) {
  Result<std::string> data = ReadFile(path, maxFileBytes);
  if (!data && Is(data.error(), ErrNotExist)) return std::string();
  return data;
}

}  // namespace

Error WriteAtomic(const std::string& folder, std::string_view name, std::string_view bytes) {
  if (Error err = EnsureDir(folder, 0700)) return Errorf("memory: create %s: %w", folder, err);
  if (Error err =
          WriteFileAtomicTemp(folder + "/" + std::string(name), bytes, writeTemporary, 0600)) {
    return Errorf("memory: commit %s: %w", name, err);
  }
  return nullptr;
}

void Store::SweepLeftovers() const {
  // One that cannot go now is tried again at the next opening.
  for (const std::string& folder : {dir_, dir_ + "/archive/dead"}) {
    (void)SweepAbandoned(folder, writeTemporary);
  }
}

Result<Document> Store::Profile() const {
  Result<std::string> data = readOrEmpty(dir_ + "/profile.md");
  if (!data) return Errorf("memory: read profile: %w", data.error());
  Document d = ParseDocument(*data);
  d.baseline = security::sha256Hex(*data);
  return d;
}

Error Store::WriteProfile(const Document& d) const {
  Result<std::string> data = readOrEmpty(dir_ + "/profile.md");
  if (!data) return Errorf("memory: read profile: %w", data.error());
  const std::string baseline = d.baseline.empty() ? security::sha256Hex("") : d.baseline;
  if (security::sha256Hex(*data) != baseline) return ErrProfileChanged;
  return WriteAtomic(dir_, "profile.md", d.Render());
}

std::string Store::EventsPath(Time day) const {
  return dir_ + "/events/" + DayText(DayOf(day, zone_)) + ".md";
}

Error Store::AppendEvent(Time when, std::string_view line) const {
  const std::string single = oneLine(TrimSpace(line));
  std::string_view t = TrimSpace(single);
  if (t.empty()) return nullptr;
  const std::string folder = dir_ + "/events";
  if (Error err = EnsureDir(folder, 0700)) return Errorf("memory: create %s: %w", folder, err);
  const std::string text = "- " + ClockText(when, zone_) + " " + std::string(t) + "\n";
  const std::string path = EventsPath(when);
  // No lock: every descriptor appends and every event goes in with one write, so two appends
  // that meet (the write pass of a memory being replaced and one of its successor's) leave two
  // whole lines, and the creating one cannot write its heading over the other's line.
  std::string data;
  int fd = -1;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
    if (fd < 0) return Errorf("memory: open %s: %w", path, PathErr("open", path, errno));
    // The file may end with a note the user typed without a line feed: the event then starts a
    // line of its own below it, and the note stays as it is.
    Error readErr = ::fstat(fd, &st) != 0 ? PathErr("stat", path, errno) : Error();
    char last = '\n';
    if (!readErr && st.st_size > 0) readErr = ReadAt(fd, path, &last, 1, st.st_size - 1);
    if (readErr) {
      ::close(fd);
      return Errorf("memory: append event: %w", readErr);
    }
    if (last != '\n') data.push_back('\n');
    data += text;
  } else if (int statErr = errno; statErr != ENOENT) {
    return Errorf("memory: stat %s: %w", path, PathErr("stat", path, statErr));
  } else {
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return Errorf("memory: create %s: %w", path, PathErr("open", path, errno));
    data = "# " + DayText(DayOf(when, zone_)) + "\n\n" + text;
  }
  Error writeErr = WriteAll(fd, data, path);
  Error closeErr = ::close(fd) != 0 ? PathErr("close", path, errno) : Error();
  if (writeErr) return Join({Errorf("memory: append event: %w", writeErr), closeErr});
  return closeErr;
}

Result<std::vector<std::string>> Store::DayLines(Day day) const {
  const std::string path = dir_ + "/events/" + DayText(day) + ".md";
  Result<std::string> data = readOrEmpty(path);
  if (!data) return Errorf("memory: read %s: %w", path, data.error());
  std::vector<std::string> out;
  const std::string prefix = DayText(day) + " ";
  for (std::string_view line : Split(*data, "\n")) {
    std::string_view t = TrimSpace(line);
    if (t.size() < 2 || t.substr(0, 2) != "- ") continue;
    out.push_back(prefix + std::string(TrimSpace(t.substr(2))));
  }
  return out;
}

std::pair<int, int> Store::Counts(Time now) const {
  Result<Document> d = Profile();
  if (!d) return {0, 0};
  int events = 0;
  const Day today = DayOf(now, zone_);
  for (int i = 0; i < statusDays; ++i) {
    Result<std::vector<std::string>> lines = DayLines(AddDays(today, -i));
    if (lines) events += static_cast<int>(lines->size());
  }
  return {static_cast<int>(d->Active().size()), events};
}

Result<std::vector<std::string>> Store::ReviewEvents(Time now, int days, size_t partLimit,
                                                     size_t byteLimit) const {
  std::vector<std::string> out;
  size_t size = 0;
  const Day today = DayOf(now, zone_);
  for (int i = 0; i < days && size < byteLimit; ++i) {
    Result<std::vector<std::string>> lines = DayLines(AddDays(today, -i));
    if (!lines) return lines.error();
    for (const std::string& l : *lines) {
      std::string taken = CutText(l, partLimit);
      if (size + taken.size() + 1 > byteLimit) {
        std::reverse(out.begin(), out.end());
        return out;
      }
      size += taken.size() + 1;
      out.push_back(std::move(taken));
    }
  }
  std::reverse(out.begin(), out.end());
  return out;
}

Error Store::AppendDeadArchive(const std::vector<std::string>& lines) const {
  std::map<std::string, std::vector<std::string>> byMonth;
  for (const std::string& l : lines) {
    std::optional<std::string> at = DeadAt(l);
    if (at) byMonth[at->substr(0, 7)].push_back(l);
  }
  const std::string folder = dir_ + "/archive/dead";
  for (const auto& [month, group] : byMonth) {
    const std::string name = month + ".md";
    Result<std::string> data = readOrEmpty(folder + "/" + name);
    if (!data) return Errorf("memory: read %s: %w", name, data.error());
    std::string content;
    std::set<std::string, std::less<>> present;
    if (data->empty()) {
      content = "# 已失效归档 " + month + "\n\n";
    } else {
      content = *data;
      if (content.back() != '\n') content.push_back('\n');
      for (std::string_view l : Split(*data, "\n")) present.emplace(TrimSpace(l));
    }
    bool added = false;
    for (const std::string& l : group) {
      std::string t(TrimSpace(l));
      if (present.count(t) != 0) continue;
      content += t + "\n";
      present.insert(std::move(t));
      added = true;
    }
    if (!added) continue;
    if (Error err = WriteAtomic(folder, name, content)) return err;
  }
  return nullptr;
}

Result<int> Store::ArchiveEvents(Time now) const {
  const std::string cutoff = DayText(AddDays(DayOf(now, zone_), -eventRetentionDays));
  const std::string folder = dir_ + "/events";
  DIR* d = ::opendir(folder.c_str());
  if (d == nullptr) {
    if (errno == ENOENT) return 0;
    return Errorf("memory: read %s: %w", "events", PathErr("open", folder, errno));
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
  ::closedir(d);
  std::sort(names.begin(), names.end());
  int moved = 0;
  const std::string target = dir_ + "/archive/events";
  for (const std::string& name : names) {
    if (name.size() <= 3 || name.substr(name.size() - 3) != ".md") continue;
    const std::string day = name.substr(0, name.size() - 3);
    if (!(day < cutoff) || !ParseDay(day)) continue;
    struct stat st {};
    const std::string from = folder + "/" + name;
    if (::lstat(from.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    if (Error err = EnsureDir(target, 0700)) return Errorf("memory: create %s: %w", target, err);
    if (::rename(from.c_str(), (target + "/" + name).c_str()) != 0) {
      return Errorf("memory: archive %s: %w", name, PathErr("rename", from, errno));
    }
    ++moved;
  }
  return moved;
}

std::pair<std::vector<std::string>, Error> Store::SearchEvents(
    Time now, int days, const std::vector<std::string>& needles, size_t limit,
    size_t perNeedle) const {
  std::vector<std::string> out;
  Error first;
  if (needles.empty() || limit < 1 || perNeedle < 1) return {out, first};
  std::vector<size_t> taken(needles.size(), 0);
  std::set<std::string> seen;
  const Day today = DayOf(now, zone_);
  for (int i = 0; i < days && out.size() < limit; ++i) {
    Result<std::vector<std::string>> lines = DayLines(AddDays(today, -i));
    if (!lines) {
      if (!first) first = lines.error();
      continue;
    }
    for (std::string& l : *lines) {
      if (seen.count(l) != 0) continue;
      for (size_t n = 0; n < needles.size(); ++n) {
        if (taken[n] < perNeedle && l.find(needles[n]) != std::string::npos) {
          ++taken[n];
          seen.insert(l);
          out.push_back(std::move(l));
          break;
        }
      }
      if (out.size() >= limit) break;
    }
  }
  return {out, first};
}

}  // namespace qv::memory
