// files_list, files_read and files_write over the bound workspace.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "internal/base/gofmt.h"
#include "internal/security/canonical.h"
#include "internal/tools/control_text.h"
#include "internal/tools/errors.h"
#include "internal/tools/sys_error.h"
#include "internal/tools/workspace.h"
#include "internal/tools/workspace_walk.h"

namespace qv::tools {

// A single class serves all three tools and dispatches on its name; every instance made by Tools
// shares one workspace.
class filesTool final : public core::Tool {
 public:
  filesTool(std::string name, std::shared_ptr<FileWorkspace> ws)
      : name_(std::move(name)), ws_(std::move(ws)) {}

  std::string Name() const override { return name_; }

  core::ToolResult Execute(const Context& ctx, const core::Operation& op) override {
    // A call routed to the wrong tool is refused instead of running another tool's operation.
    if (op.Name != name_) {
      return filesFailure(name_, Errorf("%s: operation name %q does not match", name_, op.Name));
    }
    if (name_ == "files_list") return ws_->filesList(ctx, op);
    if (name_ == "files_read") return ws_->filesRead(ctx, op);
    // Only the three names in Tools exist, so any name other than the two above is files_write.
    return ws_->filesWrite(ctx, op);
  }

  // Closes the workspace that all three tools share, so it ends the other two as well.
  Error Close() { return ws_->Close(); }

 private:
  const std::string name_;
  const std::shared_ptr<FileWorkspace> ws_;
};

std::map<std::string, std::shared_ptr<core::Tool>> FileWorkspace::Tools() {
  // The tools keep the workspace alive; the workspace does not keep them.
  std::shared_ptr<FileWorkspace> self = shared_from_this();
  std::map<std::string, std::shared_ptr<core::Tool>> out;
  for (const char* name : {"files_list", "files_read", "files_write"}) {
    out[name] = std::make_shared<filesTool>(name, self);
  }
  return out;
}

namespace {

core::ToolResult fileResult(std::string text, const std::string& label) {
  return {std::move(text), "file:" + label, core::TaskStatus::Done, nullptr};
}

// An entry of a listing on one line: bare, or Go-quoted when its name holds a control character
// (a line feed would make it read as two entries) or begins with a double quote (so that a
// quoted entry is never mistaken for a name).
std::string listedName(const std::string& entry) {
  // For example, a name holding a line feed is printed quoted on one line, and a name beginning
  // with a double quote is quoted too, so a quoted line is never confused with a bare one.
  return hasControl(entry) || entry.starts_with('"') ? Quote(entry) : entry;
}

}  // namespace

core::ToolResult FileWorkspace::filesList(const Context& ctx, const core::Operation& op) {
  Result<security::CanonicalCall> call = security::canonicalize(op);
  if (!call) return filesFailure(op.Name, call.error());
  Result<std::vector<std::string>> components = filesCleanRelative(call->Args.Path);
  if (!components) return filesFailure(op.Name, components.error());
  if (Error err = filesCheckAllowed(*components)) return filesFailure(op.Name, err);
  // Cancellation is checked after the cheap checks and before any filesystem work.
  if (Error err = ctx.Err()) return filesFailure(op.Name, err);

  Result<fspath::File> dir = filesOpenDir(*components);
  if (!dir) return filesFailure(op.Name, dir.error());
  const std::string label = labelPath(*components, components->size());
  // On success fdopendir owns the descriptor; on failure dir still owns it and closes it on
  // return.
  DIR* d = ::fdopendir(dir->fd());
  if (d == nullptr)
    return filesFailure(op.Name, Errorf("files_list: %s: %w", label, sysErr(errno)));
  (void)dir->Release();  // closedir below closes the descriptor
  std::vector<std::string> kept;
  std::vector<std::string> path = *components;
  size_t read = 0;
  Error readErr;
  // At most filesListLimit+1 entries other than . and .. are read, hidden ones included; with a
  // limit of 3, a fourth kept entry makes kept hold 4 and adds the truncation note.
  while (read <= filesListLimit) {
    // Cleared so that readdir returning null can be told apart as the end of the folder or as an
    // error.
    errno = 0;
    dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) readErr = Errorf("files_list: %s: %w", label, sysErr(errno));
      break;
    }
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    ++read;
    path.push_back(name);
    // Hidden names are checked with their full path and are left out of the listing without a
    // trace.
    bool hidden = filesSensitiveName(name) || filesSensitive(path, path.size());
    path.pop_back();
    if (hidden) continue;
    bool folder = e->d_type == DT_DIR;
    // Some filesystems leave d_type unknown; fstatat without following links shows a link to a
    // folder as a plain name, with no slash.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      folder =
          ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    kept.push_back(folder ? name + "/" : name);
  }
  ::closedir(d);
  if (readErr) return filesFailure(op.Name, readErr);

  // readdir order is unspecified, so entries are sorted; the truncated output is the first entries
  // of this sorted set.
  std::sort(kept.begin(), kept.end());
  std::string text;
  for (size_t i = 0; i < kept.size() && i < filesListLimit; ++i) {
    if (i) text.push_back('\n');
    text += listedName(kept[i]);
  }
  if (kept.size() > filesListLimit) {
    text += Sprintf("\n[files_list truncated at %d entries]", filesListLimit);
  }
  return fileResult(std::move(text), label);
}

core::ToolResult FileWorkspace::filesRead(const Context& ctx, const core::Operation& op) {
  Result<security::CanonicalCall> call = security::canonicalize(op);
  if (!call) return filesFailure(op.Name, call.error());
  const security::ToolArgs& args = call->Args;
  // A leading slash sends the call to the skill reader, the only place where absolute paths and
  // offsets are accepted.
  if (!args.Path.empty() && args.Path.front() == '/') {
    return filesReadSkill(ctx, op, args.Offset, args.Path);
  }
  if (args.Offset != 0) {
    return filesFailure(op.Name, Errorf("%s: offset is only supported for skill files", op.Name));
  }
  Result<std::vector<std::string>> components = filesCleanRelative(args.Path);
  if (!components) return filesFailure(op.Name, components.error());
  // No components means the workspace root, which cannot be read as a file.
  if (components->empty()) {
    return filesFailure(op.Name, Errorf("%s: path must name a file", op.Name));
  }
  if (Error err = filesCheckAllowed(*components)) return filesFailure(op.Name, err);
  if (Error err = ctx.Err()) return filesFailure(op.Name, err);

  Result<LimitedRead> r = filesReadLimited(*components, filesReadLimit);
  if (!r) return filesFailure(op.Name, r.error());
  if (!r->more) return fileResult(std::move(r->data), r->label);
  const std::string suffix = Sprintf("\n[files_read truncated at %d bytes]", filesReadLimit);
  // The suffix fits within filesReadLimit: for a 40-byte suffix, limit-40 bytes of data are kept,
  // then cut back to a rune boundary, so the text never exceeds the limit.
  std::string_view keep = std::string_view(r->data).substr(0, filesReadLimit - suffix.size());
  std::string text(filesTrimRuneBoundary(keep));
  text += suffix;
  return fileResult(std::move(text), r->label);
}

core::ToolResult FileWorkspace::filesWrite(const Context& ctx, const core::Operation& op) {
  Result<security::CanonicalCall> call = security::canonicalize(op);
  if (!call) return filesFailure(op.Name, call.error());
  const security::ToolArgs& args = call->Args;
  if (args.Overwrite) {
    // Overwrite stops the task with the sentinel as its error, rather than failing it.
    return {ErrUnsupportedFileMutation.text(), op.Name, core::TaskStatus::Stopped,
            ErrUnsupportedFileMutation};
  }
  if (!args.HasContent) return filesFailure(op.Name, Errorf("%s: content is required", op.Name));
  // The cast lets the unsigned size be compared with the signed limit.
  if (static_cast<int64_t>(args.Content.size()) > filesMaxWriteBytes) {
    return filesFailure(op.Name,
                        Errorf("%s: content is larger than %d bytes", op.Name, filesMaxWriteBytes));
  }
  Result<std::vector<std::string>> components = filesCleanRelative(args.Path);
  if (!components) return filesFailure(op.Name, components.error());
  if (components->empty()) {
    return filesFailure(op.Name, Errorf("%s: path must name a file", op.Name));
  }
  if (Error err = filesCheckAllowed(*components)) return filesFailure(op.Name, err);
  if (Error err = ctx.Err()) return filesFailure(op.Name, err);

  // The walk opens the parent folder, and the temporary and final names are created relative to
  // that descriptor.
  Result<fspath::File> dir = filesOpenParent(*components);
  if (!dir) return filesFailure(op.Name, dir.error());
  const std::string label = labelPath(*components, components->size());
  Result<TempFile> tmp = createTempAt(dir->fd());
  if (!tmp) {
    return filesFailure(op.Name,
                        Errorf("files_write: create temporary file in %s: %w",
                               labelPath(*components, components->size() - 1), tmp.error()));
  }
  // Until the commit, every way out removes the temporary name.
  bool committed = false;
  // Holds references to name and committed, which are declared before it and so outlive it.
  struct Cleanup {
    int dir;
    const std::string& name;
    const bool& committed;
    ~Cleanup() {
      if (!committed) (void)unlinkAt(dir, name, false);
    }
  } cleanup{dir->fd(), tmp->name, committed};

  Error writeErr;
  const int fd = tmp->file.fd();
  size_t done = 0;
  // Handles partial writes and retries on EINTR; a zero-byte write becomes EIO so the loop cannot
  // spin forever.
  while (done < args.Content.size() && !writeErr) {
    ssize_t n = ::write(fd, args.Content.data() + done, args.Content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) writeErr = sysErr(errno);
    if (n == 0) writeErr = sysErr(EIO);
    if (n > 0) done += static_cast<size_t>(n);
  }
  // The final mode is set explicitly and does not depend on the umask.
  if (!writeErr && ::fchmod(fd, 0600) != 0) writeErr = sysErr(errno);
  // The content is flushed before the name appears, so the target never exists with unsynced data.
  if (!writeErr && ::fsync(fd) != 0) writeErr = sysErr(errno);
  Error closeErr = tmp->file.Close();
  // A close error is reported only when no earlier step failed.
  if (!writeErr && closeErr) writeErr = closeErr;
  if (writeErr) return filesFailure(op.Name, Errorf("files_write: %s: %w", label, writeErr));

  // The escape tests expect "file exists" for an existing target, so this commit never replaces a
  // name; ErrCommittedCleanup means the target was created but the temporary name stayed.
  Error err = commitNewAt(dir->fd(), tmp->name, components->back());
  if (err && !Is(err, ErrCommittedCleanup)) {
    return filesFailure(op.Name, Errorf("files_write: %s: %w", label, err));
  }
  // Set both after a clean commit and after ErrCommittedCleanup, so the destructor does not try to
  // unlink the temporary name once the target exists.
  committed = true;
  (void)::fsync(dir->fd());
  // The write succeeded, so it reports Done, but it still carries the cleanup error.
  if (err) {
    return {Sprintf("wrote %d bytes to %s; the target was created but the application's "
                    "temporary file could not be removed",
                    args.Content.size(), label),
            "file:" + label, core::TaskStatus::Done, err};
  }
  return fileResult(Sprintf("wrote %d bytes to %s", args.Content.size(), label), label);
}

}  // namespace qv::tools
