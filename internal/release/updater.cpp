#include "internal/release/updater.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/base/atomic_file.h"
#include "internal/base/gofmt.h"
#include "internal/base/strings.h"
#include "internal/core/platform.h"
#include "internal/download/errors.h"
#include "internal/download/fetch.h"
#include "internal/fspath/root.h"
#include "internal/modelpack/state.h"
#include "internal/net/http.h"
#include "internal/release/errors.h"

namespace qv::release {
namespace {

constexpr size_t maxScriptBytes = 1 << 20;
constexpr size_t maxRedirects = 10;

// The staged update.
struct prepared {
  std::string version;
  std::string app;      // the staged install folder
  std::string work;     // that version's work folder
  std::string archive;  // the downloaded archive
};

// The proxy the environment names for requests to the feed's host, the way command-line tools
// read it: HTTPS_PROXY or HTTP_PROXY by scheme (either case), NO_PROXY's names and "*"
// excluded, and never for this machine.
std::string proxyFromEnvironment(const std::string& feed) {
  Result<net::URL> u = feedOrigin(feed);
  if (!u || loopback(*u)) return "";
  auto env = [](const char* upper, const char* lower) -> std::string {
    const char* v = std::getenv(upper);
    if (v == nullptr || *v == '\0') v = std::getenv(lower);
    return v != nullptr ? v : "";
  };
  const std::string host = LowerASCII(u->Hostname());
  for (std::string_view entry : Split(env("NO_PROXY", "no_proxy"), ",")) {
    std::string e = LowerASCII(TrimSpace(entry));
    if (e == "*") return "";
    if (!e.empty() && e.front() == '.') e.erase(0, 1);
    if (e.empty()) continue;
    if (host == e || (host.size() > e.size() && host.ends_with("." + e))) return "";
  }
  return u->Scheme == "https" ? env("HTTPS_PROXY", "https_proxy") : env("HTTP_PROXY", "http_proxy");
}

// A copy of `base` whose redirects stay on the feed's origin: followed only while the feed
// address is usable, fewer than 10 requests were made and the new address has the feed's scheme
// and host exactly and no user information; then the client's own rule decides, and a client
// without one follows. Anything else ends the request with ErrManifest.
std::shared_ptr<net::Client> sameOriginClient(net::ClientOptions base, const std::string& feed) {
  net::RedirectFunc previous = std::move(base.CheckRedirect);
  base.CheckRedirect = [feed, previous](const net::Request& next,
                                        const std::vector<net::Request>& via) -> Error {
    Result<net::URL> origin = feedOrigin(feed);
    if (!origin || via.size() >= maxRedirects) return ErrManifest;
    Result<net::URL> u = net::ParseURL(next.URL);
    if (!u || u->Scheme != origin->Scheme || u->Host != origin->Host || u->User.has_value()) {
      return ErrManifest;
    }
    return previous ? previous(next, via) : nullptr;
  };
  return std::shared_ptr<net::Client>(net::NewClient(std::move(base)));
}

Result<std::string> ownExecutable() {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return PathErr("readlink", "/proc/self/exe", errno);
  if (static_cast<size_t>(n) >= buf.size()) return qv::New("release: executable path is too long");
  buf.resize(static_cast<size_t>(n));
  return buf;
}

// The downloaded build must be exactly the artifact: its size and SHA-256. A mismatch deletes
// it, so the next attempt fetches it anew.
Error verifyFile(const std::string& path, const Artifact& a) {
  Error mismatch = [&]() -> Error {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return PathErr("open", path, errno);
    fspath::File f(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return PathErr("stat", path, errno);
    if (!S_ISREG(st.st_mode) || st.st_size != a.Bytes) return ErrBundle;
    Result<std::string> sum = modelpack::hashFile(fd, path);
    if (!sum) return sum.error();
    return *sum == a.SHA256 ? nullptr : Error(ErrBundle);
  }();
  if (!Is(mismatch, ErrBundle)) return mismatch;
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return Join({mismatch, PathErr("remove", path, errno)});
  }
  return mismatch;
}

}  // namespace

struct Updater::Impl : std::enable_shared_from_this<Impl> {
  Context ctx;
  CancelFunc cancel;
  Options opts;
  std::shared_ptr<net::Client> checkClient;
  std::shared_ptr<net::Client> downloadClient;

  struct task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };

  mutable std::mutex mu;
  bool closed = false;                               // guarded by mu
  bool active = false;                               // guarded by mu: a check or download runs
  release::Status status;                            // guarded by mu
  std::optional<Manifest> manifest;                  // guarded by mu
  std::optional<Artifact> artifact;                  // guarded by mu
  std::optional<prepared> ready;                     // guarded by mu
  std::function<void(const release::Status&)> hook;  // guarded by mu
  std::list<task> tasks;                             // guarded by mu
  std::vector<std::unique_ptr<Timer>> timers;        // guarded by mu

  // Starts `fn` on a thread of its own, counted for Close. Called with mu held.
  void startLocked(std::function<void()> fn) {
    tasks.remove_if([](const task& t) { return t.ended->load(); });  // joins finished ones
    auto ended = std::make_shared<std::atomic<bool>>(false);
    tasks.push_back(task{std::jthread([fn = std::move(fn), ended] {
                           fn();
                           ended->store(true);
                         }),
                         ended});
  }

  // The end of every check and download task.
  void settle(const Error& err, const std::function<void()>& apply) {
    release::Status copy;
    std::function<void(const release::Status&)> fn;
    {
      std::lock_guard<std::mutex> lock(mu);
      active = false;
      if (closed) return;
      if (err) {
        status.State = "failed";
        status.Err = failureCode(err);
      } else {
        apply();
      }
      copy = status;
      fn = hook;
    }
    if (fn) fn(copy);
  }

  // One feed document.
  Result<std::string> get(const std::string& address) {
    if (!feedOrigin(opts.Feed)) return Error(ErrManifest);
    net::Request req;
    req.URL = address;
    Result<std::unique_ptr<net::Response>> resp = checkClient->Do(ctx, req);
    if (!resp) return resp.error();
    net::Response& r = **resp;
    if (r.Status != 200) {
      if (r.Body) r.Body->Close();
      return Errorf("%w: HTTP %d", Error(ErrManifest), r.Status);
    }
    Result<std::string> body = net::ReadAtMost(*r.Body, MaxManifestBytes + 1);
    r.Body->Close();
    if (!body) return body.error();
    if (body->size() > MaxManifestBytes) return Error(ErrManifest);
    return body;
  }

  void check() {
    Manifest m;
    std::optional<Artifact> chosen;
    Error err = [&]() -> Error {
      Result<std::string> data = get(opts.Feed);
      if (!data) return data.error();
      Result<std::string> sig = get(opts.Feed + ".sig");
      if (!sig) return sig.error();
      if (Error e = opts.verifyManifest(*data, *sig)) return e;
      Result<Manifest> parsed = Parse(*data, opts.Feed);
      if (!parsed) return parsed.error();
      m = std::move(*parsed);
      if (Compare(m.Version, opts.Current) == 1) {
        Result<Artifact> a = Select(m, core::Platform, core::Arch);
        if (!a) return a.error();
        chosen = std::move(*a);
      }
      return nullptr;
    }();
    settle(err, [&] {
      status.Version = m.Version;
      status.Released = m.Released;
      status.Notes = m.Notes;
      status.State = chosen ? "available" : "current";
      manifest = std::move(m);
      artifact = chosen;
    });
    if (err || !opts.AutoDownload) return;
    bool available = false;
    {
      std::lock_guard<std::mutex> lock(mu);
      available = status.State == "available";
    }
    if (available) startDownload();
  }

  void download(const std::string& version, const Artifact& a) {
    const std::string work = opts.Dir + "/" + version;
    const std::string archive = work + "/" + std::string(archiveName);
    std::string app;
    Error err = [&]() -> Error {
      if (Error e = EnsureDir(work, 0700)) return e;
      if (a.Bytes <= 0) return download::ErrSize;
      // A part left by an earlier attempt for this version is resumed.
      if (Error e = download::FetchLimited(ctx, *downloadClient, a.URL, archive, a.Bytes,
                                           [this](int64_t done, int64_t total) {
                                             std::lock_guard<std::mutex> lock(mu);
                                             if (closed) return;
                                             status.Done = done;
                                             status.Total = total;
                                           })) {
        return e;
      }
      if (Error e = verifyFile(archive, a)) return e;
      Result<std::string> staged = opts.stage(ctx, archive, work, version);
      if (!staged) return staged.error();
      app = *staged;
      return nullptr;
    }();
    settle(err, [&] {
      ready = prepared{version, app, work, archive};
      status.State = "staged";
    });
  }

  void startCheck() {
    std::lock_guard<std::mutex> lock(mu);
    if (closed || active || ready) return;
    active = true;
    status.State = "checking";
    status.Err.clear();
    artifact.reset();
    startLocked([self = shared_from_this()] { self->check(); });
  }

  void startDownload() {
    std::lock_guard<std::mutex> lock(mu);
    if (closed || active || ready || !artifact || !manifest) return;
    if (status.State != "available" && status.State != "failed") return;
    active = true;
    status.State = "downloading";
    status.Err.clear();
    status.Done = 0;
    status.Total = artifact->Bytes;
    startLocked([self = shared_from_this(), version = manifest->Version, a = *artifact] {
      self->download(version, a);
    });
  }
};

Updater::Updater(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Updater::~Updater() { Close(); }

std::unique_ptr<Updater> New(const Context& parent, Options opts) {
  auto impl = std::make_shared<Updater::Impl>();
  std::tie(impl->ctx, impl->cancel) = WithCancel(parent);

  net::ClientOptions check;
  if (opts.Client) {
    check = *opts.Client;
  } else {
    check.Timeout = checkTimeout;
  }
  net::ClientOptions fetch;
  if (opts.DownloadClient) {
    fetch = *opts.DownloadClient;
  } else {
    // No overall limit: a large build takes as long as the network needs, but every step of
    // reaching the server is bounded.
    net::TransportOptions t;
    t.Proxy = proxyFromEnvironment(opts.Feed);
    t.DialTimeout = seconds(15);
    t.TLSHandshakeTimeout = seconds(15);
    t.IdleConnTimeout = seconds(30);
    t.ResponseHeaderTimeout = seconds(15);
    fetch.Transport = net::NewTransport(std::move(t));
  }
  impl->checkClient = sameOriginClient(std::move(check), opts.Feed);
  impl->downloadClient = sameOriginClient(std::move(fetch), opts.Feed);

  if (!opts.verifyManifest) opts.verifyManifest = Verify;
  if (!opts.stage) opts.stage = Stage;
  if (!opts.launch) opts.launch = spawnInstall;
  if (!opts.executable) opts.executable = ownExecutable;
  if (opts.clock == nullptr) opts.clock = &RealClock();
  impl->status.Current = opts.Current;
  impl->status.State = "idle";
  impl->status.Dev = opts.Dev;
  impl->opts = std::move(opts);
  return std::unique_ptr<Updater>(new Updater(std::move(impl)));
}

release::Status Updater::Status() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->status;
}

void Updater::SetStatusHook(std::function<void(const release::Status&)> fn) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->hook = std::move(fn);
}

void Updater::CheckAfter(Duration delay) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  if (impl_->closed) return;
  std::weak_ptr<Impl> weak = impl_;
  // The timer's thread only starts the check; the check itself runs on a task thread.
  impl_->timers.push_back(impl_->opts.clock->AfterFunc(delay, [weak] {
    if (std::shared_ptr<Impl> impl = weak.lock()) impl->startCheck();
  }));
}

void Updater::Check() { impl_->startCheck(); }

void Updater::Download() { impl_->startDownload(); }

Result<Launcher> Updater::Install() {
  prepared p;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    if (impl_->active || !impl_->ready) return Error(ErrNoArtifact);
    p = *impl_->ready;
  }
  Result<std::string> exe = impl_->opts.executable();
  if (!exe) return exe.error();
  Result<std::string> target = bundleOf(*exe);
  if (!target) return target.error();
  Result<std::string> script =
      ReadFile(*target + "/" + std::string(installScriptPath), maxScriptBytes);
  if (!script) return script.error();
  const std::string copy = p.work + "/install.sh";
  if (Error err = WriteFileAtomic(copy, *script, 0700)) return err;

  // The launcher owns everything it needs: the desktop calls it after closing the updater.
  struct once {
    std::once_flag flag;
    Error result;
  };
  auto state = std::make_shared<once>();
  auto launch = impl_->opts.launch;
  return Launcher([state, launch, copy, p, target = *target]() -> Error {
    std::call_once(state->flag, [&] { state->result = launch(copy, p.app, target, p.work); });
    return state->result;
  });
}

void Updater::Close() {
  std::list<Impl::task> tasks;
  std::vector<std::unique_ptr<Timer>> timers;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->closed = true;
    impl_->cancel();
    tasks.swap(impl_->tasks);
    timers.swap(impl_->timers);
  }
  for (auto& t : timers) t->Stop();
  for (auto& t : tasks) {
    // A hook that closes the updater runs on a task's own thread, which cannot wait for itself.
    if (t.thread.get_id() == std::this_thread::get_id()) t.thread.detach();
  }
  tasks.clear();  // joins the rest
}

std::string failureCode(const Error& err) {
  if (Is(err, ErrSignature)) return "signature";
  if (Is(err, ErrManifest)) return "manifest";
  if (Is(err, ErrNoArtifact)) return "platform";
  if (Is(err, ErrBundle)) return "checksum";
  if (Is(err, download::ErrSize)) return "checksum";
  if (Is(err, ErrStage)) return "stage";
  if (Is(err, download::ErrNoSpace)) return "space";
  return "network_or_io";
}

Result<std::string> bundleOf(const std::string& executable) {
  std::string dir = executable;
  for (;;) {
    size_t slash = dir.rfind('/');
    if (slash == std::string::npos || slash == 0) break;
    dir.resize(slash);
    if (dir.substr(dir.rfind('/') + 1).ends_with(".app")) return dir;
  }
  return qv::New("executable is not inside an application bundle");
}

}  // namespace qv::release
