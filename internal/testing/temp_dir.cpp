/*
 * Gives each test a private temporary folder and removes folders without ever following symbolic
 * links. TempDir picks its base from TMPDIR, or /tmp when that is unset or empty, and mkdtemp
 * creates a uniquely named folder under it. The destructor hands the path to RemoveAll. RemoveAll
 * opens the top folder with O_NOFOLLOW, and removeContents then walks the tree through descriptors
 * with unlinkat and openat, so each step names an entry of a folder that is already open. ListDir
 * only reads: it returns the sorted names in a folder.
 */
#include "internal/testing/temp_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace qv::testing {
namespace {

// Empties the folder open as `fd` (which this call closes), never leaving it through a link.
bool removeContents(int fd) {
  // fdopendir takes over fd on success, and closedir below then closes it; on failure fd is still
  // ours and is closed here.
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return false;
  }
  bool ok = true;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    // With flags 0, unlinkat removes files and symbolic links themselves, so a link to a folder is
    // removed as a link and never entered.
    if (::unlinkat(fd, name.c_str(), 0) == 0) continue;
    // Linux reports EISDIR for a folder and other systems report EPERM; any other failure is
    // recorded and the walk goes on.
    if (errno != EISDIR && errno != EPERM) {
      ok = false;
      continue;
    }
    // A folder (unlinkat said so, so not a link) the test made unreadable still has to go.
    ::fchmodat(fd, name.c_str(), 0700, 0);
    int sub = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) {
      ok = false;
      continue;
    }
    // The recursion comes first, so an earlier failure never skips emptying this subfolder.
    ok = removeContents(sub) && ok;
    if (::unlinkat(fd, name.c_str(), AT_REMOVEDIR) != 0) ok = false;
  }
  ::closedir(d);
  return ok;
}

}  // namespace

bool RemoveAll(const std::string& path) {
  struct stat st;
  // A missing path counts as removed. lstat looks at a link itself, so a link to a folder is
  // unlinked, not emptied.
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT;
  if (!S_ISDIR(st.st_mode)) return ::unlink(path.c_str()) == 0;
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  ::fchmod(fd, 0700);
  bool ok = removeContents(fd);
  // rmdir is tried even after a partial failure; true only when both steps worked.
  return ::rmdir(path.c_str()) == 0 && ok;
}

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string templ =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/qv-test-XXXXXX";
  if (::mkdtemp(templ.data()) == nullptr) {
    std::perror(("mkdtemp " + templ).c_str());
    std::abort();
  }
  path_ = templ;
}

TempDir::~TempDir() { RemoveAll(path_); }

std::string TempDir::Join(std::string_view rel) const {
  std::string out = path_;
  out += '/';
  out += rel;
  return out;
}

std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  ::closedir(d);
  // readdir gives no particular order, so the names are sorted to make results comparable.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace qv::testing
