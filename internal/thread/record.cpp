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

}  // namespace

Result<std::unique_ptr<Store>> Open(const std::string& path) {
  if (Error err = EnsureDir(parentOf(path), 0700)) return Wrap(err, "thread: open record");
  auto store = std::make_unique<Store>(path);
  // Read as it is: unreadable lines, a torn last one among them, stay in the file (and are
  // reported at every opening) until the record is cleared.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return store;
    return Wrap(PathErr("open", path, errno), "thread: open record");
  }
  Error err = ForEachLine(fd, path, maxRecordLine, [&](std::string_view line) {
    line = TrimSpace(line);
    if (line.empty()) return;
    Result<AgentMessage> m = DecodeMessage(line);
    if (!m) {
      store->problems_.push_back(m.error().Text());
      return;
    }
    store->history_.push_back(std::move(*m));
  });
  ::close(fd);
  if (err) store->problems_.push_back(err.Text());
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
  // After a last line that a crash cut off, the line starts on a line of its own.
  if (Error err = AppendLineSynced(path_, *line)) return Wrap(err, "thread: append");
  history_.push_back(m);
  ++version_;
  return history_.size();
}

Error Store::Clear() {
  std::lock_guard<std::mutex> lock(mu_);
  // The lines an earlier build set aside beside the record are part of the conversation too.
  const std::string aside = Cat(path_, damagedSuffix);
  if (::unlink(aside.c_str()) != 0 && errno != ENOENT) {
    return Wrap(PathErr("remove", aside, errno), "thread: clear");
  }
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
