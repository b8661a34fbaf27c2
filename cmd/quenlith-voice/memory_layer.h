#pragma once
// The long-term memory's folder as the desktop's memory page opens it. Safe on any thread.

#include <string>

#include "internal/base/result.h"

namespace qv::cmd {

inline constexpr char errMemoryFolderUnsetText[] = "记忆目录尚未配置";

// The memory store's folder `dir`, created with its parents (mode 0700) when missing: "记忆目录尚
// 未配置" without a folder, "无法创建记忆文件夹：<cause>" when it cannot be made.
Result<std::string> memoryFolder(const std::string& dir);

}  // namespace qv::cmd
