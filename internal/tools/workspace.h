#pragma once
// FileWorkspace: the one folder the agent's file tools may touch.
//
// Binding opens the folder's real path once, walking down from "/" one name at a time without
// following links, and keeps that descriptor. Every later access starts from a fresh duplicate
// of it and walks down with the no-follow "at" calls (openat, linkat, unlinkat), so neither a
// link planted inside the workspace nor a folder moved during a walk can lead outside: a
// symbolic link on the way is refused even when it points inside. Files with a second hard
// link, FIFOs, devices and other special files are refused for reading without ever being
// opened, and names that look like key or credential files, or that lie under a sensitive
// path, are refused anywhere in the path. New files are written under a temporary name and
// given their name with linkat, which never replaces an existing entry. Every descriptor is
// close-on-exec, so none reaches a program the agent runs.
//
// The workspace also serves the absolute skill-file reads of files_read, through the skill
// authoriser installed with SetSkillFiles.
//
// Threads: any number of operations may run at once from any threads. `mu_` guards only the
// root descriptor and the skill fields; it is held to copy them, never during file-system work.
// A walk that has duplicated the descriptor finishes on its duplicate even if Close runs.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/core/tool.h"
#include "internal/fspath/root.h"

namespace qv::skills {
class Catalog;
}

namespace qv::tools {

inline constexpr int64_t filesReadLimit = 16384;        // default and per-call read, bytes
inline constexpr int64_t filesMaxReadLimit = 33554432;  // largest limit ReadFile accepts
inline constexpr int invalidDirHandle = -1;             // the root descriptor once closed
inline constexpr size_t filesListLimit = 500;           // names shown by files_list
inline constexpr int64_t filesMaxWriteBytes = 8388608;  // largest content files_write takes

// A file of a switched-on skill: the skill's real folder and the file's real path.
struct SkillFile {
  std::string Root;
  std::string Real;
};

// Decides whether an absolute path may be read as a skill file (the skills catalog fills it).
class SkillFiles {
 public:
  virtual ~SkillFiles() = default;
  virtual Result<SkillFile> Authorize(const std::string& path) = 0;
};

// The skills catalog as the workspace's skill authoriser.
std::shared_ptr<SkillFiles> SkillFilesFromCatalog(std::shared_ptr<const skills::Catalog> catalog);

class FileWorkspace : public std::enable_shared_from_this<FileWorkspace> {
 public:
  ~FileWorkspace();
  FileWorkspace(const FileWorkspace&) = delete;
  FileWorkspace& operator=(const FileWorkspace&) = delete;

  // Releases the bound descriptor; acts once, later calls succeed. Every operation after it
  // fails with ErrWorkspaceClosed.
  Error Close();

  // The file at `path` (relative to the workspace), refused when it holds more than `limit`
  // bytes (0 or less means filesReadLimit; at most filesMaxReadLimit).
  Result<std::string> ReadFile(std::string_view path, int64_t limit);

  // files_list, files_read and files_write over this workspace, by name. The tools share the
  // workspace; closing any of them closes it for all.
  std::map<std::string, std::shared_ptr<core::Tool>> Tools();

  // Installs the skill authoriser with the sensitive paths of skill reads (absolute, clean
  // paths, each followed by its real path when that differs; others are dropped). Replaces
  // the previous pair at once.
  void SetSkillFiles(std::shared_ptr<SkillFiles> files, const std::vector<std::string>& sensitive);

  // The workspace as given, cleaned; every path shown to the agent starts with it.
  const std::string& LabelRoot() const { return labelRoot_; }
  // The real path that was bound.
  const std::string& RealRoot() const { return root_; }

 private:
  friend Result<std::shared_ptr<FileWorkspace>> NewFileWorkspace(
      const std::string& root, const std::vector<std::string>& sensitive);
  friend class filesTool;

  struct LimitedRead {
    std::string data;
    std::string label;
    bool more = false;
  };

  FileWorkspace(fspath::File dir, std::string label, std::string root,
                std::vector<std::string> sensitive);

  std::string labelPath(const std::vector<std::string>& components, size_t n) const;
  Error filesCheckAllowed(const std::vector<std::string>& components) const;
  bool filesSensitive(const std::vector<std::string>& components, size_t n) const;
  Result<fspath::File> dupRoot() const;
  Result<fspath::File> filesOpenParent(const std::vector<std::string>& components) const;
  Result<fspath::File> filesOpenDir(const std::vector<std::string>& components) const;
  Result<LimitedRead> filesReadLimited(const std::vector<std::string>& components,
                                       int64_t limit) const;

  core::ToolResult filesList(const Context& ctx, const core::Operation& op);
  core::ToolResult filesRead(const Context& ctx, const core::Operation& op);
  core::ToolResult filesWrite(const Context& ctx, const core::Operation& op);
  core::ToolResult filesReadSkill(const Context& ctx, const core::Operation& op, int64_t offset,
                                  const std::string& path);

  mutable std::mutex mu_;
  fspath::File rootDir_;  // guarded by mu_; invalidDirHandle once closed
  const std::string labelRoot_;
  const std::string root_;
  const std::vector<std::string> sensitive_;  // sorted, no duplicates
  std::shared_ptr<SkillFiles> skillFiles_;    // guarded by mu_
  std::vector<std::string> skillSensitive_;   // guarded by mu_
};

// Binds the workspace folder `root` (absolute) with the sensitive absolute paths.
Result<std::shared_ptr<FileWorkspace>> NewFileWorkspace(const std::string& root,
                                                        const std::vector<std::string>& sensitive);

// The sensitive paths start-up gives the workspace and the skill reads: the configured ones,
// the data folder and its app-owned entries, each cleaned and followed by its real path where
// that resolves to another text. Entries that are not absolute are skipped.
Result<std::vector<std::string>> WorkspaceSensitivePaths(
    const std::vector<std::string>& configured);

namespace detail {
// Test seam: runs in a skill-file read between the status of the file and its opening.
void SetSkillReadHook(std::function<void(const std::string& real)> hook);
}  // namespace detail

}  // namespace qv::tools
