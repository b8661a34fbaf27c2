#pragma once
// The program's command line and its own location: the first two steps of start-up, run on the
// main thread before anything else is built.

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"

namespace qv::cmd {

inline constexpr std::string_view usageText =
    "usage: QuenlithVoice [--models /absolute/model/root]";
inline constexpr std::string_view errLocationText = "application location is unavailable";

struct CommandLine {
  std::string models;  // the development model folder; empty when not given
};

// Parses the arguments after the program name. The one option is accepted as -models or
// --models, with its value as the next argument or after "=". An unknown option, a missing value,
// a help request or any argument left over gives the usage error.
Result<CommandLine> ParseCommandLine(const std::vector<std::string>& args);

// The absolute path of the running program from the path it was launched by: an absolute path
// is kept; a relative one is joined to the folder the process started in after dropping a
// leading "./". Anything else (an empty path, a bare name found through PATH) gives the
// location error.
Result<std::string> ExecutableFromLaunchPath(std::string_view launchPath, std::string_view startDir);

// The running program's absolute path: the kernel's record of it, else the launch path.
Result<std::string> OwnExecutable(std::string_view argv0);

}  // namespace qv::cmd
