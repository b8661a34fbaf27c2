/*
 * Low-level steps of the workspace's walks on directory descriptors. Relative paths are cleaned
 * into components, single names are tested for key-like patterns, folders and files are opened
 * without following links, and errno-based failures become the "files:" texts the agent sees. A
 * file read goes through openFileAt, which looks at the entry before and after opening it, then
 * readPiece, then stillTheFileAt. New files are written under a random temporary name by
 * createTempAt and given their final name with commitNewAt.
 */
#include "internal/tools/workspace_walk.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/gofmt.h"
#include "internal/base/strings.h"
#include "internal/base/utf8.h"
#include "internal/tools/errors.h"
#include "internal/tools/sys_error.h"

namespace qv::tools {
namespace {

// O_NOFOLLOW makes a link in the last component fail instead of being followed. O_CLOEXEC keeps
// descriptors from passing into exec'd programs.
constexpr int dirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// Non-blocking, so that a FIFO swapped in after the look cannot hold the open; no controlling
// terminal from a terminal device.
constexpr int fileFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;

// Refuses what the workspace never reads: links, special files, second hard links.
Error checkReadable(const struct stat& st) {
  // A link is reported as ELOOP so that it goes through linkError like a failed no-follow open and
  // reads as errLink.
  if (S_ISLNK(st.st_mode)) return linkError(sysErr(ELOOP));
  if (!S_ISREG(st.st_mode)) return errNotRegular;
  // A second hard link could make a file outside the workspace readable under a name inside it.
  if (st.st_nlink > 1) return errMultipleLinks;
  return nullptr;
}

}  // namespace

core::ToolResult filesFailure(const std::string& name, Error err) {
  return {"", name, core::TaskStatus::Failed, std::move(err)};
}

Result<std::vector<std::string>> filesCleanRelative(std::string_view path) {
  // A blank path counts as missing, but other paths are not trimmed: " a" keeps its leading space.
  if (TrimSpace(path).empty()) return New("path is required");
  if (path.find('\0') != std::string_view::npos) {
    return Errorf("path %q contains a NUL byte", path);
  }
  // The path is not empty here, so front() has a byte to read.
  if (path.front() == '/') return Errorf("path %q must be relative to the workspace", path);
  std::vector<std::string> out;
  for (std::string_view c : Split(path, "/")) {
    // "./a//b/" gives {"a","b"}, and "." gives no components at all. A ".." is refused at any
    // position, even in "a/../plain", which would stay inside the workspace.
    if (c.empty() || c == ".") continue;
    if (c == "..") return Errorf("path %q escapes the workspace", path);
    out.emplace_back(c);
  }
  return out;
}

bool filesSensitiveName(std::string_view name) {
  const std::string lower = LowerASCII(name);
  for (std::string_view exact : {".env", "id_rsa", "id_dsa", "id_ecdsa", "id_ed25519"}) {
    if (lower == exact) return true;
  }
  // Catches names such as ".env.local". A bare ".env" matched exactly above.
  if (lower.rfind(".env.", 0) == 0) return true;
  // The extension runs from the last dot: "certs.P12" gives ".p12" and matches, "id_rsa.pub" gives
  // ".pub" and does not, and a name with no dot is never sensitive by extension.
  size_t dot = lower.rfind('.');
  if (dot == std::string::npos) return false;
  std::string_view ext = std::string_view(lower).substr(dot);
  for (std::string_view e : {".pem", ".key", ".p12", ".pfx", ".jks", ".keystore"}) {
    if (ext == e) return true;
  }
  return false;
}

Result<fspath::File> openDirAt(int dir, const std::string& name) {
  int fd = ::openat(dir, name.c_str(), dirFlags);
  if (fd >= 0) return fspath::File(fd);
  int err = errno;
  // Linux answers a no-follow folder open of a link with ENOTDIR; a link is a link.
  struct stat st {};
  if (err == ENOTDIR && ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(st.st_mode)) {
    // ELOOP then becomes errLink through linkError, giving "refusing to follow a symlink". If
    // fstatat fails, ENOTDIR stays and reads as "a path component is not a directory".
    err = ELOOP;
  }
  return linkError(sysErr(err));
}

Result<fspath::File> openFileAt(int dir, const std::string& name) {
  struct stat before {};
  // Looking first, without following, lets links, special files and extra hard links be refused
  // before any open touches them.
  if (::fstatat(dir, name.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0) {
    return linkError(sysErr(errno));
  }
  if (Error err = checkReadable(before)) return err;
  int fd = ::openat(dir, name.c_str(), fileFlags);
  if (fd < 0) return linkError(sysErr(errno));
  fspath::File f(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return sysErr(errno);
  // The name can be replaced between fstatat and openat, so the opened file is checked again.
  if (Error err = checkReadable(st)) return err;
  // The file opened must be the one looked at: otherwise a second hard link to a file
  // elsewhere, swapped in after the look and removed again before this check, would pass.
  if (st.st_dev != before.st_dev || st.st_ino != before.st_ino) return errChanged;
  return f;
}

Error stillTheFileAt(int dir, const std::string& name, int fd) {
  struct stat opened {
  }, named{};
  if (::fstat(fd, &opened) != 0) return sysErr(errno);
  if (::fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      named.st_dev != opened.st_dev || named.st_ino != opened.st_ino) {
    return errChanged;
  }
  if (Error err = checkReadable(named)) return err;
  return checkReadable(opened);
}

Error linkError(const Error& err) {
  // The joined error reads "<errLink text>: <system text>", and Is matches both errLink and the
  // system error.
  if (errnoOf(err) != ELOOP) return err;
  return WrapText(std::string(errLink.text()) + ": " + err.Text(), {Error(errLink), err});
}

Error filesPathError(std::string_view action, std::string_view path, const Error& err) {
  if (Is(err, errLink)) {
    // E.g. "files: open directory /ws/sublink: refusing to follow a symlink".
    return WrapText(Sprintf("files: %s %s: refusing to follow a symlink", action, path), err);
  }
  if (errnoOf(err) == ENOTDIR) {
    return WrapText(Sprintf("files: %s %s: a path component is not a directory", action, path),
                    err);
  }
  // %w keeps err matchable, e.g. ENOENT gives "files: open /ws/nothing: no such file or
  // directory".
  return Errorf("files: %s %s: %w", action, path, err);
}

Error filesOpenFileError(std::string_view path, const Error& err) {
  if (Is(err, errNotRegular)) {
    return WrapText(Sprintf("files: %s is not a regular file", path), err);
  }
  if (Is(err, errChanged)) {
    return WrapText(Sprintf("files: %s changed while it was being opened", path), err);
  }
  if (Is(err, errMultipleLinks)) {
    return WrapText(Sprintf("files: %s has multiple hard links and cannot be read safely", path),
                    err);
  }
  // Anything that is not one of the three sentinels is reported as a failed "open" step of the
  // walk.
  return filesPathError("open", path, err);
}

std::string_view filesTrimRuneBoundary(std::string_view s) {
  // At most the three bytes of an incomplete character: a binary file must still give a piece
  // that moves the offset on.
  for (int dropped = 0; dropped < 3 && !s.empty(); ++dropped) {
    DecodedRune r = DecodeLastRune(s);
    // A RuneError of size 1 marks an invalid or cut-off last byte. For example, a two-byte "é" cut
    // after its first byte loses that byte, while a valid last character stops the loop at once.
    if (!(r.rune == RuneError && r.size == 1)) break;
    s.remove_suffix(1);
  }
  return s;
}

Result<Piece> readPiece(int fd, int64_t limit) {
  Piece p;
  // Asking for one byte past the limit tells a file of exactly `limit` bytes from a longer one.
  // With limit 4 on "plain", five bytes are read, more is set, and the data is "plai". The limit
  // must not be negative, because the conversion to size_t is unchecked.
  const size_t want = static_cast<size_t>(limit) + 1;
  p.data.resize(want);
  size_t got = 0;
  while (got < want) {
    ssize_t n = ::read(fd, p.data.data() + got, want - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysErr(errno);
    }
    // Short reads repeat until `want` bytes arrive or a read of zero marks the end of the file.
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  p.more = got > static_cast<size_t>(limit);
  p.data.resize(p.more ? static_cast<size_t>(limit) : got);
  return p;
}

Result<TempFile> createTempAt(int dir) {
  // Only a name clash (EEXIST) leads to a new random name, up to 16 tries. Any other error returns
  // at once.
  for (int attempt = 0; attempt < 16; ++attempt) {
    unsigned char random[12];
    size_t got = 0;
    while (got < sizeof random) {
      // getrandom can return fewer bytes than asked for, so it is called until all 12 are filled.
      ssize_t n = ::getrandom(random + got, sizeof random - got, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Errorf("read random source: %w", sysErr(errno));
      }
      got += static_cast<size_t>(n);
    }
    static constexpr char hex[] = "0123456789abcdef";
    // The 12 random bytes become 24 lowercase hex digits between this prefix and ".tmp".
    std::string name = ".quenlith-voice-files-";
    for (unsigned char b : random) {
      name.push_back(hex[b >> 4]);
      name.push_back(hex[b & 15]);
    }
    name += ".tmp";
    // O_EXCL makes an existing name fail with EEXIST instead of being opened, and 0600 keeps the
    // file private.
    int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return TempFile{fspath::File(fd), std::move(name)};
    if (errno != EEXIST) return sysErr(errno);
  }
  return New("could not create a unique temporary file");
}

Error commitNewAt(int dir, const std::string& temporary, const std::string& target) {
  // linkat fails with EEXIST instead of replacing an existing target. From here until the unlink,
  // both names refer to the written file.
  if (::linkat(dir, temporary.c_str(), dir, target.c_str(), 0) != 0) return sysErr(errno);
  if (Error err = unlinkAt(dir, temporary, false)) {
    // The target already exists at this point, so the error is tagged ErrCommittedCleanup to set
    // it apart from a commit that did not happen.
    return Errorf("%w: %v", Error(ErrCommittedCleanup), err);
  }
  return nullptr;
}

Error unlinkAt(int dir, const std::string& name, bool folder) {
  if (::unlinkat(dir, name.c_str(), folder ? AT_REMOVEDIR : 0) != 0) return sysErr(errno);
  return nullptr;
}

}  // namespace qv::tools
