#include "internal/security/classify.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/security/canonical.h"
#include "internal/security/digest.h"

namespace qv::security {
namespace {

constexpr std::array<std::string_view, 12> destructiveExecutables = {
    "/bin/rm",       "/bin/rmdir",      "/bin/mv",      "/bin/dd",
    "/bin/chmod",    "/usr/sbin/chown", "/bin/kill",    "/usr/bin/killall",
    "/usr/bin/sudo", "/sbin/shutdown",  "/sbin/reboot", "/sbin/halt",
};

// The folders where a Linux system keeps the programs of the table: /bin and /sbin are often
// links into /usr, and chown, killall or shutdown live in another of them than the table says.
constexpr std::array<std::string_view, 4> systemProgramFolders = {"/usr/bin", "/usr/sbin", "/bin",
                                                                  "/sbin"};

bool sameFile(const struct stat& a, const std::string& path) {
  struct stat b {};
  return ::stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

Error ValidateOperation(const core::Operation& op) { return canonicalize(op).error(); }

bool DestructiveCommand(std::string_view executable) {
  if (std::find(destructiveExecutables.begin(), destructiveExecutables.end(), executable) !=
      destructiveExecutables.end()) {
    return true;
  }
  // The same program reached by another name (/usr/bin/rm, /bin/../bin/rm, a link to it) is
  // the same command: compare the file the path leads to with the table's programs.
  struct stat target {};
  if (executable.empty() || ::stat(std::string(executable).c_str(), &target) != 0 ||
      !S_ISREG(target.st_mode)) {
    return false;
  }
  for (std::string_view entry : destructiveExecutables) {
    const std::string_view base = entry.substr(entry.rfind('/') + 1);
    for (std::string_view folder : systemProgramFolders) {
      if (sameFile(target, std::string(folder) + "/" + std::string(base))) return true;
    }
  }
  return false;
}

Risk Classify(const core::Operation& op) {
  Result<CanonicalCall> c = canonicalize(op);
  if (!c) return Risk::Click;
  const std::string& n = op.Name;
  if (n == "web_fetch" || n == "web_search" || n == "files_list" || n == "files_read" ||
      n == "extension_call" || n == "extension_search" || n == "extension_describe") {
    return Risk::Automatic;
  }
  if (n == "command_run") {
    return DestructiveCommand(c->Args.Executable) ? Risk::Voice : Risk::Automatic;
  }
  if (n == "files_write") return c->Args.Overwrite ? Risk::Click : Risk::Automatic;
  return Risk::Click;
}

bool NeedsConsent(const core::Operation& op) { return Classify(op) != Risk::Automatic; }

Result<std::string> Digest(const core::Operation& op) {
  Result<std::string> args = canonicalArgs(op);
  if (!args) return args.error();
  std::vector<std::string> targets;
  for (const std::string& t : op.Targets) {
    if (!t.empty()) targets.push_back(t);
  }
  std::sort(targets.begin(), targets.end());
  targets.erase(std::unique(targets.begin(), targets.end()), targets.end());

  std::string doc = "{\"name\":";
  json::AppendQuoted(&doc, op.Name);
  doc += ",\"args\":";
  doc += *args;
  doc += ",\"workdir\":";
  json::AppendQuoted(&doc, op.Workdir);
  doc += ",\"targets\":[";
  for (size_t i = 0; i < targets.size(); ++i) {
    if (i) doc.push_back(',');
    json::AppendQuoted(&doc, targets[i]);
  }
  doc += "]}";
  return sha256Hex(doc);
}

}  // namespace qv::security
