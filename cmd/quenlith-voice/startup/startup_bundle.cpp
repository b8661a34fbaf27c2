/*
 * Derives the program's layout from its executable path, a --models value and environment
 * variables, handling paths as cleaned text. appContents recognizes
 * <name>.app/Contents/MacOS/<exe> and is the switch the other functions consult. In a bundle,
 * paths come from Contents and an override is refused or ignored; outside one, devFolder demands
 * an absolute override. installed instead climbs toward a folder ending in .app and compares that
 * folder's parent with the Applications folders.
 */
#include "cmd/quenlith-voice/startup/startup_bundle.h"

#include <strings.h>

#include <cstdlib>

#include "cmd/quenlith-voice/startup/command_line.h"
#include "internal/appdata/paths.h"
#include "internal/fspath/within.h"

namespace qv::cmd {
namespace {

// The folder holding p, as a cleaned path ("/" for a top-level entry).
std::string dir(std::string_view p) {
  // For example, "/a/b/" gives "/a", "/a" gives "/" and "a" gives ".".
  std::string c = fspath::Clean(p);
  size_t slash = c.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return c.substr(0, slash);
}

std::string base(std::string_view p) {
  std::string c = fspath::Clean(p);
  if (c == "/") return c;
  size_t slash = c.find_last_of('/');
  return slash == std::string::npos ? c : c.substr(slash + 1);
}

bool equalFold(std::string_view a, std::string_view b) {
  // Sizes are compared first, so strncasecmp never reads past the shorter view.
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string trimSpace(std::string_view s) {
  const char* ws = " \t\n\v\f\r";
  size_t start = s.find_first_not_of(ws);
  // Input that is empty or all white space gives the empty string.
  if (start == std::string_view::npos) return "";
  size_t end = s.find_last_not_of(ws);
  return std::string(s.substr(start, end - start + 1));
}

Result<std::string> devFolder(std::string_view override) {
  if (override.empty() || override.front() != '/') return New(std::string(errDevModelsText));
  return fspath::Clean(override);
}

}  // namespace

std::pair<std::string, bool> appContents(std::string_view executable) {
  if (executable.empty() || executable.front() != '/') return {"", false};
  // For "/A/Q.app/Contents/MacOS/Q", macos is "/A/Q.app/Contents/MacOS", contents is
  // "/A/Q.app/Contents" and app is "Q.app".
  std::string macos = dir(executable);
  std::string contents = dir(macos);
  if (!equalFold(base(macos), "MacOS") || !equalFold(base(contents), "Contents")) {
    return {"", false};
  }
  std::string app = base(dir(contents));
  size_t dot = app.find_last_of('.');
  // The suffix from the last dot must be ".app" in any case, so "Tool.APP" passes and "Tool.apps"
  // fails.
  if (dot == std::string::npos || !equalFold(std::string_view(app).substr(dot), ".app")) {
    return {"", false};
  }
  return {contents, true};
}

Result<std::string> modelRoot(std::string_view executable, std::string_view override) {
  if (appContents(executable).second) {
    if (!override.empty()) return New(std::string(errModelsOverrideText));
    return appdata::Models();
  }
  return devFolder(override);
}

Result<std::string> modelSourceDir(std::string_view executable, std::string_view override) {
  auto [contents, bundled] = appContents(executable);
  if (bundled) return contents + "/Resources/models";
  return devFolder(override);
}

std::string llamaLibDirFrom(std::string_view envValue, std::string_view executable) {
  // White space around the value is trimmed, and a value of white space alone falls back to the
  // executable.
  if (std::string v = trimSpace(envValue); !v.empty()) return v;
  if (executable.empty()) return "";
  // This goes two folders up: "/A/Q.app/Contents/MacOS/Q" gives "/A/Q.app/Contents/Frameworks".
  return fspath::Join(dir(dir(executable)), "Frameworks");
}

std::string llamaLibDir() {
  const char* env = std::getenv("VOICE_LLAMA_LIBS");
  // When the executable cannot be found, the result is empty unless the variable is set.
  Result<std::string> exe = OwnExecutable("");
  return llamaLibDirFrom(env ? env : "", exe ? *exe : "");
}

bool packagedProgram(std::string_view executable, bool releaseBuild) {
  return releaseBuild || appContents(executable).second;
}

bool packagedProgram(std::string_view executable) {
  return packagedProgram(executable, QV_RELEASE_BUILD != 0);
}

std::vector<std::string> launchCommand(std::string_view executable, std::string_view override) {
  std::vector<std::string> command = {std::string(executable)};
  if (appContents(executable).second) return command;
  if (Result<std::string> models = devFolder(override)) {
    command.push_back("--models");
    command.push_back(*models);
  }
  return command;
}

bool installed(std::string_view executable) {
  std::string p = fspath::Clean(executable);
  // The executable and up to three parents are tested; without a match the fourth parent
  // stands for the bundle.
  for (int i = 0; i < 4; ++i) {
    // This check is case-sensitive, unlike appContents. "/Applications/X.app" stops at once, and
    // its holder is "/Applications".
    if (p.size() >= 4 && p.compare(p.size() - 4, 4, ".app") == 0) break;
    p = dir(p);
  }
  // For "/Applications/a/b/c/d/e", four climbs reach "/Applications/a", whose holder
  // "/Applications" counts as installed.
  const std::string holder = dir(p);
  if (holder == "/Applications") return true;
  const char* home = std::getenv("HOME");
  // Without HOME, only /Applications counts.
  return home != nullptr && holder == fspath::Join(home, "Applications");
}

}  // namespace qv::cmd
