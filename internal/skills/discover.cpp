// Scanning the shared skills folder and loading each SKILL.md.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <set>

#include "internal/base/gofmt.h"
#include "internal/base/strings.h"
#include "internal/base/utf8.h"
#include "internal/security/digest.h"
#include "internal/skills/catalog.h"
#include "internal/skills/frontmatter.h"

namespace qv::skills {
namespace {

// Resolves links, "." and ".." through the system; nullopt when any part is missing or cannot be
// examined.
std::optional<std::string> realPath(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

// Avoids a double slash when the folder is the root.
std::string join(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

std::string baseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// "/a" gives "/" and a name without a slash gives ".", so there is always a folder left to
// resolve.
std::string dirName(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The first skillFileLimit bytes of a regular file. A FIFO or device named SKILL.md is not
// read: opening one must not hold up the scan.
std::optional<std::string> readHead(const std::string& path) {
  // O_NONBLOCK keeps open from waiting for a writer on a FIFO; the type is checked on the open
  // descriptor, so it is the file actually opened that is judged.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string out(skillFileLimit, '\0');
  size_t got = 0;
  bool failed = false;
  // Reads until 65536 bytes or end of file, retrying when a signal interrupts; a longer file is
  // cut, which can hide its closing "---".
  while (got < out.size()) {
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failed = true;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  // A read error after some bytes keeps what was read; only an error with nothing read counts as
  // unreadable.
  if (failed && got == 0) return std::nullopt;
  out.resize(got);
  return out;
}

// The reason a name cannot be a skill's, or empty.
std::string nameProblem(std::string_view name) {
  // Checks run in this order so each name gets one reason: length in bytes, empty, hyphens, then
  // characters; "-x" and "a--b" fail the hyphen rule, "Bad Name" the character rule.
  if (name.size() > maxNameBytes) {
    return Sprintf("the name is longer than %d characters", maxNameBytes);
  }
  if (name.empty()) return "the name must use lowercase letters, digits and hyphens";
  if (name.front() == '-' || name.back() == '-' || name.find("--") != std::string_view::npos) {
    return "the name must not begin, end or repeat a hyphen";
  }
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) {
      return "the name must use lowercase letters, digits and hyphens";
    }
  }
  return "";
}

struct Loaded {
  Skill skill;
  std::string problem;
};

// The order of checks decides the single reason a broken file gets: unreadable, no front matter,
// file or folder unresolvable, name, description, then invocation.
Loaded loadSkill(const std::string& path) {
  Loaded out;
  std::optional<std::string> text = readHead(path);
  if (!text) return {{}, "the file cannot be read"};
  std::optional<std::map<std::string, std::string>> fm = parseFrontMatter(*text);
  if (!fm) return {{}, "the file has no frontmatter block"};
  std::optional<std::string> entry = realPath(path);
  if (!entry) return {{}, "the file cannot be resolved"};
  std::optional<std::string> root = realPath(dirName(path));
  if (!root) return {{}, "the directory cannot be resolved"};
  auto value = [&](const char* key) -> std::string {
    auto it = fm->find(key);
    return it == fm->end() ? "" : std::string(TrimSpace(it->second));
  };
  std::string name = value("name");
  // Without a name the skill's folder name is used, "noname" for skills/noname/SKILL.md, and it
  // must pass the same rule.
  if (name.empty()) name = baseName(dirName(path));
  if (std::string p = nameProblem(name); !p.empty()) return {{}, p};
  std::string description = value("description");
  if (description.empty()) return {{}, "the description is missing"};
  // Counted in code points, so 1024 non-ASCII characters pass though they take more bytes.
  if (RuneCount(description) > maxDescriptionChars) {
    return {{}, Sprintf("the description is longer than %d characters", maxDescriptionChars)};
  }
  if (LowerASCII(value("disable-model-invocation")) == "true") {
    return {{}, "only explicit invocation is not supported"};
  }
  Skill& s = out.skill;
  s.Name = std::move(name);
  s.Description = std::move(description);
  s.Path = path;
  s.Root = std::move(*root);
  s.Entry = std::move(*entry);
  // The ID depends only on real paths, so the same SKILL.md reached through two links gets one ID,
  // which add uses to drop the repeat.
  s.ID = security::sha256Hex(s.Root + std::string(1, '\0') + s.Entry).substr(0, 16);
  return out;
}

class scanner {
 public:
  Discovery result;

  // `folder` is the path as reached and is used in every reported path; `real` is its resolved
  // form, used only to skip folders already walked.
  void walk(const std::string& folder, const std::string& real, int depth) {
    // Checked before the depth so a link back to a walked folder ends silently instead of being
    // reported.
    if (!visited_.insert(real).second) return;
    // The top folder is depth 0; a folder 13 levels down is reported and marks the scan
    // incomplete, which keeps stored switches from being pruned.
    if (depth > maxScanDepth) {
      diag(folder, "the tree is deeper than the scan allows", true);
      return;
    }
    std::optional<std::vector<std::string>> names = list(folder);
    if (!names) {
      diag(folder, "the directory cannot be read", true);
      return;
    }
    if (std::find(names->begin(), names->end(), "SKILL.md") != names->end()) {
      // A folder holding SKILL.md is a skill and its subfolders are not walked; the top folder's
      // own SKILL.md is only reported, and its subfolders are still walked.
      if (depth > 0) {
        add(join(folder, "SKILL.md"));
        return;
      }
      diag(join(folder, "SKILL.md"), "a SKILL.md in the shared directory itself is not a skill",
           false);
    }
    for (const std::string& name : *names) {
      if (name.front() == '.' || name == "node_modules") continue;
      const std::string path = join(folder, name);
      struct stat st {};
      // stat follows links; when it fails, lstat tells a dangling link, which leaves the scan
      // complete, from an entry that cannot be examined, which does not.
      if (::stat(path.c_str(), &st) != 0) {
        struct stat lst {};
        if (::lstat(path.c_str(), &lst) != 0) {
          diag(path, "the entry cannot be read", true);
        } else {
          diag(path, "a link points at nothing", false);
        }
        continue;
      }
      if (!S_ISDIR(st.st_mode)) continue;
      std::optional<std::string> sub = realPath(path);
      if (!sub) {
        diag(path, "the directory cannot be resolved", true);
        continue;
      }
      walk(path, *sub, depth + 1);
    }
  }

  void diag(const std::string& path, const std::string& reason, bool incomplete) {
    result.diags.push_back({path, reason});
    if (incomplete) result.complete = false;
  }

 private:
  // The folder's entry names in byte order, "." and ".." left out.
  static std::optional<std::vector<std::string>> list(const std::string& folder) {
    DIR* d = ::opendir(folder.c_str());
    if (d == nullptr) return std::nullopt;
    std::vector<std::string> names;
    for (;;) {
      // errno is cleared before each readdir because a null result means both end and failure, and
      // only errno tells them apart.
      errno = 0;
      dirent* e = ::readdir(d);
      if (e == nullptr) break;
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(std::move(n));
    }
    int err = errno;
    ::closedir(d);
    if (err != 0) return std::nullopt;
    // Sorting gives byte order, so discovery order does not depend on the file system's listing
    // order.
    std::sort(names.begin(), names.end());
    return names;
  }

  void add(const std::string& path) {
    // Past 500 skills, later SKILL.md files are neither loaded nor reported.
    if (result.skills.size() >= maxSkills) return;
    Loaded l = loadSkill(path);
    if (!l.problem.empty()) {
      diag(path, l.problem, false);
      return;
    }
    // A skill whose ID was already added, the same file reached another way, is dropped without a
    // diagnostic.
    if (!ids_.insert(l.skill.ID).second) return;
    result.skills.push_back(std::move(l.skill));
  }

  std::set<std::string> visited_;  // real paths of the folders walked
  std::set<std::string> ids_;
};

}  // namespace

Discovery Discover(const std::string& dir) {
  scanner s;
  struct stat st {};
  // stat follows a link to the folder; failing with ENOENT or ENOTDIR counts as absent and leaves
  // the result complete.
  if (::stat(dir.c_str(), &st) != 0) {
    // Only a folder that is really absent means "no skills"; one that cannot be examined
    // keeps every switch until it can.
    if (errno != ENOENT && errno != ENOTDIR) s.diag(dir, "the directory cannot be read", true);
    return std::move(s.result);
  }
  // A path that exists but is not a folder gives an empty, complete result.
  if (!S_ISDIR(st.st_mode)) return std::move(s.result);
  std::optional<std::string> real = realPath(dir);
  if (!real) {
    s.diag(dir, "the directory cannot be resolved", true);
    return std::move(s.result);
  }
  s.walk(dir, *real, 0);
  return std::move(s.result);
}

}  // namespace qv::skills
