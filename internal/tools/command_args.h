#pragma once
// The checks of command_run before anything runs: its own decoding of the arguments, the
// executable and the working folder. Private to the tools package; pure or read-only calls.

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/result.h"

namespace qv::tools {

struct CommandArgs {
  std::string executable;
  std::vector<std::string> argv;
};

// The arguments object with exactly "executable" and an optional "argv" of strings.
Result<CommandArgs> decodeCommandArgs(std::string_view raw);

// The executable must be an absolute, existing non-folder and no batch file; no NUL anywhere.
Error validateCommand(const std::string& executable, const std::vector<std::string>& argv);

// The working folder: the requested one (absolute, an existing folder) or the workspace.
Result<std::string> resolveWorkdir(const std::string& requested, const std::string& workspace);

}  // namespace qv::tools
