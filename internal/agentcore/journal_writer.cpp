// The run journal's writer, the replay cursor of a resumed run, and the run folder's scan and
// sweep.

#include "internal/agentcore/journal_writer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "internal/base/atomic_file.h"
#include "internal/base/gofmt.h"
#include "internal/base/strings.h"
#include "internal/fspath/within.h"

namespace qv::agentcore {
namespace {

class fdFile final : public runFile {
 public:
  fdFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~fdFile() override {
    if (fd_ >= 0) ::close(fd_);
  }
  Result<size_t> Write(std::string_view data) override {
    for (;;) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return PathErr("write", path_, errno);
    }
  }
  Error Sync() override {
    if (::fsync(fd_) != 0) return PathErr("sync", path_, errno);
    return nullptr;
  }
  Error Close() override {
    if (fd_ < 0) return nullptr;
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return PathErr("close", path_, errno);
    return nullptr;
  }

 private:
  int fd_;
  std::string path_;
};

void defaultReport(const Error& err) {
  std::fprintf(stderr, "runjournal: %s\n", err.Text().c_str());
}

std::string dirJoin(const std::string& dir, std::string_view name) {
  if (!dir.empty() && dir.back() == '/') return dir + std::string(name);
  return Cat(dir, "/", name);
}

std::string dirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Writes one line in one write and syncs it. A write that takes part of the line is a failure:
// the line is never finished by a second write.
Error writeJournalLine(runFile& f, std::string_view line) {
  Result<size_t> n = f.Write(line);
  if (!n) return n.error();
  if (*n < line.size()) return New("runjournal: short write");
  return f.Sync();
}

// The encoded line with its feed, or the limit's failure.
Result<std::string> encodeLine(const journalRecord& r, int64_t size, std::string_view limitText) {
  Result<std::string> enc = encodeRecord(r);
  if (!enc) return enc.error();
  std::string line = std::move(*enc);
  line.push_back('\n');
  int64_t n = static_cast<int64_t>(line.size());
  if (n > journalLineLimit || size + n > journalFileLimit) return New(std::string(limitText));
  return line;
}

// Takes the lock a run's writer holds on its file for as long as it writes it; false when a
// live writer holds it. Where the file system has no locks the file goes unlocked.
bool lockRun(int fd) {
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return false;
    if (errno != EINTR) break;
  }
  return true;
}

Result<std::unique_ptr<runFile>> openFile(const std::string& path, int flags, runOptions& opts) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return PathErr("open", path, errno);
  if (!lockRun(fd)) {
    ::close(fd);
    return New("runjournal: run in use");
  }
  std::unique_ptr<runFile> f = std::make_unique<fdFile>(fd, path);
  if (opts.WrapFile) f = opts.WrapFile(std::move(f));
  return f;
}

}  // namespace

// The writer ------------------------------------------------------------------------------------

runWriter::~runWriter() {
  std::lock_guard<std::mutex> lock(mu_);
  if (file_) file_->Close();
}

void runWriter::report(const Error& err) {
  if (report_) {
    report_(err);
  } else {
    defaultReport(err);
  }
}

Error runWriter::appendLocked(journalRecord r, std::string_view limitText) {
  r.Version = 1;
  r.Seq = seq_ + 1;
  Result<std::string> line = encodeLine(r, size_, limitText);
  if (!line) return line.error();
  if (Error err = writeJournalLine(*file_, *line)) return err;
  seq_ = r.Seq;
  size_ += static_cast<int64_t>(line->size());
  return nullptr;
}

Error runWriter::appendRecord(journalRecord r) {
  Error err;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return New("runjournal: closed");
    if (broken_) return broken_;
    err = appendLocked(std::move(r), "runjournal: size limit exceeded");
    if (!err) return nullptr;
    broken_ = err;
  }
  report(err);
  return err;
}

void runWriter::fail(const Error& err) {
  if (!err) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (broken_ || closed_) return;
    broken_ = err;
  }
  report(err);
}

void runWriter::markUnsafe(std::string_view reason) {
  journalRecord r;
  r.Kind = std::string(RecordUnsafe);
  r.Reason = std::string(reason);
  appendRecord(std::move(r));
}

Error runWriter::close(std::string_view status, qv::Time end, std::string result,
                       std::string errText) {
  std::unique_lock<std::mutex> lock(mu_);
  if (closed_) return closeErr_;
  closed_ = true;
  if (end == qv::Time{}) end = clock_->Now();
  Error failure = broken_;
  if (!failure) {
    journalRecord r;
    r.Kind = std::string(RecordEnd);
    r.End = runEnd{std::string(status), end, result, errText};
    failure = appendLocked(std::move(r), "runjournal: end exceeds size limit");
  }
  Error closeFileErr = file_->Close();
  if (failure) {
    Error repair =
        finishUnrecorded(path_, runEnd{std::string(StatusUnrecorded), end, result, failure.Text()});
    Error renamed;
    if (repair) {
      std::string base = path_;
      if (base.ends_with(journalExt)) base.resize(base.size() - journalExt.size());
      std::string target = base + std::string(unrecordedExt);
      if (::rename(path_.c_str(), target.c_str()) != 0) {
        renamed = PathErr("rename", path_, errno);
      } else {
        path_ = target;
        renamed = syncRunDir(dirOf(path_));
      }
      failure = Join({failure, repair, renamed});
    }
  }
  closeErr_ = Join({failure, closeFileErr});
  if (closeErr_) {
    Error err = closeErr_;
    lock.unlock();
    report(err);
    lock.lock();
  }
  return closeErr_;
}

Result<std::optional<llmRecord>> runWriter::nextLLM(std::string_view key) {
  std::lock_guard<std::mutex> lock(mu_);
  if (restoreErr_) return restoreErr_;
  if (nextStep_ >= tape_.size()) return std::optional<llmRecord>();
  const replayStep& step = tape_[nextStep_];
  if (!step.LLM || step.LLM->RequestKey != key) return New("runjournal: model replay mismatch");
  ++nextStep_;
  llmIndex_ = step.LLM->Index;
  return step.LLM;
}

int64_t runWriter::nextLLMIndex() {
  std::lock_guard<std::mutex> lock(mu_);
  return ++llmIndex_;
}

void runWriter::recordLLM(llmRecord body) {
  journalRecord r;
  r.Kind = std::string(RecordLLM);
  r.LLM = std::move(body);
  appendRecord(std::move(r));
}

void runWriter::setLastLLMReplayed(bool replayed) {
  std::lock_guard<std::mutex> lock(mu_);
  lastReplay_ = replayed;
}

bool runWriter::lastLLMReplayed() {
  std::lock_guard<std::mutex> lock(mu_);
  return lastReplay_;
}

int64_t runWriter::nextToolIndex() {
  std::lock_guard<std::mutex> lock(mu_);
  return toolIndex_ + 1;
}

Result<std::optional<toolRecord>> runWriter::nextTool(const toolIdentity& id) {
  std::lock_guard<std::mutex> lock(mu_);
  if (restoreErr_) return restoreErr_;
  if (nextStep_ >= tape_.size()) {
    toolIndex_ = id.Index;
    return std::optional<toolRecord>();
  }
  const replayStep& step = tape_[nextStep_];
  if (!step.Tool || !(step.Tool->Call == id)) return New("runjournal: tool replay mismatch");
  ++nextStep_;
  toolIndex_ = id.Index;
  return step.Tool;
}

Error runWriter::recordMessage(const AgentMessage& m, bool* replayed) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (nextMessage_ < messages_.size()) {
      *replayed = true;
      if (!sameJournalMessage(messages_[nextMessage_], m)) {
        return New("runjournal: message replay mismatch");
      }
      ++nextMessage_;
      return nullptr;
    }
  }
  *replayed = false;
  journalRecord r;
  r.Kind = std::string(RecordMessage);
  r.Message = m;
  return appendRecord(std::move(r));
}

void runWriter::abortRestore(const Error& err) {
  if (!err) return;
  std::function<void(const Error&)> cancel;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!restoreErr_) restoreErr_ = err;
    cancel = restoreCancel_;
  }
  if (cancel) cancel(err);
}

Error runWriter::restoreFailure() {
  std::lock_guard<std::mutex> lock(mu_);
  return restoreErr_;
}

bool runWriter::hasReplaySteps() {
  std::lock_guard<std::mutex> lock(mu_);
  return nextStep_ < tape_.size();
}

void runWriter::setRestoreCancel(std::function<void(const Error&)> cancel) {
  std::lock_guard<std::mutex> lock(mu_);
  restoreCancel_ = std::move(cancel);
}

std::string runWriter::path() {
  std::lock_guard<std::mutex> lock(mu_);
  return path_;
}

std::vector<AgentMessage> runWriter::recordedMessages() { return messages_; }

// Opening -----------------------------------------------------------------------------------------

Result<std::shared_ptr<runWriter>> createRun(const std::string& dir, const runStart& start,
                                             runOptions opts) {
  if (dir.empty()) return New("runjournal: directory required");
  if (Error err = validateStart(start)) return err;
  if (Error err = EnsureDir(dir, 0700)) return err;
  std::string path = dirJoin(dir, start.ID + std::string(journalExt));
  Result<std::unique_ptr<runFile>> f = openFile(path, O_WRONLY | O_APPEND | O_CREAT | O_EXCL, opts);
  if (!f) return f.error();
  std::shared_ptr<runWriter> w(new runWriter());
  w->file_ = std::move(*f);
  w->path_ = path;
  w->start_ = start;
  w->report_ = std::move(opts.Report);
  w->clock_ = opts.Clock != nullptr ? opts.Clock : &RealClock();
  journalRecord r;
  r.Kind = std::string(RecordStart);
  r.Start = start;
  if (Error err = w->appendRecord(std::move(r))) {
    w->close(StatusUnrecorded, w->clock_->Now(), "", "");
    return err;
  }
  if (Error err = syncRunDir(dir)) {
    w->fail(err);
    w->close(StatusUnrecorded, w->clock_->Now(), "", "");
    return err;
  }
  return w;
}

Result<std::shared_ptr<runWriter>> resumeRun(const std::string& dir, const std::string& id,
                                             runOptions opts) {
  if (!validRunID(id)) return New("runjournal: invalid id");
  std::string path = dirJoin(dir, id + std::string(journalExt));
  // The lock first: no other writer may go on with the run while it is read.
  Result<std::unique_ptr<runFile>> f = openFile(path, O_WRONLY | O_APPEND, opts);
  if (!f && !Is(f.error(), ErrNotExist)) return f.error();
  Result<runRead> read = readRun(path);
  if (!read) return read.error();
  if (read->Damage) return read->Damage;
  if (read->Records.empty() || !read->Records.front().Start ||
      read->Records.front().Start->ID != id) {
    return New("runjournal: invalid run identity");
  }
  for (const journalRecord& r : read->Records) {
    if (r.Kind == RecordEnd) return New("runjournal: run already ended");
  }
  if (!f) return f.error();
  std::shared_ptr<runWriter> w(new runWriter());
  w->file_ = std::move(*f);
  w->path_ = path;
  w->start_ = *read->Records.front().Start;
  w->seq_ = static_cast<int64_t>(read->Records.size());
  w->size_ = read->LastGood;
  w->report_ = std::move(opts.Report);
  w->clock_ = opts.Clock != nullptr ? opts.Clock : &RealClock();
  w->restoring_ = true;
  for (journalRecord& r : read->Records) {
    if (r.Kind == RecordLLM) {
      w->tape_.push_back(replayStep{std::move(r.LLM), std::nullopt});
    } else if (r.Kind == RecordTool) {
      w->tape_.push_back(replayStep{std::nullopt, std::move(r.Tool)});
    } else if (r.Kind == RecordMessage) {
      w->messages_.push_back(std::move(*r.Message));
    }
  }
  return w;
}

Error finishUnrecorded(const std::string& path, const runEnd& end) {
  runEnd e = end;
  e.Result.clear();
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return PathErr("open", path, errno);
  fdFile f(fd, path);
  // The run's writer has closed its file; a recovery that looks at it meanwhile waits.
  while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
  Result<std::string> data = ReadFileHead(path, static_cast<size_t>(journalFileLimit + 1));
  if (!data) return data.error();
  Result<runRead> read = readRun(path);
  if (!read) return read.error();
  int64_t length = read->LastGood;
  int64_t count = static_cast<int64_t>(read->Records.size());
  if (count > 0 && read->Records.back().Kind == RecordEnd) {
    // The end line starts after the line feed before it.
    size_t before = static_cast<size_t>(length) - 1;  // the end line's own feed
    size_t prev = before == 0 ? std::string::npos : data->rfind('\n', before - 1);
    length = prev == std::string::npos ? 0 : static_cast<int64_t>(prev + 1);
    --count;
  }
  if (::ftruncate(fd, length) != 0) return Join({PathErr("truncate", path, errno), f.Close()});
  if (::lseek(fd, length, SEEK_SET) < 0) return Join({PathErr("seek", path, errno), f.Close()});
  journalRecord r;
  r.Version = 1;
  r.Seq = count + 1;
  r.Kind = std::string(RecordEnd);
  r.End = e;
  Error writeErr;
  Result<std::string> line = encodeLine(r, length, "runjournal: unrecorded end exceeds size limit");
  if (!line) {
    writeErr = line.error();
  } else {
    writeErr = writeJournalLine(f, *line);
  }
  return Join({writeErr, f.Close()});
}

Error syncRunDir(const std::string& dir) {
  std::string d = dir.empty() ? std::string(".") : dir;
  int fd = ::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return PathErr("open", d, errno);
  Error syncErr;
  if (::fsync(fd) != 0) syncErr = PathErr("sync", d, errno);
  Error closeErr;
  if (::close(fd) != 0) closeErr = PathErr("close", d, errno);
  return Join({syncErr, closeErr});
}

// Scanning and sweeping ---------------------------------------------------------------------------

Result<std::vector<runHeader>> scanRuns(const std::string& dir, qv::Time now) {
  std::vector<runHeader> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    if (errno == ENOENT) return out;
    return PathErr("open", dir, errno);
  }
  std::vector<std::string> names;
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name.ends_with(journalExt) || name.ends_with(unrecordedExt)) names.push_back(name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    std::string path = dirJoin(dir, name);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return PathErr("stat", path, errno);
    }
    if (!S_ISREG(st.st_mode)) continue;
    Result<runRead> read = readRun(path);
    if (!read) return read.error();
    runHeader h;
    h.Path = path;
    if (read->Records.empty() || !read->Records.front().Start) {
      h.Unknown = true;
      h.Reason = Cat("runjournal: unreadable start in ", name);
      out.push_back(std::move(h));
      continue;
    }
    h.Start = *read->Records.front().Start;
    h.Start.BaseHistory.clear();
    h.Start.Prompts.clear();
    std::string stem = name;
    if (stem.ends_with(journalExt)) stem.resize(stem.size() - journalExt.size());
    if (stem.ends_with(unrecordedExt)) stem.resize(stem.size() - unrecordedExt.size());
    if (stem != h.Start.ID) {
      h.Unknown = true;
      h.Reason = "runjournal: file identity mismatch";
    }
    for (const journalRecord& r : read->Records) {
      if (r.End) h.End = r.End;
      if (r.Kind == RecordTask && !r.OutputFile.empty()) h.OutputFiles.push_back(r.OutputFile);
    }
    if (name.ends_with(unrecordedExt) || read->Damage) {
      h.Unknown = true;
      h.Reason = "runjournal: unreadable or unrecorded run";
    } else if (!h.End) {
      if (Error err = canResume(*read, now)) {
        h.Unknown = true;
        h.Reason = err.Text();
      }
    }
    if (h.End && (h.End->Status == StatusUnknown || h.End->Status == StatusUnrecorded)) {
      h.Unknown = true;
      h.Reason = h.End->Error;
    }
    out.push_back(std::move(h));
  }
  std::stable_sort(out.begin(), out.end(), [](const runHeader& a, const runHeader& b) {
    if (a.Start.StartedAt != b.Start.StartedAt) return a.Start.StartedAt < b.Start.StartedAt;
    return a.Start.ID < b.Start.ID;
  });
  return out;
}

namespace {

// The run files of `dir` by name, sorted; a folder that does not exist has none.
Result<std::vector<std::string>> runFileNames(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    if (errno == ENOENT) return names;
    return PathErr("open", dir, errno);
  }
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name.ends_with(journalExt) || name.ends_with(unrecordedExt)) names.push_back(name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// The run end on the file's last line, read back from the file's end alone, so that the sweep
// never reads a run's start with the conversation it holds. Nothing when the last line is not a
// whole "end" record (a run without an end, or a cut line).
Result<std::optional<runEnd>> lastEnd(int fd, const std::string& path, int64_t size) {
  std::string tail;
  for (int64_t want = 4096;; want *= 8) {
    const int64_t n = std::min({want, size, journalLineLimit + 1});
    if (n == 0) return std::optional<runEnd>();
    tail.resize(static_cast<size_t>(n));
    if (Error err = ReadAt(fd, path, tail.data(), tail.size(), size - n)) return err;
    if (tail.back() != '\n') return std::optional<runEnd>();
    const size_t before = n >= 2 ? tail.rfind('\n', tail.size() - 2) : std::string::npos;
    if (before != std::string::npos || n == size) {
      const size_t from = before == std::string::npos ? 0 : before + 1;
      return endOfLine(std::string_view(tail).substr(from, tail.size() - 1 - from));
    }
    if (n > journalLineLimit) return std::optional<runEnd>();  // longer than a line may be
  }
}

// A run file opened with the lock its writer would hold, so that no writer takes it up while it
// is looked at; -1 (errno EWOULDBLOCK) when a live writer holds it.
int openUnheld(const std::string& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return -1;
  if (!lockRun(fd)) {
    ::close(fd);
    errno = EWOULDBLOCK;
    return -1;
  }
  return fd;
}

}  // namespace

Error sweepRuns(const std::string& dir, const std::string& taskDir,
                const std::set<std::string>& active, qv::Time now, Duration keep,
                std::vector<std::string>* removed, std::stop_token stop) {
  removed->clear();
  Result<std::vector<std::string>> names = runFileNames(dir);
  if (!names) return names.error();
  const qv::Time cutoff = now - keep;
  // The runs that ended before the cutoff, each known by its last line, read from the file's
  // end alone, so that the sweep never reads the conversations that the runs' starts hold. They
  // are all chosen before any goes: a run file that cannot be read ends the sweep with nothing
  // removed.
  std::vector<std::string> ended;
  for (const std::string& name : *names) {
    if (stop.stop_requested()) return nullptr;
    const std::string path = dirJoin(dir, name);
    // Looked at without the writers' lock, which a resumption takes without waiting.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
      if (errno == ENOENT || errno == ELOOP) continue;  // gone meanwhile, or a link
      return PathErr("open", path, errno);
    }
    fdFile file(fd, path);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return PathErr("stat", path, errno);
    if (!S_ISREG(st.st_mode)) continue;
    Result<std::optional<runEnd>> end = lastEnd(fd, path, static_cast<int64_t>(st.st_size));
    if (!end) return end.error();
    if (*end && (*end)->EndedAt < cutoff) ended.push_back(path);
  }
  for (const std::string& path : ended) {
    if (stop.stop_requested()) break;
    // Read whole, for its identity and its task output files. A run whose reading is damaged is
    // never removed, whatever its last line says; neither is a run without an end (one whose
    // end a kill tore off among them), nor a renamed one that has none.
    Result<runRead> read = readRun(path);
    if (!read || read->Damage || read->Records.empty()) continue;
    const journalRecord& last = read->Records.back();
    if (!read->Records.front().Start || !last.End || !(last.End->EndedAt < cutoff)) continue;
    std::string id = read->Records.front().Start->ID;
    if (active.contains(id)) continue;
    // A run that a live writer holds is never removed. No writer takes up an ended run later.
    const int unheld = openUnheld(path, O_RDONLY);
    if (unheld < 0) continue;
    fdFile held(unheld, path);
    for (const journalRecord& r : read->Records) {
      if (r.Kind != RecordTask || r.OutputFile.empty()) continue;
      if (Error err = removeRunOutput(taskDir, r.OutputFile)) return err;
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return PathErr("remove", path, errno);
    removed->push_back(std::move(id));
  }
  return nullptr;
}

namespace {

Result<std::string> realPath(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return PathErr("realpath", path, errno);
  return std::string(buf);
}

}  // namespace

Error removeRunOutput(const std::string& taskDir, const std::string& path) {
  if (taskDir.empty()) return New("runjournal: task directory missing");
  Result<std::string> root = realPath(taskDir);
  if (!root) return root.error();
  size_t slash = path.rfind('/');
  std::string folder = dirOf(path);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  Result<std::string> resolved = realPath(folder);
  if (!resolved) {
    if (Is(resolved.error(), ErrNotExist)) return nullptr;
    return resolved.error();
  }
  std::string candidate = dirJoin(*resolved, name);
  if (name.empty() || name == "." || name == ".." || fspath::Clean(candidate) == *root ||
      !fspath::Within(*root, candidate)) {
    return New("runjournal: output outside task directory");
  }
  // The last element is removed itself, never followed: a link there goes, not its target.
  if (::unlink(candidate.c_str()) != 0 && errno != ENOENT) {
    return PathErr("remove", candidate, errno);
  }
  return nullptr;
}

bool sameJournalMessage(const AgentMessage& a, const AgentMessage& b) {
  AgentMessage x = a, y = b;
  x.Time = qv::Time{};
  y.Time = qv::Time{};
  Result<std::string> ex = EncodeAgentMessage(x);
  Result<std::string> ey = EncodeAgentMessage(y);
  return ex && ey && *ex == *ey;
}

namespace {
// The key of the run's writer in a context.
const char runCtxKey = 0;
}  // namespace

Context withRun(const Context& ctx, std::shared_ptr<runWriter> w) {
  return WithValue(ctx, &runCtxKey, std::static_pointer_cast<void>(std::move(w)));
}

std::shared_ptr<runWriter> runFrom(const Context& ctx) {
  return std::static_pointer_cast<runWriter>(ctx.Value(&runCtxKey));
}

}  // namespace qv::agentcore
