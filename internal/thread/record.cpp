// The conversation record file.

#include "internal/thread/record.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/atomic_file.h"
#include "internal/base/gofmt.h"
#include "internal/base/line_file.h"
#include "internal/base/strings.h"
#include "internal/thread/message_codec.h"

namespace qv::thread {

using agentcore::AgentMessage;

namespace {

std::string parentOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Whether the unterminated last line of the record is a message that lacks only its line feed.
bool wholeRecordLine(std::string_view line) {
  line = TrimSpace(line);
  return !line.empty() && line.size() <= maxRecordLine && DecodeMessage(line).has_value();
}

// Moves the record's damaged lines to the file beside it (appended as they were, synced) and
// rewrites the record with the readable ones, so that they are reported at this opening only.
// Until both steps are done the record keeps them: a failure costs at most a second report.
Error setAside(const std::string& path, std::string_view damaged, std::string_view kept) {
  const std::string aside = Cat(path, damagedSuffix);
  std::string_view lines = damaged;
  lines.remove_suffix(1);  // the last line's feed: AppendLineSynced adds it
  if (Error err = AppendLineSynced(aside, lines)) return err;
  return WriteFileAtomicTemp(path, kept, temporaryPattern, 0600);
}

}  // namespace

Result<std::unique_ptr<Store>> Open(const std::string& path) {
  if (Error err = EnsureDir(parentOf(path), 0700)) return Wrap(err, "thread: open record");
  auto store = std::make_unique<Store>(path);
  // The opener owns the record: under its lock it repairs the end that a killed append left and
  // sets damaged lines aside. A record it may only read (or that is no file) is read as it is.
  Result<OwnedLineFile> file = OpenOwned(path, wholeRecordLine);
  if (!file) {
    if (Is(file.error(), ErrNotExist)) return store;
    return Wrap(file.error(), "thread: open record");
  }
  const int fd = file->fd;
  std::string kept, damaged;
  Error err = ForEachLine(fd, path, maxRecordLine, [&](std::string_view line) {
    line = TrimSpace(line);
    if (line.empty()) return;
    Result<AgentMessage> m = DecodeMessage(line);
    std::string& to = m ? kept : damaged;
    to.append(line);
    to.push_back('\n');
    if (!m) {
      store->problems_.push_back(m.error().Text());
      return;
    }
    store->history_.push_back(std::move(*m));
  });
  if (err) {
    // The lines after a line too long to read were never looked at: nothing is moved.
    store->problems_.push_back(err.Text());
  } else if (file->owned && !damaged.empty()) {
    (void)setAside(path, damaged, kept);
  }
  ::close(fd);
  return store;
}

Error Store::Append(const AgentMessage& m) {
  Result<size_t> n = AppendCounted(m);
  return n ? Error() : n.error();
}

Result<size_t> Store::AppendCounted(const AgentMessage& m) {
  Result<std::string> line = EncodeMessage(m);
  if (!line) return Wrap(line.error(), "thread: encode message");
  // A line the reader cannot take back would end the reading there at the next start and hide
  // every message after it.
  if (line->size() > maxRecordLine) {
    return Errorf("thread: message of %d bytes is longer than a record line may be", line->size());
  }
  std::lock_guard<std::mutex> lock(mu_);
  if (Error err = AppendLineSynced(path_, *line, 0600, wholeRecordLine))
    return Wrap(err, "thread: append");
  history_.push_back(m);
  ++version_;
  return history_.size();
}

Error Store::Clear() {
  std::lock_guard<std::mutex> lock(mu_);
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
    return Wrap(PathErr("remove", path_, errno), "thread: clear");
  }
  history_.clear();
  problems_.clear();
  ++version_;
  return nullptr;
}

std::vector<AgentMessage> Store::Messages() const {
  std::lock_guard<std::mutex> lock(mu_);
  return history_;
}

std::vector<AgentMessage> Store::MessagesFrom(size_t from) const {
  std::lock_guard<std::mutex> lock(mu_);
  if (from >= history_.size()) return {};
  return std::vector<AgentMessage>(history_.begin() + static_cast<ptrdiff_t>(from), history_.end());
}

std::vector<AgentMessage> Store::MessagesFromLast(std::string_view kind) const {
  std::lock_guard<std::mutex> lock(mu_);
  for (size_t i = history_.size(); i > 0; --i) {
    if (history_[i - 1].Kind == kind) {
      return std::vector<AgentMessage>(history_.begin() + static_cast<ptrdiff_t>(i - 1),
                                       history_.end());
    }
  }
  return history_;
}

std::vector<std::string> Store::Problems() const {
  std::lock_guard<std::mutex> lock(mu_);
  return problems_;
}

size_t Store::Len() const {
  std::lock_guard<std::mutex> lock(mu_);
  return history_.size();
}

uint64_t Store::Version() const {
  std::lock_guard<std::mutex> lock(mu_);
  return version_;
}

}  // namespace qv::thread
