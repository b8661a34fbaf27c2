/*
 * Decides whether a pack's files are installed under a folder. `StateOf` reads and hashes each
 * file through `hashFile`, and `stateBySize` only adds up sizes; both open the folder with
 * `openRoot` and classify each path with `look` before using it. A missing file outranks a
 * mismatch: every file is still checked, and any absence makes the result StateMissing.
 * `VerifyPackage` turns the hashing result into an error message.
 */
#include "internal/modelpack/state.h"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "internal/base/atomic_file.h"
#include "internal/fspath/root.h"

namespace qv::modelpack {
namespace {

// Each read takes at most this many bytes, so memory stays fixed: a 25,000,000-byte file takes 96
// reads plus a final empty one.
constexpr size_t hashBufferSize = 256 * 1024;

// Lets the unique_ptr free the digest context on every return path, including the read-error
// return.
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// The per-file result of a look: absent, present but not a match candidate, or a regular file.
enum class Look { Absent, NotRegular, Regular };

// A failed look with a payload: the stat of a regular file.
Result<Look> look(const fspath::Root& root, const std::string& path, struct stat* st) {
  // Lstat reports a link itself rather than its target, so a planted link is seen as NotRegular
  // and never hashed.
  Result<struct stat> got = root.Lstat(path);
  if (!got) {
    if (Is(got.error(), ErrNotExist)) return Look::Absent;
    return got.error();
  }
  *st = *got;
  return S_ISREG(got->st_mode) ? Look::Regular : Look::NotRegular;
}

// Opens the root; a missing one is (nullptr, no error).
Result<std::unique_ptr<fspath::Root>> openRoot(const std::string& root) {
  Result<std::unique_ptr<fspath::Root>> r = fspath::Root::Open(root);
  // A missing root becomes an empty pointer with no error, which both callers turn into
  // StateMissing; other open failures pass through.
  if (!r && Is(r.error(), ErrNotExist)) return std::unique_ptr<fspath::Root>();
  return r;
}

}  // namespace

Result<std::string> hashFile(int fd, const std::string& shown) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return qv::New("modelpack: sha-256 is unavailable");
  }
  std::vector<unsigned char> buf(hashBufferSize);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      // A read interrupted by a signal is retried, not reported as a failure.
      if (errno == EINTR) continue;
      return PathErr("read", shown, errno);
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n));
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // For SHA-256, `len` comes back as 32, giving 64 hex characters.
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(len * 2);
  // High nibble first: byte 0xa7 becomes "a7".
  for (unsigned int i = 0; i < len; ++i) {
    hex.push_back(digits[md[i] >> 4]);
    hex.push_back(digits[md[i] & 15]);
  }
  return hex;
}

Result<State> StateOf(const std::string& rootDir, const Package& pkg) {
  Result<std::unique_ptr<fspath::Root>> root = openRoot(rootDir);
  if (!root) return root.error();
  if (!*root) return StateMissing;
  // Both flags are only set, never cleared, so one absent file makes the pack missing even if an
  // earlier file already mismatched.
  bool missing = false;
  bool mismatch = false;
  for (const File& f : pkg.Files) {
    struct stat st {};
    Result<Look> l = look(**root, f.Path, &st);
    if (!l) return l.error();
    if (*l == Look::Absent) {
      missing = true;
      continue;
    }
    if (*l == Look::NotRegular) {
      mismatch = true;
      continue;
    }
    // The file is opened through the root only after `look` found it regular.
    Result<fspath::File> file = (*root)->OpenRead(f.Path);
    if (!file) return file.error();
    Result<std::string> sum = hashFile(file->fd(), rootDir + "/" + f.Path);
    if (!sum) return sum.error();
    // A failed close also stops the check, even when the digest was already computed.
    if (Error err = file->Close()) return err;
    if (*sum != f.SHA256) mismatch = true;
  }
  if (missing) return StateMissing;
  return mismatch ? StateOutdated : StateInstalled;
}

Error VerifyPackage(const std::string& root, const Package& pkg) {
  Result<State> st = StateOf(root, pkg);
  if (!st) return st.error();
  switch (*st) {
    case StateInstalled:
      return nullptr;
    case StateMissing:
      return qv::New("model package " + pkg.ID + " is not installed");
    // Only StateOutdated reaches here.
    default:
      return qv::New("model package " + pkg.ID + " failed verification");
  }
}

Result<State> stateBySize(const std::string& rootDir, const Package& pkg) {
  Result<std::unique_ptr<fspath::Root>> root = openRoot(rootDir);
  if (!root) return root.error();
  if (!*root) return StateMissing;
  bool missing = false;
  bool mismatch = false;
  int64_t sum = 0;
  for (const File& f : pkg.Files) {
    struct stat st {};
    Result<Look> l = look(**root, f.Path, &st);
    if (!l) return l.error();
    if (*l == Look::Absent) {
      missing = true;
    } else if (*l == Look::NotRegular) {
      mismatch = true;
    } else {
      // Only regular files add to the sum; with Bytes 11, files of 7 and 4 bytes match even if
      // their contents differ.
      sum += static_cast<int64_t>(st.st_size);
    }
  }
  if (missing) return StateMissing;
  // A mismatch in kind and a wrong total both make the pack outdated.
  if (mismatch || sum != pkg.Bytes) return StateOutdated;
  return StateInstalled;
}

}  // namespace qv::modelpack
