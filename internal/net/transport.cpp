// The libcurl transport: one multi handle and one worker thread per transport.
//
// Callers build a transfer (an easy handle plus its state, transfer.h) on their own thread,
// then hand it to the worker through the command queue. Only the worker touches the multi
// handle and the easy handles once they are added; callers and timers talk to it through
// commands followed by curl_multi_wakeup.
//
// A connection left in the pool is checked before any new transfer may take it: one that
// holds bytes nobody asked for (a late excess body, a body after HEAD) is dropped, so those
// bytes never become the answer to the next request.

#include <curl/curl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <thread>
#include <unordered_map>

#include "internal/base/gofmt.h"
#include "internal/net/errors.h"
#include "internal/net/http.h"
#include "internal/net/transfer.h"
#include "internal/net/url.h"

namespace qv::net {
namespace {

using transfer::Cmd;
using transfer::Command;
using transfer::Core;
using transfer::IdleConn;
using transfer::Transfer;

// --- the transport ---

class CurlTransport final : public Transport {
 public:
  explicit CurlTransport(TransportOptions opts) : opts_(std::move(opts)) {
    if (!opts_.Dial) opts_.Dial = DirectDialer();
    if (opts_.clock == nullptr) opts_.clock = &RealClock();
    core_ = std::make_shared<Core>();
    CURLM* multi = curl_multi_init();
    if (opts_.MaxIdleConns > 0)
      curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, long{opts_.MaxIdleConns});
    core_->multi = multi;
    // Stands in for a pooled connection that must not be used again: it reads as closed.
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0) {
      ::close(pair[1]);
      deadFd_ = pair[0];
    }
    worker_ = std::jthread([this] { run(); });
  }
  ~CurlTransport() override {
    Close();
    if (deadFd_ >= 0) ::close(deadFd_);
  }

  void Close() override {
    std::lock_guard<std::mutex> closing(closeMu_);
    {
      std::lock_guard<std::mutex> lock(core_->mu);
      if (core_->multi != nullptr && !core_->stopping) {
        core_->stopping = true;
        curl_multi_wakeup(core_->multi);
      }
    }
    if (worker_.joinable()) worker_.join();
  }

  Result<std::unique_ptr<Response>> RoundTrip(const Context& ctx, const Request& req) override;

 private:
  void run();
  void finish(const std::shared_ptr<Transfer>& t, Error err);
  void handle(Command& c);
  void scrubIdle();

  TransportOptions opts_;
  std::shared_ptr<Core> core_;
  // Worker-only: the transfers in the multi handle.
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;
  std::mutex closeMu_;  // serialises Close
  int deadFd_ = -1;     // a socket whose peer is gone
  std::jthread worker_;
};

// Whether one of the transfer's sockets has finished its TCP handshake.
bool tcpConnected(const Transfer& t) {
  for (curl_socket_t fd : t.sockets) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0) return true;
  }
  return false;
}

void CurlTransport::finish(const std::shared_ptr<Transfer>& t, Error err) {
  t->tlsTimer.reset();
  t->headerTimer.reset();
  {
    std::lock_guard<std::mutex> lock(t->mu);
    if (!err && !t->headersDone) err = New("net: server closed the connection without a response");
    t->done = true;
    t->err = std::move(err);
  }
  t->cv.notify_all();
}

void CurlTransport::handle(Command& c) {
  Transfer& t = *c.t;
  if (c.kind == Cmd::Add) {
    if (CURLMcode mc = curl_multi_add_handle(core_->multi, t.easy); mc != CURLM_OK) {
      finish(c.t, New(std::string("net: ") + curl_multi_strerror(mc)));
      return;
    }
    active_[t.easy] = c.t;
    return;
  }
  auto it = active_.find(t.easy);
  if (it == active_.end()) return;  // already finished
  switch (c.kind) {
    case Cmd::Unpause:
      t.unpauseAsked.store(false);
      t.paused.store(false);
      curl_easy_pause(t.easy, CURLPAUSE_CONT);
      return;
    case Cmd::TLSTimeout:
      if (t.prereqSeen) return;
      c.err = ErrTLSHandshakeTimeout;
      break;
    case Cmd::HeaderTimeout:
      if (t.headersSeen) return;
      c.err = ErrResponseHeaderTimeout;
      break;
    default:
      break;
  }
  curl_multi_remove_handle(core_->multi, t.easy);
  active_.erase(it);
  finish(c.t, c.err ? c.err : Error(ErrClosed));
}

void CurlTransport::run() {
  CURLM* multi = core_->multi;
  for (;;) {
    std::deque<Command> cmds;
    bool stopping = false;
    {
      std::lock_guard<std::mutex> lock(core_->mu);
      cmds.swap(core_->cmds);
      stopping = core_->stopping;
    }
    bool added = false;
    for (Command& c : cmds) {
      added = added || c.kind == Cmd::Add;
      handle(c);
    }
    if (stopping) break;
    if (added) scrubIdle();

    int running = 0;
    curl_multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      auto it = active_.find(msg->easy_handle);
      if (it == active_.end()) continue;
      std::shared_ptr<Transfer> t = it->second;
      CURLcode rc = msg->data.result;
      if (rc == CURLE_OK) {
        // The connection goes back to the pool (when curl keeps it): watch it while idle.
        curl_socket_t fd = CURL_SOCKET_BAD;
        if (curl_easy_getinfo(t->easy, CURLINFO_ACTIVESOCKET, &fd) == CURLE_OK &&
            fd != CURL_SOCKET_BAD) {
          std::erase_if(core_->idle, [fd](const IdleConn& c) { return c.fd == fd; });
          core_->idle.push_back(IdleConn{fd, t->localIP, t->localPort});
        }
      }
      curl_multi_remove_handle(multi, t->easy);
      active_.erase(it);
      finish(t, rc == CURLE_OK ? Error() : transfer::curlError(*t, rc));
    }
    // The TLS limit runs from the moment the TCP connection stands.
    for (auto& [easy, t] : active_) {
      (void)easy;
      if (!t->https || t->prereqSeen || t->tlsArmed) continue;
      if (tcpConnected(*t)) {
        t->tlsArmed = true;
        transfer::armTimer(*t, t->tlsTimer, t->tlsLimit, Cmd::TLSTimeout);
      }
    }
    // Readers waiting for the bytes that arrived in this round. (A wake-up per piece that
    // libcurl hands over would cost more than the copying.)
    for (auto& t : core_->toWake) {
      t->wakeQueued = false;
      if (t->readerWaiting.exchange(false)) t->Wake();
    }
    core_->toWake.clear();
    // With transfers in flight the round comes back at least every second (the TLS limit above
    // is armed from here) and sooner when libcurl's own timers say so. With none there is
    // nothing to do until a command comes, and each comes with a wake-up: an idle transport
    // sleeps until then.
    curl_multi_poll(multi, nullptr, 0, active_.empty() ? std::numeric_limits<int>::max() : 1000,
                    nullptr);
  }
  for (auto& [easy, t] : active_) {
    curl_multi_remove_handle(multi, easy);
    finish(t, ErrClosed);
  }
  active_.clear();
  core_->toWake.clear();
  {
    std::lock_guard<std::mutex> lock(core_->mu);
    core_->multi = nullptr;
    core_->cmds.clear();
  }
  curl_multi_cleanup(multi);
}

// Drops every idle pooled connection that holds bytes (or its end) the client never asked
// for. Run before a new transfer can take a connection from the pool. The socket is not
// closed under curl: its number is made to stand for a socket that reads as closed, so curl
// finds the connection dead and drops it itself.
void CurlTransport::scrubIdle() {
  auto& idle = core_->idle;
  for (auto it = idle.begin(); it != idle.end();) {
    pollfd p{it->fd, POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, 0) == 0) {
      ++it;
      continue;
    }
    if (deadFd_ >= 0) ::dup2(deadFd_, it->fd);
    it = idle.erase(it);
  }
}

bool validMethod(std::string_view m) {
  if (m.empty()) return false;
  for (char c : m) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

Result<std::unique_ptr<Response>> CurlTransport::RoundTrip(const Context& ctx, const Request& req) {
  std::string method = req.Method.empty() ? "GET" : req.Method;
  auto parsed = ParseURL(req.URL);
  if (!parsed) return Wrap(parsed.error(), "net");
  const URL& u = *parsed;
  std::string where = "net: " + method + " " + Quote(u.Redacted());
  if (!validMethod(method)) return New("net: invalid method " + Quote(method));
  if (u.Scheme != "http" && u.Scheme != "https") {
    return New(where + ": unsupported protocol scheme " + Quote(u.Scheme));
  }
  if (u.Hostname().empty()) return New(where + ": no host in request URL");
  if (!u.Port().empty() && !ParsePort(u.Port()))
    return New(where + ": invalid port " + Quote(u.Port()));
  if (Error err = ValidateHeader(req.Headers)) return err;
  if (Error err = ctx.Err()) return Wrap(err, where);

  auto t = std::make_shared<Transfer>();
  t->self = t;
  t->core = core_;
  t->ctx = ctx;
  t->method = method;
  t->https = u.Scheme == "https";
  std::string port = u.Port().empty() ? (t->https ? "443" : "80") : u.Port();
  t->hostPort = JoinHostPort(u.Hostname(), port);
  t->clock = opts_.clock;
  t->tlsLimit = opts_.TLSHandshakeTimeout;
  t->headerLimit = opts_.ResponseHeaderTimeout;
  t->maxHeaderBytes = opts_.MaxResponseHeaderBytes;
  t->producer = req.Producer;
  t->hasBody =
      req.Producer || !req.Body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
  if (!req.Producer) t->bodyBytes = req.Body;

  // Resolve and admit before any connection; the transfer may connect to these addresses only.
  auto admitted = opts_.Dial(ctx, "tcp", t->hostPort);
  if (!admitted) return Wrap(admitted.error(), where);
  t->admitted = std::move(*admitted);
  {
    std::lock_guard<std::mutex> lock(core_->mu);
    core_->pins[t->hostPort] = t->admitted;
  }

  CURL* e = curl_easy_init();
  if (e == nullptr) return New(where + ": cannot create transfer");
  t->easy = e;
  URL target = u;
  target.HasFragment = false;
  target.Fragment.clear();
  t->url = target.String();
  curl_easy_setopt(e, CURLOPT_URL, t->url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_PROXY, opts_.Proxy.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, long{CURL_HTTP_VERSION_1_1});
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, transfer::kRecvBuffer);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
  curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, 30L);
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  auto ms = [](Duration d) { return static_cast<long>(d.count() / 1'000'000); };
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                   ms(opts_.DialTimeout + std::max(opts_.TLSHandshakeTimeout, Duration::zero())));
  if (opts_.IdleConnTimeout > Duration::zero()) {
    curl_easy_setopt(
        e, CURLOPT_MAXAGE_CONN,
        std::max(1L, static_cast<long>(opts_.IdleConnTimeout.count() / 1'000'000'000)));
  }
  if (!opts_.CAFile.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, opts_.CAFile.c_str());

  // Pin every admitted address for the name so curl does no lookup of its own.
  if (!ParseIP(u.Hostname())) {
    std::string pin = u.Hostname() + ":" + port + ":";
    for (size_t i = 0; i < t->admitted.size(); ++i) {
      IPAddr a = t->admitted[i];
      a.zone.clear();
      if (i > 0) pin += ",";
      pin += a.is4 ? a.String() : "[" + a.String() + "]";
    }
    t->resolveList = curl_slist_append(nullptr, pin.c_str());
    curl_easy_setopt(e, CURLOPT_RESOLVE, t->resolveList);
  }

  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &transfer::onOpenSocket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, t.get());
  // Connections outlive transfers: their closing reports to the core, which outlives them.
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &transfer::onCloseSocket);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, core_.get());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &transfer::onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &transfer::onWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &transfer::onPrereq);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, t.get());

  if (method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (t->hasBody) {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_off_t size = req.Producer ? static_cast<curl_off_t>(req.ContentLength)
                                   : static_cast<curl_off_t>(t->bodyBytes.size());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, size);
    curl_easy_setopt(e, CURLOPT_READFUNCTION, &transfer::onRead);
    curl_easy_setopt(e, CURLOPT_READDATA, t.get());
    curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &transfer::onSeek);
    curl_easy_setopt(e, CURLOPT_SEEKDATA, t.get());
    if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  // Exactly the caller's headers: drop the ones curl would add on its own.
  curl_slist* hl = nullptr;
  for (const char* own : {"Accept", "Expect", "Content-Type"}) {
    if (!req.Headers.Has(own)) hl = curl_slist_append(hl, (std::string(own) + ":").c_str());
  }
  for (const auto& [name, value] : req.Headers.Fields()) {
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    hl = curl_slist_append(hl, line.c_str());
  }
  t->headerList = hl;
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headerList);

  // The context's end wakes the reader and ends the transfer, whoever is waiting.
  std::weak_ptr<Transfer> weak = t;
  std::weak_ptr<Core> weakCore = core_;
  t->ctxReg = ctx.OnDone([weak, weakCore] {
    auto tr = weak.lock();
    if (!tr) return;
    tr->ctxDone.store(true);
    tr->Wake();
    if (auto core = weakCore.lock()) core->Post(Command{Cmd::Abort, tr, tr->ctx.Err()});
  });
  if (!core_->Post(Command{Cmd::Add, t, nullptr})) return Wrap(ErrClosed, where);

  // Wait for the headers, the end of the transfer or the context.
  std::unique_lock<std::mutex> lock(t->mu);
  for (;;) {
    if (t->headersDone) break;
    if (t->done) return Wrap(t->err, where);
    if (t->ctxDone.load()) {
      lock.unlock();
      Error err = ctx.Err();
      core_->Post(Command{Cmd::Abort, t, err});
      return Wrap(err, where);
    }
    t->cv.wait(lock);
  }
  auto resp = std::make_unique<Response>();
  resp->Status = t->status;
  resp->Reason = t->reason;
  resp->Proto = t->proto;
  resp->Headers = t->headers;
  resp->ContentLength = t->contentLength;
  resp->URL = req.URL;
  lock.unlock();
  resp->Body = transfer::NewBody(std::move(t));
  return resp;
}

}  // namespace

Result<std::string> ReadAtMost(BodyReader& body, size_t n) {
  std::string out;
  char buf[64 * 1024];
  while (out.size() < n) {
    Result<size_t> r = body.Read(buf, std::min(sizeof buf, n - out.size()));
    if (!r) return r.error();
    if (*r == 0) break;
    out.append(buf, *r);
  }
  return out;
}

std::shared_ptr<Transport> NewTransport(TransportOptions opts) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  return std::make_shared<CurlTransport>(std::move(opts));
}

}  // namespace qv::net
