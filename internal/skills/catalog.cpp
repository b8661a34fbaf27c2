/*
 * Lists the skills found under a directory, each marked with its stored on or off state, and
 * decides which files a caller may read. Open and Refresh run rescan, which calls Discover and the
 * state store without the lock. It then swaps skills_, diags_ and stored_ in under the exclusive
 * side of mu_. List, Index and Authorize read under the shared side, and SetEnabled changes one
 * skill and the store under the exclusive side. A skill with a non-empty Problem is never enabled
 * in Index or accepted by Authorize.
 */
#include "internal/skills/catalog.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <set>

#include "internal/base/atomic_file.h"
#include "internal/base/gofmt.h"
#include "internal/fspath/within.h"

namespace qv::skills {
namespace {

// Replaces the five XML special characters, so a name, description or path cannot break the index
// markup.
void escapeXML(std::string* out, std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '&':
        *out += "&amp;";
        break;
      case '<':
        *out += "&lt;";
        break;
      case '>':
        *out += "&gt;";
        break;
      case '"':
        *out += "&quot;";
        break;
      case '\'':
        *out += "&apos;";
        break;
      default:
        out->push_back(c);
    }
  }
}

}  // namespace

std::unique_ptr<Catalog> Open(const std::string& dir, const std::string& statePath) {
  std::unique_ptr<Catalog> c(new Catalog(dir, OpenStore(statePath)));
  c->rescan();
  return c;
}

void Catalog::rescan() {
  Discovery found = Discover(dir_);
  Error stored;
  // Stored state is pruned only after a complete scan, so a partial scan keeps the state of skills
  // it missed.
  if (found.complete) {
    std::set<std::string> ids;
    for (const Skill& s : found.skills) ids.insert(s.ID);
    stored = store_->KeepOnly(ids);
  }
  for (size_t i = 0; i < found.skills.size(); ++i) {
    Skill& s = found.skills[i];
    s.Enabled = store_->Enabled(s.ID);
    // The first skill in discovery order that holds a name without a problem keeps it. If a/ and
    // b/ are both named x, b gets the problem "the name is already used by" a's path.
    for (size_t j = 0; j < i; ++j) {
      const Skill& earlier = found.skills[j];
      if (earlier.Problem.empty() && earlier.Name == s.Name) {
        s.Problem = Sprintf("the name is already used by %s", earlier.Path);
        break;
      }
    }
  }
  // stored_ is replaced on every rescan; it stays empty when the scan was incomplete and KeepOnly
  // did not run.
  std::unique_lock<std::shared_mutex> lock(mu_);
  skills_ = std::move(found.skills);
  diags_ = std::move(found.diags);
  stored_ = stored;
}

std::vector<Skill> Catalog::List() const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  return skills_;
}

std::vector<Diagnostic> Catalog::Diagnostics() const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  return diags_;
}

Error Catalog::Err() const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  return stored_;
}

Error Catalog::Refresh() {
  struct stat st {};
  // A directory that does not exist still rescans; any other stat failure refuses and keeps the
  // old list.
  if (::stat(dir_.c_str(), &st) != 0 && errno != ENOENT) {
    return Errorf("skills: %s cannot be read: %w", dir_, PathErr("stat", dir_, errno));
  }
  rescan();
  return nullptr;
}

Error Catalog::SetEnabled(const std::string& id, bool on) {
  std::unique_lock<std::shared_mutex> lock(mu_);
  auto it =
      std::find_if(skills_.begin(), skills_.end(), [&](const Skill& s) { return s.ID == id; });
  if (it == skills_.end()) return New("skills: no such skill");
  if (!it->Problem.empty()) {
    return Errorf("skills: %s cannot be used: %s", it->Name, it->Problem);
  }
  Error err = store_->Set(id, on);
  // stored_ takes the store's result, so a success clears an earlier store error.
  stored_ = err;
  if (err) return err;
  // Memory changes only after the store accepted the new state.
  it->Enabled = on;
  return nullptr;
}

std::string Catalog::Index() const {
  std::vector<const Skill*> on;
  std::shared_lock<std::shared_mutex> lock(mu_);
  for (const Skill& s : skills_) {
    if (s.Enabled && s.Problem.empty()) on.push_back(&s);
  }
  if (on.empty()) return "";
  // Sorted by name, then path, so the index text is the same for the same skills.
  std::sort(on.begin(), on.end(), [](const Skill* a, const Skill* b) {
    return a->Name != b->Name ? a->Name < b->Name : a->Path < b->Path;
  });
  std::string out =
      "Skills are not loaded until their file is read. When a task matches a skill's "
      "description, read its location with files_read before doing the work, and follow what "
      "the file says. A relative path inside a skill file is resolved against its directory; "
      "pass the absolute path to files_read.\n<available_skills>\n";
  for (const Skill* s : on) {
    out += "  <skill>\n    <name>";
    escapeXML(&out, s->Name);
    out += "</name>\n    <description>";
    escapeXML(&out, s->Description);
    out += "</description>\n    <location>";
    escapeXML(&out, s->Path);
    out += "</location>\n  </skill>\n";
  }
  out += "</available_skills>";
  return out;
}

Result<Authorized> Catalog::Authorize(const std::string& path) const {
  if (path.empty() || path.front() != '/') return New("skills: the path must be absolute");
  // The path must already be clean, so /a/../b is refused rather than normalized.
  if (path.find('\0') != std::string::npos || fspath::Clean(path) != path) {
    return Errorf("skills: %q is not a clean path", path);
  }
  char buf[PATH_MAX];
  // realpath follows symlinks, so the check below runs on the real file; it runs before the lock
  // is taken.
  if (::realpath(path.c_str(), buf) == nullptr) {
    return Errorf("skills: %s cannot be read: %w", path, PathErr("lstat", path, errno));
  }
  const std::string real = buf;
  std::shared_lock<std::shared_mutex> lock(mu_);
  for (const Skill& s : skills_) {
    if (!s.Enabled || !s.Problem.empty()) continue;
    // Accepts the skill's entry file itself or anything inside its root, and returns that root
    // with the resolved path.
    if (s.Entry == real || fspath::Within(s.Root, real)) return Authorized{s.Root, real};
  }
  return Errorf("skills: %s is not in a skill that is switched on", path);
}

}  // namespace qv::skills
