/*
 * Turns the program's arguments into a CommandLine and finds the absolute path of the running
 * binary. ParseCommandLine walks the arguments once with a single index. It stops at the first
 * non-option or a "--", and anything left after that point gives the usage error. OwnExecutable
 * asks the kernel first and falls back to ExecutableFromLaunchPath, which joins a relative launch
 * path to the current folder.
 */
#include "cmd/quenlith-voice/startup/command_line.h"

#include <unistd.h>

#include <climits>

namespace qv::cmd {

Result<CommandLine> ParseCommandLine(const std::vector<std::string>& args) {
  const Error usage = New(std::string(usageText));
  CommandLine out;
  size_t i = 0;
  while (i < args.size()) {
    std::string_view a = args[i];
    // A lone "-" is shorter than two characters, so it ends the options and then counts as a
    // leftover argument, giving the usage error.
    if (a.size() < 2 || a[0] != '-') break;  // the first non-option ends the options
    size_t dashes = (a[1] == '-') ? 2 : 1;
    if (dashes == 2 && a.size() == 2) {  // "--" ends the options
      ++i;
      break;
    }
    std::string_view name = a.substr(dashes);
    // Rejects "---models", whose name would start with '-', and forms like "--=x" or "-=x", whose
    // name would be empty.
    if (name.empty() || name[0] == '-' || name[0] == '=') return usage;
    std::string_view value;
    bool hasValue = false;
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    if (name != "models") return usage;  // help requests included
    ++i;
    if (!hasValue) {
      // Example: for {"--models"} the index has already moved to 1, which equals the size, so the
      // missing value gives the usage error.
      if (i >= args.size()) return usage;
      value = args[i];
      ++i;
    }
    // A repeated option overwrites the earlier value, so the last one wins.
    out.models = std::string(value);
  }
  if (i < args.size()) return usage;
  return out;
}

Result<std::string> ExecutableFromLaunchPath(std::string_view launchPath, std::string_view startDir) {
  if (launchPath.empty()) return New(std::string(errLocationText));
  if (launchPath.front() == '/') return std::string(launchPath);
  if (launchPath.find('/') == std::string_view::npos || startDir.empty() || startDir.front() != '/') {
    return New(std::string(errLocationText));
  }
  if (launchPath.substr(0, 2) == "./") launchPath.remove_prefix(2);
  std::string out(startDir);
  if (out.back() != '/') out.push_back('/');
  out += launchPath;
  return out;
}

Result<std::string> OwnExecutable(std::string_view argv0) {
  char buf[PATH_MAX];
  // readlink does not terminate the string, so the returned length n bounds it; when it fails, the
  // launch path and working folder are used instead.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n > 0) return std::string(buf, static_cast<size_t>(n));
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof(cwd)) == nullptr) return New(std::string(errLocationText));
  return ExecutableFromLaunchPath(argv0, cwd);
}

}  // namespace qv::cmd
