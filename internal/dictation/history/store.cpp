#include "internal/dictation/history/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <unordered_map>

#include "internal/base/atomic_file.h"
#include "internal/base/atomic_file_sweep.h"
#include "internal/base/gofmt.h"
#include "internal/base/line_file.h"
#include "internal/base/strings.h"
#include "internal/dictation/history/record.h"

namespace qv::dictation::history {
namespace {

constexpr std::string_view recordingPrefix = "dictation-";
// The temporary file of a rewrite, beside the history.
constexpr std::string_view rewriteTemporary = "dictation-history-*.tmp";

// The last element of a path, as a file name in the recordings folder; empty for names that
// cannot be one ("", ".", "..").
std::string_view lastElement(std::string_view name) {
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  size_t slash = name.rfind('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  if (name == "." || name == "..") return {};
  return name;
}

// The size of a regular file, or nothing when there is none (missing, a folder, a link).
std::optional<int64_t> fileSize(const std::string& path) {
  struct stat st {};
  if (path.empty() || ::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<int64_t>(st.st_size);
}

std::string parentOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool older(const Record& a, const Record& b) { return a.Time < b.Time; }

// Reads `fd` line by line (a line ends at a line feed; a carriage return before it is dropped;
// the last line may lack its line feed) and hands each to `fn`. A line longer than maxLineBytes
// or a read error ends the reading with an error.
template <class Fn>
Error forEachLine(int fd, const std::string& path, Fn fn) {
  std::string buf;
  char chunk[64 * 1024];
  size_t lineNo = 0;
  auto take = [&](std::string_view line) -> Error {
    ++lineNo;
    if (line.size() > maxLineBytes) {
      return Errorf("history: line %d of %s is longer than %d bytes", lineNo, path, maxLineBytes);
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    fn(line);
    return nullptr;
  };
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathErr("read", path, errno);
    }
    if (n == 0) break;
    buf.append(chunk, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = buf.find('\n', start)) != std::string::npos; start = nl + 1) {
      if (Error err = take(std::string_view(buf).substr(start, nl - start))) return err;
    }
    buf.erase(0, start);
    if (buf.size() > maxLineBytes) return take(buf);
  }
  if (!buf.empty()) return take(buf);
  return nullptr;
}

}  // namespace

Store::Store(std::string path, std::string dir) : path_(std::move(path)), dir_(std::move(dir)) {}

std::string Store::recordingPath(std::string_view name) const {
  std::string_view base = lastElement(name);
  if (base.empty()) return {};
  return dir_ + "/" + std::string(base);
}

Result<std::unique_ptr<Store>> Open(const std::string& path, const std::string& recordDir) {
  if (Error err = EnsureDir(parentOf(path), 0700)) return err;
  // Rewrites that a crash cut short left private copies of records retention may have removed
  // since. One that cannot go now is tried again at the next opening.
  (void)SweepAbandoned(parentOf(path), rewriteTemporary);
  auto store = std::make_unique<Store>(path, recordDir);
  // The file is read as it is: a last line that a killed append cut off is a problem like any
  // other unreadable line, and goes at the next rewrite; the next append starts a line of its own.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return store;
    return PathErr("open", path, errno);
  }
  std::vector<Record> rows;
  std::unordered_map<std::string, size_t> index;  // id -> position in rows
  Error err = forEachLine(fd, path, [&](std::string_view line) {
    line = TrimSpace(line);
    if (line.empty()) return;
    Result<Record> r = decodeRecord(line);
    if (!r) {
      store->broken_.push_back(r.error().Text());
      return;
    }
    if (r->ID.empty()) {
      store->broken_.push_back("a record has no id");
      return;
    }
    // A later line with the same id replaces the earlier record in place.
    auto [at, fresh] = index.try_emplace(r->ID, rows.size());
    if (fresh) {
      rows.push_back(std::move(*r));
    } else {
      rows[at->second] = std::move(*r);
    }
  });
  ::close(fd);
  if (err) return err;
  // Records mostly arrive in time order; moving ten thousand of them costs more than a look.
  if (!std::is_sorted(rows.begin(), rows.end(), older)) {
    std::stable_sort(rows.begin(), rows.end(), older);
  }
  store->rows_.reserve(rows.size());
  for (Record& r : rows) {
    store->ids_.insert(r.ID);
    store->rows_.push_back(Store::row{std::move(r), 0});
  }
  return store;
}

Error Store::Append(Record r) {
  std::lock_guard<std::mutex> lock(mu_);
  return appendLocked(std::move(r));
}

Error Store::Revise(Record r) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!ids_.contains(r.ID)) return Errorf("history: no record %q to revise", r.ID);
  return appendLocked(std::move(r));
}

Error Store::appendLocked(Record r) {
  if (r.ID.empty()) r.ID = NewID(r.Time);
  Result<std::string> encoded = encodeRecord(r);
  if (!encoded) return encoded.error();
  // A line the reader would refuse would make the whole history unreadable at the next start.
  if (encoded->size() > maxLineBytes) {
    return Errorf("history: record %q is longer than %d bytes", r.ID, maxLineBytes);
  }
  // One write and a sync, after which the line counts.
  if (Error err = AppendLineSynced(path_, *encoded, 0600)) return err;

  const int64_t audio = sized_ ? recordingSize(r) : 0;
  std::optional<size_t> was;
  if (!ids_.insert(r.ID).second) {
    // A revision, which is rare: the one place an append looks through the rows.
    auto same = std::find_if(rows_.begin(), rows_.end(),
                             [&](const row& existing) { return existing.rec.ID == r.ID; });
    was = static_cast<size_t>(same - rows_.begin());
    audioTotal_ -= same->audio;
  }
  audioTotal_ += audio;
  placeLocked(row{std::move(r), audio}, was);
  ++version_;
  // The appended line is on disk; a failed rewrite only postpones the cleared recordings'
  // deletion, so it is not this call's failure.
  if (enforceCapLocked()) (void)rewriteLocked();
  return nullptr;
}

void Store::placeLocked(row r, std::optional<size_t> was) {
  auto byTime = [](const row& a, const row& b) { return older(a.rec, b.rec); };
  if (was) {
    row& old = rows_[*was];
    if (old.rec.Time == r.rec.Time) {
      old = std::move(r);
      return;
    }
    // A row that moves later comes before the rows of its new time, which all followed it; one
    // that moves earlier comes after them.
    const bool later = older(old.rec, r.rec);
    rows_.erase(rows_.begin() + static_cast<ptrdiff_t>(*was));
    auto at = later ? std::lower_bound(rows_.begin(), rows_.end(), r, byTime)
                    : std::upper_bound(rows_.begin(), rows_.end(), r, byTime);
    rows_.insert(at, std::move(r));
    return;
  }
  // A new record is mostly the newest.
  if (rows_.empty() || !older(r.rec, rows_.back().rec)) {
    rows_.push_back(std::move(r));
    return;
  }
  rows_.insert(std::upper_bound(rows_.begin(), rows_.end(), r, byTime), std::move(r));
}

int64_t Store::recordingSize(const Record& r) const {
  if (r.Recording.empty()) return 0;
  return fileSize(recordingPath(r.Recording)).value_or(0);
}

void Store::sizeLocked() {
  if (sized_) return;
  audioTotal_ = 0;
  for (row& r : rows_) {
    r.audio = recordingSize(r.rec);
    audioTotal_ += r.audio;
  }
  sized_ = true;
}

std::optional<Record> Store::Find(std::string_view id) {
  std::lock_guard<std::mutex> lock(mu_);
  for (const row& r : rows_) {
    if (r.rec.ID == id) return r.rec;
  }
  return std::nullopt;
}

std::vector<Record> Store::Records() {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<Record> out;
  out.reserve(rows_.size());
  for (const row& r : rows_) out.push_back(r.rec);
  return out;
}

uint64_t Store::Version() {
  std::lock_guard<std::mutex> lock(mu_);
  return version_;
}

std::vector<std::string> Store::Problems() {
  std::lock_guard<std::mutex> lock(mu_);
  return broken_;
}

bool Store::enforceCapLocked() {
  if (capBytes_ == 0) return false;
  sizeLocked();
  // Everything fits: the check of nearly every append.
  if (audioTotal_ <= capBytes_) return false;
  int64_t kept = 0;
  int64_t rest = audioTotal_;  // bytes of the rows not yet walked
  bool cleared = false;
  // Newest first: the newest recordings are the ones kept. The walk ends where everything older
  // fits as it is.
  for (auto it = rows_.rbegin(); it != rows_.rend() && kept + rest > capBytes_; ++it) {
    rest -= it->audio;
    if (it->rec.Recording.empty()) continue;
    // The size seen last may be out of date (a recording removed by hand counts nothing).
    const std::string path = recordingPath(it->rec.Recording);
    const int64_t size = fileSize(path).value_or(0);
    audioTotal_ += size - it->audio;
    it->audio = size;
    if (kept + size <= capBytes_) {
      kept += size;
      continue;
    }
    pendingDelete_.push_back(path);
    it->rec.Recording.clear();
    it->rec.Cleared = true;
    audioTotal_ -= size;
    it->audio = 0;
    ++version_;
    cleared = true;
  }
  return cleared;
}

template <class Pred>
int Store::dropLocked(Pred pred) {
  int dropped = 0;
  std::vector<row> kept;
  kept.reserve(rows_.size());
  for (row& r : rows_) {
    if (!pred(r.rec)) {
      kept.push_back(std::move(r));
      continue;
    }
    ++dropped;
    ids_.erase(r.rec.ID);
    audioTotal_ -= r.audio;
    if (!r.rec.Recording.empty()) {
      std::string path = recordingPath(r.rec.Recording);
      if (!path.empty()) pendingDelete_.push_back(std::move(path));
    }
  }
  rows_ = std::move(kept);
  if (dropped > 0) ++version_;
  return dropped;
}

Error Store::rewriteLocked() {
  std::string all;
  for (const row& r : rows_) {
    Result<std::string> line = encodeRecord(r.rec);
    if (!line) return line.error();
    all += *line;
    all += '\n';
  }
  if (Error err = WriteFileAtomicTemp(path_, all, rewriteTemporary, 0600)) return err;
  // The file in place no longer names these recordings (unless a record took one up again).
  std::set<std::string> inUse;
  for (const row& r : rows_) inUse.insert(recordingPath(r.rec.Recording));
  for (const std::string& path : pendingDelete_) {
    if (inUse.count(path) == 0) ::unlink(path.c_str());
  }
  pendingDelete_.clear();
  return nullptr;
}

int Store::Prune(std::string_view keep, Time now) {
  std::lock_guard<std::mutex> lock(mu_);
  if (keep == KeepNever) {
    int dropped = dropLocked([](const Record&) { return true; });
    (void)rewriteLocked();
    return dropped;
  }
  int dropped = 0;
  if (std::optional<Duration> d = KeepDuration(keep)) {
    const Time oldest = now - *d;
    dropped = dropLocked([oldest](const Record& r) { return r.Time < oldest; });
  }
  const bool cleared = enforceCapLocked();
  if (dropped > 0 || cleared) (void)rewriteLocked();
  return dropped;
}

Error Store::SetCapBytes(int64_t n) {
  std::lock_guard<std::mutex> lock(mu_);
  capBytes_ = n < 0 ? 0 : n;
  if (enforceCapLocked()) return rewriteLocked();
  return nullptr;
}

UsageInfo Store::Usage() {
  std::lock_guard<std::mutex> lock(mu_);
  // Every recording is looked at, so the sizes the cap goes by are brought up to date too.
  UsageInfo u;
  audioTotal_ = 0;
  for (row& r : rows_) {
    r.audio = 0;
    if (r.rec.Recording.empty()) continue;
    if (std::optional<int64_t> size = fileSize(recordingPath(r.rec.Recording))) {
      ++u.files;
      u.bytes += *size;
      r.audio = *size;
      audioTotal_ += *size;
    }
  }
  sized_ = true;
  return u;
}

Error Store::Clear() {
  std::lock_guard<std::mutex> lock(mu_);
  dropLocked([](const Record&) { return true; });
  return rewriteLocked();
}

int Store::SweepOrphans() {
  std::lock_guard<std::mutex> lock(mu_);
  DIR* d = ::opendir(dir_.c_str());
  if (d == nullptr) return 0;
  std::set<std::string> inUse;
  for (const row& r : rows_) inUse.insert(std::string(lastElement(r.rec.Recording)));
  // Recordings waiting for a rewrite are still named by the file on disk.
  for (const std::string& path : pendingDelete_) inUse.insert(std::string(lastElement(path)));
  std::vector<std::string> orphans;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name.substr(0, recordingPrefix.size()) != recordingPrefix) continue;
    if (inUse.count(std::string(name)) > 0) continue;
    orphans.emplace_back(name);
  }
  ::closedir(d);
  int removed = 0;
  for (const std::string& name : orphans) {
    const std::string path = dir_ + "/" + name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    if (::unlink(path.c_str()) == 0) ++removed;
  }
  return removed;
}

}  // namespace qv::dictation::history
