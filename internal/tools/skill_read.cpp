// The skill branch of files_read: absolute paths, read only inside a switched-on skill, in
// pieces that continue at a byte offset.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "internal/base/gofmt.h"
#include "internal/base/strings.h"
#include "internal/fspath/within.h"
#include "internal/skills/catalog.h"
#include "internal/tools/errors.h"
#include "internal/tools/sys_error.h"
#include "internal/tools/workspace.h"
#include "internal/tools/workspace_walk.h"

namespace qv::tools {
namespace {

// Set through detail::SetSkillReadHook; readSkillFile calls it after the status check and before
// the walk that opens the file.
std::mutex hookMu;
std::function<void(const std::string&)>* readHook = nullptr;  // guarded by hookMu

// Copies the hook under the lock and calls it outside. The hook may then replace itself without
// deadlock, and a replacement made meanwhile does not destroy the copy that is running.
void runHook(const std::string& real) {
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard<std::mutex> lock(hookMu);
    if (readHook != nullptr) hook = *readHook;
  }
  if (hook) hook(real);
}

// Why the real path of a skill file may not be read, or null.
Error filesSkillRefused(const std::string& real, const std::vector<std::string>& sensitive) {
  const std::string clean = fspath::Clean(real);
  // Every component of the cleaned path is checked by name, so a sensitive name anywhere,
  // directory or file, refuses the read.
  for (std::string_view c : Split(clean, "/")) {
    if (!c.empty() && filesSensitiveName(c)) return Errorf("files: refusing to read %s", real);
  }
  for (const std::string& s : sensitive) {
    // The tests show the match ignores case: a marked path ending in "private" covers
    // Private/x.md.
    if (fspath::WithinFold(s, real)) return Errorf("files: %s is marked sensitive", real);
  }
  return nullptr;
}

// Reads at most `limit` bytes from `offset` of the file at the real path `real`, opened by a
// walk from "/" that follows no link and must reach the very file the status call saw.
Result<Piece> readSkillFile(const std::string& real, int64_t offset, int64_t limit) {
  if (real.empty() || real.front() != '/') return Errorf("files: %s is not an absolute path", real);
  struct stat before {};
  // stat follows links; its device and inode are what the opened file must match later.
  if (::stat(real.c_str(), &before) != 0) {
    return Errorf("files: %s cannot be read: %w", real, PathErr("stat", real, errno));
  }
  if (!S_ISREG(before.st_mode)) return Errorf("files: %s is not a regular file", real);
  // Runs in the gap between the status call and the open; the tests swap the file here.
  runHook(real);

  int rootFd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (rootFd < 0) return Errorf("files: open root directory: %w", sysErr(errno));
  fspath::File dir(rootFd);
  std::vector<std::string> parts;
  const std::string clean = fspath::Clean(real);
  // Empty components from repeated slashes are dropped. All but the last are directories, opened
  // one at a time relative to the previous descriptor.
  for (std::string_view c : Split(clean, "/")) {
    if (!c.empty()) parts.emplace_back(c);
  }
  if (parts.empty()) return Errorf("files: %s is not a regular file", real);
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    Result<fspath::File> next = openDirAt(dir.fd(), parts[i]);
    if (!next) return filesPathError("open", real, next.error());
    dir = std::move(*next);
  }
  int fd = ::openat(dir.fd(), parts.back().c_str(),
                    O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return filesPathError("open", real, linkError(sysErr(errno)));
  fspath::File f(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Errorf("files: inspect %s: %w", real, sysErr(errno));
  if (!S_ISREG(st.st_mode)) return Errorf("files: %s is not a regular file", real);
  if (st.st_nlink > 1) {
    return Errorf("files: %s has multiple hard links and cannot be read safely", real);
  }
  // A rename over the path between stat and open gives a different inode, and this error.
  if (st.st_dev != before.st_dev || st.st_ino != before.st_ino) {
    return Errorf("files: %s changed while it was being opened", real);
  }
  // Offset 0 needs no seek. A seek past the end succeeds, and the read then returns no data, which
  // the caller reports as an empty Done result.
  if (offset > 0 && ::lseek(fd, offset, SEEK_SET) < 0) {
    return Errorf("files: seek %s: %w", real, sysErr(errno));
  }
  Result<Piece> piece = readPiece(fd, limit);
  if (!piece) return Errorf("files: read %s: %w", real, piece.error());
  // Checked again after the read, through the held directory. errMultipleLinks keeps its own
  // message; any other mismatch reads as a change.
  if (Error err = stillTheFileAt(dir.fd(), parts.back(), fd)) {
    if (Is(err, errMultipleLinks)) {
      return Errorf("files: %s has multiple hard links and cannot be read safely", real);
    }
    return Errorf("files: %s changed while it was being opened", real);
  }
  return piece;
}

}  // namespace

// Adapts the catalog to SkillFiles. Catalog errors pass through unchanged, and only the root and
// real path of an authorized file are kept.
std::shared_ptr<SkillFiles> SkillFilesFromCatalog(std::shared_ptr<const skills::Catalog> catalog) {
  class catalogFiles final : public SkillFiles {
   public:
    explicit catalogFiles(std::shared_ptr<const skills::Catalog> c) : c_(std::move(c)) {}
    Result<SkillFile> Authorize(const std::string& path) override {
      Result<skills::Authorized> a = c_->Authorize(path);
      if (!a) return a.error();
      return SkillFile{a->Root, a->Real};
    }

   private:
    std::shared_ptr<const skills::Catalog> c_;
  };
  return std::make_shared<catalogFiles>(std::move(catalog));
}

namespace detail {
void SetSkillReadHook(std::function<void(const std::string& real)> hook) {
  std::lock_guard<std::mutex> lock(hookMu);
  delete readHook;
  // An empty function clears the slot; the old hook is deleted under the same lock runHook copies
  // from.
  readHook = hook ? new std::function<void(const std::string&)>(std::move(hook)) : nullptr;
}
}  // namespace detail

core::ToolResult FileWorkspace::filesReadSkill(const Context& ctx, const core::Operation& op,
                                               int64_t offset, const std::string& path) {
  std::shared_ptr<SkillFiles> files;
  std::vector<std::string> sensitive;
  {
    // The copies let this read go on with the settings it started with, even if they are replaced
    // meanwhile.
    std::lock_guard<std::mutex> lock(mu_);
    files = skillFiles_;
    sensitive = skillSensitive_;
  }
  // With no SkillFiles installed, no absolute path is read at all.
  if (!files) {
    return filesFailure(op.Name, Errorf("%s: absolute paths are only read for skills", op.Name));
  }
  if (offset < 0) return filesFailure(op.Name, Errorf("%s: offset must not be negative", op.Name));
  Result<SkillFile> skill = files->Authorize(path);
  if (!skill) return filesFailure(op.Name, skill.error());
  const std::string& real = skill->Real;
  if (Error err = filesSkillRefused(real, sensitive)) return filesFailure(op.Name, err);
  // A cancelled context stops here, before any file is opened.
  if (Error err = ctx.Err()) return filesFailure(op.Name, err);

  Result<Piece> piece = readSkillFile(real, offset, filesReadLimit);
  if (!piece) return filesFailure(op.Name, piece.error());
  core::ToolResult out{"", "file:" + real, core::TaskStatus::Done, nullptr};
  // A read that reached the end returns its data as is, with no notice.
  if (!piece->more) {
    out.Text = std::move(piece->data);
    return out;
  }
  // Room for the longest offset there can be, so the text never passes the read limit.
  const size_t room = Sprintf("\n[files_read truncated at %d bytes; continue with offset=%s]",
                              filesReadLimit, std::string(20, '9'))
                          .size();
  // With the 16384-byte limit the tests expect, the notice with twenty nines is 81 bytes, so at
  // most 16303 bytes are kept. filesTrimRuneBoundary then cuts back to a boundary. The next offset
  // counts from what was kept, so no byte is skipped or repeated.
  std::string_view keep = filesTrimRuneBoundary(
      std::string_view(piece->data).substr(0, static_cast<size_t>(filesReadLimit) - room));
  out.Text = std::string(keep);
  out.Text += Sprintf("\n[files_read truncated at %d bytes; continue with offset=%d]",
                      filesReadLimit, offset + static_cast<int64_t>(keep.size()));
  return out;
}

}  // namespace qv::tools
