/*
 * Validates a list of sensitive paths against an absolute workspace and returns them normalized.
 * Each entry must be non-blank, free of surrounding whitespace and NUL bytes, lie within the
 * workspace once made absolute, and differ from earlier entries. Both its cleaned path and, when
 * it exists, its symlink-resolved path are collected. The first bad entry fails the whole call.
 */
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <string>

#include "internal/base/gofmt.h"
#include "internal/base/strings.h"
#include "internal/fspath/within.h"
#include "internal/settings/hotkey.h"

namespace qv::settings {
namespace {

// The path with every symbolic link along it followed; empty when it does not exist or cannot
// be resolved.
std::string resolveLinks(const std::string& path) {
  char buf[PATH_MAX];
  // realpath fails for a missing path, so an entry that does not exist yet contributes only its
  // cleaned form.
  if (realpath(path.c_str(), buf) == nullptr) return "";
  return fspath::Clean(buf);
}

}  // namespace

Result<std::vector<std::string>> NormalizeSensitivePaths(std::string_view workspace,
                                                         const std::vector<std::string>& paths) {
  if (TrimSpace(workspace) != workspace) {
    return New("settings: workspace must not have leading or trailing whitespace");
  }
  if (workspace.empty()) return New("settings: workspace is required to normalize sensitive paths");
  if (workspace.front() != '/') {
    return New("settings: workspace " + Quote(workspace) + " must be an absolute path");
  }
  const std::string ws = fspath::Clean(workspace);
  const std::string qws = Quote(ws);

  std::vector<std::string> out;
  std::vector<std::string> entries;  // the cleaned path of every entry so far
  auto add = [&out](const std::string& p) {
    if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
  };
  for (const std::string& entry : paths) {
    std::string_view trimmed = TrimSpace(entry);
    if (trimmed.empty()) return New("settings: sensitive path must not be empty");
    if (trimmed != entry) {
      return New("settings: sensitive path " + Quote(entry) +
                 " has surrounding whitespace in workspace " + qws);
    }
    if (entry.find('\0') != std::string::npos) {
      return New("settings: sensitive path " + Quote(entry) + " contains a NUL byte");
    }
    std::string cleaned = entry.front() == '/' ? fspath::Clean(entry) : fspath::Join(ws, entry);
    if (!fspath::Within(ws, cleaned)) {
      return New("settings: sensitive path " + Quote(entry) + " is outside the workspace " + qws);
    }
    // Duplicates are compared after cleaning, so a relative entry and an absolute one naming the
    // same place are rejected as ambiguous.
    if (std::find(entries.begin(), entries.end(), cleaned) != entries.end()) {
      return New("settings: sensitive path " + Quote(entry) +
                 " is ambiguous with a duplicate entry in workspace " + qws);
    }
    entries.push_back(cleaned);
    // out is deduplicated apart from entries because a link's resolved target may equal another
    // entry's cleaned path, which is allowed.
    add(cleaned);
    if (std::string resolved = resolveLinks(cleaned); !resolved.empty()) add(resolved);
  }
  // Sorting makes the result independent of the order of the entries.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace qv::settings
