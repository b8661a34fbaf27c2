/*
 * Returns build-tree folders fixed at compile time by macros, and resolves a name against the
 * running executable's folder.
 */
#include "internal/testing/source_paths.h"

#include <filesystem>

namespace qv::testing {

std::string SourceDir() { return QV_SOURCE_DIR; }

std::string NpmDir() { return QV_NPM_DIR; }

std::string BuildDir() { return QV_BUILD_DIR; }

std::string BesideThisBinary(std::string_view name) {
  std::error_code ec;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  // Without a readable /proc/self/exe, the bare name comes back, relative to the working folder.
  if (ec) return std::string(name);
  return (self.parent_path() / name).string();
}

}  // namespace qv::testing
