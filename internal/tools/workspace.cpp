#include "internal/tools/workspace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "internal/appdata/paths.h"
#include "internal/base/gofmt.h"
#include "internal/base/strings.h"
#include "internal/fspath/within.h"
#include "internal/tools/errors.h"
#include "internal/tools/sys_error.h"
#include "internal/tools/workspace_walk.h"

namespace qv::tools {
namespace {

// The real path of `path` with every link resolved.
Result<std::string> realPath(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return PathErr("lstat", path, errno);
  return std::string(buf);
}

// Opens the real path `real` from "/" one folder at a time, following no link.
Result<fspath::File> openBoundRoot(const std::string& real) {
  int fd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Errorf("files: open root directory: %w", sysErr(errno));
  fspath::File dir(fd);
  for (std::string_view c : Split(real, "/")) {
    if (c.empty()) continue;
    Result<fspath::File> next = openDirAt(dir.fd(), std::string(c));
    if (!next) return Errorf("files: bind workspace %q: %w", real, next.error());
    dir = std::move(*next);
  }
  return dir;
}

}  // namespace

Result<std::shared_ptr<FileWorkspace>> NewFileWorkspace(const std::string& given,
                                                        const std::vector<std::string>& sensitive) {
  if (TrimSpace(given).empty()) return New("files: workspace is required");
  if (TrimSpace(given) != given) {
    return Errorf("files: workspace %q must not have surrounding whitespace", given);
  }
  if (given.front() != '/') return Errorf("files: workspace %q must be an absolute path", given);
  const std::string root = fspath::Clean(given);

  std::vector<std::string> list;
  for (const std::string& s : sensitive) {
    if (s.empty() || TrimSpace(s) != s || s.find('\0') != std::string::npos) {
      return Errorf("files: sensitive path %q must be a non-empty normalized path", s);
    }
    if (s.front() != '/' || fspath::Clean(s) != s) {
      return Errorf("files: sensitive path %q must be an absolute normalized path", s);
    }
    if (std::find(list.begin(), list.end(), s) == list.end()) list.push_back(s);
  }
  std::sort(list.begin(), list.end());

  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) {
    return Errorf("files: workspace %q is not accessible: %w", root, PathErr("stat", root, errno));
  }
  if (!S_ISDIR(st.st_mode)) return Errorf("files: workspace %q is not a directory", root);
  Result<std::string> real = realPath(root);
  if (!real) return Errorf("files: workspace %q cannot be resolved: %w", root, real.error());
  const std::string realRoot = fspath::Clean(*real);
  Result<fspath::File> dir = openBoundRoot(realRoot);
  if (!dir) return dir.error();
  struct stat bound {};
  if (::fstat(dir->fd(), &bound) != 0) {
    return Errorf("files: workspace %q cannot be inspected: %w", root, sysErr(errno));
  }
  if (bound.st_dev != st.st_dev || bound.st_ino != st.st_ino) {
    return Errorf("files: workspace %q changed identity while it was being bound", root);
  }
  return std::shared_ptr<FileWorkspace>(
      new FileWorkspace(std::move(*dir), root, realRoot, std::move(list)));
}

FileWorkspace::FileWorkspace(fspath::File dir, std::string label, std::string root,
                             std::vector<std::string> sensitive)
    : rootDir_(std::move(dir)),
      labelRoot_(std::move(label)),
      root_(std::move(root)),
      sensitive_(std::move(sensitive)) {}

FileWorkspace::~FileWorkspace() { (void)Close(); }

Error FileWorkspace::Close() {
  fspath::File dir;
  {
    std::lock_guard<std::mutex> lock(mu_);
    dir = std::move(rootDir_);
  }
  if (dir.fd() == invalidDirHandle) return nullptr;
  return dir.Close();
}

std::string FileWorkspace::labelPath(const std::vector<std::string>& components, size_t n) const {
  std::string out = labelRoot_;
  for (size_t i = 0; i < n && i < components.size(); ++i) {
    if (out.back() != '/') out.push_back('/');
    out += components[i];
  }
  return out;
}

bool FileWorkspace::filesSensitive(const std::vector<std::string>& components, size_t n) const {
  if (sensitive_.empty()) return false;
  std::string label = labelPath(components, n);
  std::string real = root_;
  for (size_t i = 0; i < n; ++i) {
    if (real.back() != '/') real.push_back('/');
    real += components[i];
  }
  for (const std::string& s : sensitive_) {
    if (fspath::WithinFold(s, label) || fspath::WithinFold(s, real)) return true;
  }
  return false;
}

Error FileWorkspace::filesCheckAllowed(const std::vector<std::string>& components) const {
  for (size_t n = 1; n <= components.size(); ++n) {
    if (filesSensitiveName(components[n - 1])) {
      return Errorf("files: refusing to touch %s", labelPath(components, n));
    }
    if (filesSensitive(components, n)) {
      return Errorf("files: %s is marked sensitive", labelPath(components, n));
    }
  }
  return nullptr;
}

Result<fspath::File> FileWorkspace::dupRoot() const {
  std::lock_guard<std::mutex> lock(mu_);
  if (rootDir_.fd() == invalidDirHandle) return ErrWorkspaceClosed;
  int fd = ::fcntl(rootDir_.fd(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return Errorf("files: duplicate workspace handle: %w", sysErr(errno));
  return fspath::File(fd);
}

Result<fspath::File> FileWorkspace::filesOpenParent(
    const std::vector<std::string>& components) const {
  Result<fspath::File> dir = dupRoot();
  if (!dir) return dir.error();
  for (size_t i = 0; i + 1 < components.size(); ++i) {
    Result<fspath::File> next = openDirAt(dir->fd(), components[i]);
    if (!next) return filesPathError("open directory", labelPath(components, i + 1), next.error());
    *dir = std::move(*next);
  }
  return dir;
}

Result<fspath::File> FileWorkspace::filesOpenDir(const std::vector<std::string>& components) const {
  Result<fspath::File> parent = filesOpenParent(components);
  if (!parent) return parent.error();
  // Even the workspace folder itself is opened afresh: a duplicate shares its read position
  // with the bound descriptor and with every other walk.
  const std::string name = components.empty() ? "." : components.back();
  Result<fspath::File> dir = openDirAt(parent->fd(), name);
  if (!dir) {
    return filesPathError("open directory", labelPath(components, components.size()), dir.error());
  }
  return dir;
}

Result<FileWorkspace::LimitedRead> FileWorkspace::filesReadLimited(
    const std::vector<std::string>& components, int64_t limit) const {
  Result<fspath::File> parent = filesOpenParent(components);
  if (!parent) return parent.error();
  LimitedRead out;
  out.label = labelPath(components, components.size());
  Result<fspath::File> f = openFileAt(parent->fd(), components.back());
  if (!f) return filesOpenFileError(out.label, f.error());
  Result<Piece> piece = readPiece(f->fd(), limit);
  if (!piece) return Errorf("files: read %s: %w", out.label, piece.error());
  if (Error err = stillTheFileAt(parent->fd(), components.back(), f->fd())) {
    return filesOpenFileError(out.label, err);
  }
  out.data = std::move(piece->data);
  out.more = piece->more;
  return out;
}

Result<std::string> FileWorkspace::ReadFile(std::string_view path, int64_t limit) {
  if (limit <= 0) limit = filesReadLimit;
  if (limit > filesMaxReadLimit) limit = filesMaxReadLimit;
  Result<std::vector<std::string>> components = filesCleanRelative(path);
  if (!components) return components.error();
  if (components->empty()) return New("files: path must name a file");
  if (Error err = filesCheckAllowed(*components)) return err;
  Result<LimitedRead> r = filesReadLimited(*components, limit);
  if (!r) return r.error();
  if (r->more) return Errorf("files: %s exceeds the %d byte read limit", r->label, limit);
  return std::move(r->data);
}

void FileWorkspace::SetSkillFiles(std::shared_ptr<SkillFiles> files,
                                  const std::vector<std::string>& sensitive) {
  std::vector<std::string> list;
  for (const std::string& s : sensitive) {
    if (s.empty() || s.front() != '/' || fspath::Clean(s) != s) continue;
    list.push_back(s);
    if (Result<std::string> real = realPath(s); real && *real != s) list.push_back(*real);
  }
  std::lock_guard<std::mutex> lock(mu_);
  skillFiles_ = std::move(files);
  skillSensitive_ = std::move(list);
}

Result<std::vector<std::string>> WorkspaceSensitivePaths(
    const std::vector<std::string>& configured) {
  Result<std::vector<std::string>> owned = appdata::AppOwned();
  if (!owned) return owned.error();
  std::vector<std::string> base;
  for (const std::string& p : configured) {
    if (!p.empty() && p.front() == '/' && p.find('\0') == std::string::npos) {
      base.push_back(fspath::Clean(p));
    }
  }
  base.insert(base.end(), owned->begin(), owned->end());
  std::vector<std::string> out;
  for (const std::string& p : base) {
    out.push_back(p);
    if (Result<std::string> real = realPath(p); real && *real != p) out.push_back(*real);
  }
  return out;
}

}  // namespace qv::tools
