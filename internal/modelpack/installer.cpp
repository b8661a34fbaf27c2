/*
 * Implements the installer. `New` loads the source manifest, prepares the root and its
 * `.downloads` folder, builds a client that follows up to ten redirects, applies the options and,
 * without `CheckLater`, runs `Check`. `Check` computes pack states without holding `mu_`, then
 * publishes them and wakes `awaitCheck`, which `Reports` and `Download` call first. `Download`
 * serializes installs on `downloadMu_`: `install` fetches, extracts into a temporary folder,
 * verifies, renames each file into place and prunes leftovers. Fetch progress goes into
 * `progress_` and to the caller's callback.
 */
#include "internal/modelpack/installer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <limits>

#include "internal/base/atomic_file.h"
#include "internal/download/fetch.h"
#include "internal/download/space.h"
#include "internal/fspath/root.h"
#include "internal/modelpack/errors.h"
#include "internal/modelpack/extract.h"
#include "internal/base/gofmt.h"

namespace qv::modelpack {
namespace {

// Relative to the model root; holds each pack's .part archive and .tmp unpacking folder.
constexpr std::string_view downloadsDir = ".downloads";
// Seeding reads each packaged file whole; the voice-activity model is a few megabytes.
constexpr size_t seedLimit = 256 << 20;

// Returns everything before the last slash, or empty for a bare name: "tts/rules/date.fst" gives
// "tts/rules".
std::string dirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// "<sentinel text>: <cause text>", matching the sentinel only.
Error withSentinel(const Sentinel& s, const Error& cause) {
  return WrapText(std::string(s.text()) + ": " + cause.Text(), Error(s));
}

}  // namespace

// The ids are copied into a captured vector because an initializer_list's elements live only until
// the caller's full expression ends.
Option StatOnly(std::initializer_list<std::string> ids) {
  std::vector<std::string> list(ids);
  return [list](Installer& in) { in.statOnly_.insert(list.begin(), list.end()); };
}

Option WithClient(std::shared_ptr<net::Client> client) {
  return [client](Installer& in) { in.client_ = client; };
}

Option CheckLater() {
  return [](Installer& in) { in.checkPending_ = true; };
}

Result<std::unique_ptr<Installer>> New(const std::string& sourceDir, const std::string& root,
                                       std::initializer_list<Option> options) {
  Result<Manifest> m = LoadSourceManifest(sourceDir + "/manifest.json");
  if (!m) return m.error();
  if (Error err = EnsureDir(root, 0700)) return err;
  Result<std::unique_ptr<fspath::Root>> r = fspath::Root::Open(root);
  if (!r) return r.error();
  if (Error err = (*r)->MkdirAll(downloadsDir, 0700)) return err;

  std::unique_ptr<Installer> in(new Installer());
  in->sourceDir_ = sourceDir;
  in->root_ = root;
  in->manifest_ = std::move(*m);
  // Model archives live behind release redirects; follow them the way a default client does.
  // There is no overall time limit: a large pack may take as long as the network needs.
  net::ClientOptions clientOpts;
  clientOpts.CheckRedirect = net::FollowRedirects(10);
  in->client_ = net::NewClient(std::move(clientOpts));
  // Options run after the default client is set, so `WithClient` replaces it.
  for (const Option& opt : options) opt(*in);
  // With `CheckLater` the installer is returned unchecked; `checkPending_` stays true until
  // `Check` ends, so `Reports` and `Download` block until then.
  if (in->checkPending_) return in;
  if (Error err = in->Check()) return err;
  return in;
}

Error Installer::Check() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A finished check, failed or not, answers its stored error without hashing again.
    if (checked_) return checkErr_;
  }
  // The hashing runs without the lock; only this call writes the states before `checked_`.
  std::map<std::string, State> states;
  Error err;
  for (const Package& pkg : manifest_.Models) {
    // `StatOnly` packs are judged by size through `stateBySize`, the others by `StateOf`; the
    // first error stops the loop and leaves `states_` untouched.
    Result<State> st = statOnly_.count(pkg.ID) != 0 ? stateBySize(root_, pkg) : StateOf(root_, pkg);
    if (!st) {
      err = st.error();
      break;
    }
    states[pkg.ID] = *st;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!err) states_ = std::move(states);
    checkErr_ = err;
    checked_ = true;
    // Clearing `checkPending_` under the lock and then notifying wakes every `awaitCheck` waiter;
    // without this, a `CheckLater` installer would block them forever.
    checkPending_ = false;
  }
  checkDone_.notify_all();
  return err;
}

Error Installer::awaitCheck() const {
  std::unique_lock<std::mutex> lock(mu_);
  // For an installer checked in `New`, the predicate is already true, so this returns at once.
  checkDone_.wait(lock, [this] { return !checkPending_; });
  return checkErr_;
}

std::vector<Report> Installer::Reports() const {
  // A failed check yields no reports at all rather than partial states.
  if (awaitCheck()) return {};
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<Report> out;
  out.reserve(manifest_.Models.size());
  for (const Package& pkg : manifest_.Models) {
    Report r;
    r.ID = pkg.ID;
    auto st = states_.find(pkg.ID);
    // A pack missing from `states_` keeps the default `StateMissing`.
    if (st != states_.end()) r.State = st->second;
    r.Bytes = pkg.Bytes;
    // Progress stays after a successful download; `Download` clears it only on failure.
    auto p = progress_.find(pkg.ID);
    if (p != progress_.end()) {
      r.Done = p->second.Done;
      r.Total = p->second.Total;
    }
    out.push_back(std::move(r));
  }
  return out;
}

Error Installer::Seed() {
  std::optional<Package> pkg = manifest_.Get("vad");
  if (!pkg) return qv::New("manifest has no vad package");
  Result<State> st = StateOf(root_, *pkg);
  // A failed state lookup is treated like a missing pack, and the copy goes ahead.
  if (st && *st == StateInstalled) return nullptr;

  Result<std::unique_ptr<fspath::Root>> root = fspath::Root::Open(root_);
  if (!root) return root.error();
  for (const File& f : pkg->Files) {
    // Each packaged file is read whole, capped at `seedLimit` = 256 << 20 = 268435456 bytes.
    Result<std::string> data = ReadFile(sourceDir_ + "/" + f.Path, seedLimit);
    if (!data) return WrapText("seed " + f.Path + ": " + data.error().Text(), data.error());
    Result<fspath::File> out = (*root)->Create(f.Path, 0600);
    if (!out) return out.error();
    if (Error err = WriteAll(out->fd(), *data, root_ + "/" + f.Path)) return err;
    if (Error err = out->Close()) return err;
  }
  // The answer is the verification of the copied files, so a bad packaged file fails the seed.
  return VerifyPackage(root_, *pkg);
}

void Installer::setProgress(const std::string& id, Progress p) {
  std::lock_guard<std::mutex> lock(mu_);
  progress_[id] = p;
}

void Installer::clearProgress(const std::string& id) {
  std::lock_guard<std::mutex> lock(mu_);
  progress_.erase(id);
}

Error Installer::Download(const Context& ctx, const std::string& id,
                          const std::function<void(Progress)>& report) {
  std::optional<Package> pkg = manifest_.Get(id);
  // An unknown id is refused before waiting for the check.
  if (!pkg) return qv::New("unknown model package " + Quote(id));
  if (Error err = awaitCheck()) return err;
  // Held through `install`, whose progress updates take `mu_` inside it, which keeps the order
  // downloadMu, then mu.
  std::lock_guard<std::mutex> hold(downloadMu_);
  Error err = install(ctx, *pkg, report);
  if (err) clearProgress(id);
  return err;
}

Error Installer::install(const Context& ctx, const Package& pkg,
                         const std::function<void(Progress)>& report) {
  // Progress left from an earlier attempt is dropped before the new attempt reports.
  clearProgress(pkg.ID);
  // Space is checked against the manifest size before any network work.
  if (Error err = download::EnsureSpace(root_, pkg.Bytes)) return err;

  Result<std::unique_ptr<fspath::Root>> opened = fspath::Root::Open(root_);
  if (!opened) return opened.error();
  const fspath::Root& root = **opened;
  const std::string tmpRel = std::string(downloadsDir) + "/" + pkg.ID + ".tmp";
  const std::string archiveRel = std::string(downloadsDir) + "/" + pkg.ID + ".tar.bz2.part";
  const std::string tmpDir = root_ + "/" + tmpRel;
  const std::string archive = root_ + "/" + archiveRel;

  // An unpacking folder left by an earlier attempt is removed so `Extract` starts empty; the .part
  // archive is kept.
  root.RemoveAll(tmpRel);
  if (report) report(Progress{});
  if (Error err = root.MkdirAll(downloadsDir, 0700)) return err;

  Error fetched =
      download::Fetch(ctx, *client_, pkg.Source, archive, [&](int64_t done, int64_t total) {
        Progress p{done, total};
        setProgress(pkg.ID, p);
        if (report) report(p);
      });
  if (fetched) return fetched;

  // On an unpacking or checksum failure, the temporary folder is removed but the downloaded
  // archive stays.
  if (Error err = Extract(tmpDir, pkg, archive)) {
    root.RemoveAll(tmpRel);
    return withSentinel(ErrArchive, err);
  }
  if (Error err = VerifyPackage(tmpDir, pkg)) {
    root.RemoveAll(tmpRel);
    return withSentinel(ErrChecksum, err);
  }

  // Everything is verified; move it into place, taking back what was moved if a move fails.
  std::vector<std::string> moved;
  for (const File& f : pkg.Files) {
    Error err;
    std::string parent = dirOf(f.Path);
    if (!parent.empty()) err = root.MkdirAll(parent, 0700);
    // Renames each verified file from .downloads/<id>.tmp/<path> to <path> under the root, after
    // making its parent folders.
    if (!err) err = root.Rename(tmpRel + "/" + f.Path, f.Path);
    if (err) {
      // On a failure, the files already moved are removed and the rest of the unpacking folder is
      // deleted.
      for (const std::string& path : moved) root.Remove(path);
      root.RemoveAll(tmpRel);
      return err;
    }
    moved.push_back(f.Path);
  }

  // The archive is removed only once every file is in place; stale files in the pack's folder go
  // next.
  root.RemoveAll(tmpRel);
  root.Remove(archiveRel);
  pruneStale(pkg);
  std::lock_guard<std::mutex> lock(mu_);
  // The state is set to installed without hashing again.
  states_[pkg.ID] = StateInstalled;
  return nullptr;
}

void Installer::pruneStale(const Package& pkg) const {
  Result<std::unique_ptr<fspath::Root>> root = fspath::Root::Open(root_);
  if (!root) return;
  std::set<std::string> keep;
  for (const File& f : pkg.Files) keep.insert(f.Path);
  std::vector<std::string> stale;
  // The walk reports links as entries and never enters them, so nothing outside the pack's
  // folder is ever looked at, let alone removed.
  (*root)->Walk(pkg.ID, [&](const std::string& path, const struct stat& st) -> Error {
    // Folders are kept; any other entry whose path is not a manifest path is collected here and
    // removed after the walk ends.
    if (!S_ISDIR(st.st_mode) && keep.count(path) == 0) stale.push_back(path);
    return nullptr;
  });
  for (const std::string& path : stale) (*root)->Remove(path);
}

}  // namespace qv::modelpack
