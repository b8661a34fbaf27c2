/*
 * Turns a downloaded update archive into a staged install folder, and starts the install script
 * that swaps it in. stageWith makes a fresh staged-XXXXXX folder under the work folder and runs
 * the injected unpacker into it. It then requires the bundle folder at the top level and compares
 * the version read from it with the wanted one; on any failure it deletes the whole staged folder
 * through removeTree. BundleVersion reads the size-capped version file through an opened root, and
 * spawnInstall runs the script under /bin/sh, cut off from this process's session, signals and
 * descriptors.
 */
#include "internal/release/stage.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "internal/base/atomic_file.h"
#include "internal/base/gofmt.h"
#include "internal/base/strings.h"
#include "internal/fspath/root.h"
#include "internal/fspath/within.h"
#include "internal/modelpack/extract.h"
#include "internal/release/errors.h"
#include "internal/release/feed.h"

// The process environment, handed unchanged to the spawned shell.
extern char** environ;

namespace qv::release {
namespace {

// Largest version file accepted; BundleVersion reads one byte more so that a longer file can be
// told apart.
constexpr size_t maxVersionFileBytes = 256;

// Removes `dir` and everything in it without following links.
Error removeTree(const std::string& dir) {
  // The parent folder is opened and the last path component is removed inside it, so the deletion
  // is made by name relative to that opened folder.
  Result<std::unique_ptr<fspath::Root>> parent = fspath::Root::Open(fspath::Dir(dir));
  if (!parent) return parent.error();
  return (*parent)->RemoveAll(fspath::Base(dir));
}

}  // namespace

Result<std::string> Stage(const Context& ctx, const std::string& archive, const std::string& work,
                          const std::string& want) {
  return stageWith(ctx, archive, work, want, modelpack::ExtractTree, BundleVersion);
}

Result<std::string> stageWith(const Context& ctx, const std::string& archive,
                              const std::string& work, const std::string& want,
                              const UnpackFunc& unpack, const VersionFunc& version) {
  // An already ended context returns its own error, unwrapped, before any folder exists.
  if (Error err = ctx.Err()) return err;
  std::string pattern = work + "/staged-XXXXXX";
  // mkdtemp replaces the six X's in place inside pattern's buffer and creates the folder with mode
  // 0700, so each attempt gets a folder of its own.
  if (::mkdtemp(pattern.data()) == nullptr) {
    return Errorf("%w: %w", Error(ErrStage), PathErr("mkdtemp", work + "/staged-*", errno));
  }
  const std::string staged = pattern;
  const std::string app = staged + "/" + std::string(bundleName);

  // Every step after the folder exists runs in this lambda, so each failing return reaches the
  // single cleanup below.
  Error err = [&]() -> Error {
    if (Error e = unpack(ctx, staged, archive)) return Errorf("%w: unpack: %w", Error(ErrStage), e);
    struct stat st {};
    // lstat rather than stat: a link carrying the bundle's name fails this check instead of being
    // followed.
    if (::lstat(app.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return Errorf("%w: unpack: the archive holds no folder %q at its top level", Error(ErrStage),
                    std::string(bundleName));
    }
    Result<std::string> got = version(ctx, app);
    if (!got) return Errorf("%w: %w", Error(ErrStage), got.error());
    if (*got != want) return Errorf("%w: staged %s, manifest %s", Error(ErrStage), *got, want);
    // A cancel that lands after the version matched comes back as the bare context error, not as
    // ErrStage, yet still triggers the cleanup.
    return ctx.Err();
  }();
  // The path returned is the bundle inside the staged folder; the staged folder is its parent.
  if (!err) return app;
  // Nothing half-unpacked stays behind: the next attempt starts from a fresh folder.
  if (Error rm = removeTree(staged)) err = Join({err, rm});
  return err;
}

Result<std::string> BundleVersion(const Context& ctx, const std::string& app) {
  if (Error err = ctx.Err()) return err;
  Result<std::unique_ptr<fspath::Root>> root = fspath::Root::Open(app);
  if (!root) return root.error();
  Result<fspath::File> f = (*root)->OpenRead(bundleVersionFile);
  if (!f) return f.error();
  // Example: a 300-byte file fills all 257 bytes, so got ends at 257; that exceeds 256 and is
  // rejected whatever the text holds.
  std::string text(maxVersionFileBytes + 1, '\0');
  size_t got = 0;
  while (got < text.size()) {
    ssize_t n = ::read(f->fd(), text.data() + got, text.size() - got);
    if (n < 0) {
      // A read interrupted by a signal is retried rather than failing the check.
      if (errno == EINTR) continue;
      return PathErr("read", app + "/" + std::string(bundleVersionFile), errno);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  text.resize(got);
  std::string v(TrimSpace(text));
  if (got > maxVersionFileBytes || !dotted(v)) {
    return Errorf("bundle version %q is not dotted", v);
  }
  return v;
}

Error spawnInstall(const std::string& script, const std::string& staged, const std::string& target,
                   const std::string& work) {
  // This process's id goes to the script as its first argument, so the script can wait for the
  // program to end.
  const std::string pid = std::to_string(::getpid());
  std::vector<std::string> args = {"/bin/sh", script, pid, staged, target, work};
  std::vector<char*> argv;
  // argv points into the strings held by args, which must stay alive until posix_spawn returns.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (int rc = posix_spawn_file_actions_init(&actions); rc != 0) {
    return Wrap(PathErr("spawn", script, rc), "release: start the install script");
  }
  posix_spawnattr_init(&attr);
  // A session of its own: no controlling terminal, and the end of the program's process group
  // or terminal does not end the script.
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // The child starts with no blocked signals and every signal at its default action, whatever this
  // process blocks or ignores.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attr, &all);
  // Descriptors 0, 1 and 2 open on /dev/null: read-only for input, write-only for output and
  // error.
  for (int fd = 0; fd < 3; ++fd) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  // Nothing of the program's stays open in the script: not the ledger's lock, not a socket.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  pid_t child = 0;
  int rc = posix_spawn(&child, "/bin/sh", &actions, &attr, argv.data(), environ);
  // Both attribute objects are destroyed whether or not the spawn succeeded.
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Wrap(PathErr("spawn", "/bin/sh", rc), "release: start the install script");
  // A null Error only means the shell started; its exit status is never collected.
  return nullptr;
}

}  // namespace qv::release
