/*
 * Returns the memory folder after rejecting an empty path and creating it, owner-only, when
 * missing.
 */
#include "cmd/quenlith-voice/memory_layer.h"

#include "internal/base/atomic_file.h"
#include "internal/base/gofmt.h"

namespace qv::cmd {

Result<std::string> memoryFolder(const std::string& dir) {
  if (dir.empty()) return qv::New(errMemoryFolderUnsetText);
  // Mode 0700 keeps the folder private to this user.
  if (Error err = EnsureDir(dir, 0700)) return Errorf("无法创建记忆文件夹：%w", err);
  return dir;
}

}  // namespace qv::cmd
