// The libcurl transport: one multi handle and one worker thread per transport.
//
// Callers build a transfer (an easy handle plus its state) on their own thread, then hand it to
// the worker through the command queue. Only the worker touches the multi handle and the easy
// handles once they are added; callers and timers talk to it through commands followed by
// curl_multi_wakeup. A transfer's state shared with the reader sits under the transfer's lock.

#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "internal/base/gofmt.h"
#include "internal/net/errors.h"
#include "internal/net/http.h"
#include "internal/net/url.h"

namespace qv::net {
namespace {

constexpr size_t kHighWater = 1 << 20;    // pause the transfer above this much unread body
constexpr long kRecvBuffer = 256 * 1024;  // curl's receive buffer per transfer

struct Core;

struct Transfer {
  ~Transfer() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    curl_slist_free_all(headerList);
    curl_slist_free_all(resolveList);
  }

  // Set up by the caller before the transfer is handed to the worker; read-only afterwards.
  CURL* easy = nullptr;
  curl_slist* headerList = nullptr;
  curl_slist* resolveList = nullptr;
  std::weak_ptr<Transfer> self;
  std::weak_ptr<Core> core;
  Context ctx;
  std::string url;
  std::string method;
  std::string hostPort;
  std::vector<IPAddr> admitted;
  bool https = false;
  bool hasBody = false;
  std::string bodyBytes;
  BodyProducer producer;
  Clock* clock = nullptr;
  Duration tlsLimit{0};
  Duration headerLimit{0};
  size_t maxHeaderBytes = 0;
  char errbuf[CURL_ERROR_SIZE] = {};

  // Worker-only state.
  size_t bodyOffset = 0;
  bool prereqSeen = false;
  bool tlsArmed = false;
  // Sockets opened for this transfer. Curl may close one (a failed attempt) without telling;
  // they are only looked at until the connection stands, to start the TLS limit.
  std::vector<curl_socket_t> sockets;
  bool headersSeen = false;
  size_t headerBytes = 0;
  int stagedStatus = 0;
  std::string stagedProto, stagedReason;
  Header stagedHeaders;
  Error failure;  // set by a callback that stopped the transfer
  std::unique_ptr<Timer> tlsTimer, headerTimer;

  // Shared with the reader.
  std::mutex mu;
  std::condition_variable cv;
  bool headersDone = false;  // guarded by mu; the fields below it are then fixed
  int status = 0;
  std::string proto, reason;
  Header headers;
  std::string buf;            // guarded by mu: unread body bytes from `off`
  size_t off = 0;             // guarded by mu
  bool paused = false;        // guarded by mu: the write callback asked curl to pause
  bool unpauseAsked = false;  // guarded by mu
  bool done = false;          // guarded by mu
  bool closed = false;        // guarded by mu: the reader closed the body
  Error err;                  // guarded by mu: why the transfer ended early (null: body complete)
};

enum class Cmd { Add, Unpause, Abort, TLSTimeout, HeaderTimeout };

struct Command {
  Cmd kind;
  std::shared_ptr<Transfer> t;
  Error err;
};

struct Core {
  std::mutex mu;
  CURLM* multi = nullptr;    // guarded by mu for wakeups; the worker owns it otherwise
  std::deque<Command> cmds;  // guarded by mu
  bool stopping = false;     // guarded by mu
  std::map<std::string, std::vector<IPAddr>> pins;  // guarded by mu: latest admission per host:port

  bool Post(Command c) {
    std::lock_guard<std::mutex> lock(mu);
    if (multi == nullptr || stopping) return false;
    cmds.push_back(std::move(c));
    curl_multi_wakeup(multi);
    return true;
  }
};

Error curlError(Transfer& t, CURLcode rc) {
  if (t.failure) return t.failure;
  std::string detail = t.errbuf[0] != '\0' ? t.errbuf : curl_easy_strerror(rc);
  if (rc == CURLE_PARTIAL_FILE || rc == CURLE_RECV_ERROR || rc == CURLE_GOT_NOTHING) {
    if (t.headersSeen) {
      return WrapText("net: unexpected end of body: " + detail, Error(ErrUnexpectedEOF));
    }
  }
  return New("net: " + detail);
}

std::optional<IPAddr> sockaddrIP(const sockaddr* sa) {
  IPAddr ip;
  if (sa->sa_family == AF_INET) {
    ip.is4 = true;
    std::memcpy(ip.bytes.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
    return ip;
  }
  if (sa->sa_family == AF_INET6) {
    std::memcpy(ip.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
    return ip;
  }
  return std::nullopt;
}

bool sameAddr(const IPAddr& a, const IPAddr& b) { return a.is4 == b.is4 && a.bytes == b.bytes; }

std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

class CurlTransport;

// --- callbacks (worker thread) ---

void armTimer(Transfer& t, std::unique_ptr<Timer>& slot, Duration limit, Cmd kind) {
  if (limit <= Duration::zero() || slot) return;
  std::weak_ptr<Transfer> weak = t.self;
  std::weak_ptr<Core> core = t.core;
  slot = t.clock->AfterFunc(limit, [weak, core, kind] {
    auto tr = weak.lock();
    auto c = core.lock();
    if (tr && c) c->Post(Command{kind, tr, nullptr});
  });
}

size_t onHeader(char* data, size_t size, size_t n, void* p) {
  auto& t = *static_cast<Transfer*>(p);
  size_t len = size * n;
  if (t.headersSeen) return len;  // trailers of a chunked body
  t.headerBytes += len;
  if (t.headerBytes > t.maxHeaderBytes) {
    t.failure = ErrHeaderTooLarge;
    return 0;
  }
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.substr(0, 5) == "HTTP/") {
    t.stagedHeaders = Header();
    size_t sp = line.find(' ');
    t.stagedProto = std::string(line.substr(0, sp));
    std::string_view rest = sp == std::string_view::npos ? "" : line.substr(sp + 1);
    t.stagedStatus = 0;
    for (size_t i = 0; i < rest.size() && i < 3 && rest[i] >= '0' && rest[i] <= '9'; ++i) {
      t.stagedStatus = t.stagedStatus * 10 + (rest[i] - '0');
    }
    t.stagedReason = rest.size() > 4 ? std::string(rest.substr(4)) : "";
    return len;
  }
  if (line.empty()) {
    if (t.stagedStatus >= 200 || t.stagedStatus == 101) {
      t.headersSeen = true;
      t.headerTimer.reset();
      {
        std::lock_guard<std::mutex> lock(t.mu);
        t.status = t.stagedStatus;
        t.proto = std::move(t.stagedProto);
        t.reason = std::move(t.stagedReason);
        t.headers = std::move(t.stagedHeaders);
        t.headersDone = true;
      }
      t.cv.notify_all();
    } else {
      t.stagedStatus = 0;  // an interim 1xx answer; the real one follows
    }
    return len;
  }
  if (line.front() == ' ' || line.front() == '\t') {
    if (!t.stagedHeaders.empty()) {
      auto fields = t.stagedHeaders.Fields();
      std::string name = fields.back().first;
      std::string value = fields.back().second + " " + std::string(trimOWS(line));
      fields.pop_back();
      t.stagedHeaders = Header();
      for (auto& f : fields) t.stagedHeaders.Add(f.first, f.second);
      t.stagedHeaders.Add(std::move(name), std::move(value));
    }
    return len;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  t.stagedHeaders.Add(std::string(trimOWS(line.substr(0, colon))),
                      std::string(trimOWS(line.substr(colon + 1))));
  return len;
}

size_t onWrite(char* data, size_t size, size_t n, void* p) {
  auto& t = *static_cast<Transfer*>(p);
  size_t len = size * n;
  {
    std::lock_guard<std::mutex> lock(t.mu);
    if (t.closed) return 0;
    size_t unread = t.buf.size() - t.off;
    if (unread >= kHighWater) {
      t.paused = true;
      t.unpauseAsked = false;
      return CURL_WRITEFUNC_PAUSE;
    }
    if (t.off > 0 && t.off >= t.buf.size() / 2) {
      t.buf.erase(0, t.off);
      t.off = 0;
    }
    t.buf.append(data, len);
  }
  t.cv.notify_one();
  return len;
}

size_t onRead(char* buf, size_t size, size_t n, void* p) {
  auto& t = *static_cast<Transfer*>(p);
  size_t len = size * n;
  size_t got = 0;
  if (t.producer) {
    Result<size_t> r = t.producer(buf, len);
    if (!r) {
      t.failure = Wrap(r.error(), "net: request body");
      return CURL_READFUNC_ABORT;
    }
    got = std::min(*r, len);
  } else {
    got = std::min(len, t.bodyBytes.size() - t.bodyOffset);
    std::memcpy(buf, t.bodyBytes.data() + t.bodyOffset, got);
    t.bodyOffset += got;
  }
  if (got == 0) armTimer(t, t.headerTimer, t.headerLimit, Cmd::HeaderTimeout);
  return got;
}

int onSeek(void* p, curl_off_t offset, int origin) {
  auto& t = *static_cast<Transfer*>(p);
  if (t.producer || origin != SEEK_SET || offset < 0 ||
      static_cast<size_t>(offset) > t.bodyBytes.size()) {
    return CURL_SEEKFUNC_CANTSEEK;
  }
  t.bodyOffset = static_cast<size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

int onPrereq(void* p, char*, char*, int, int) {
  auto& t = *static_cast<Transfer*>(p);
  t.prereqSeen = true;
  t.tlsTimer.reset();
  if (!t.hasBody) armTimer(t, t.headerTimer, t.headerLimit, Cmd::HeaderTimeout);
  return CURL_PREREQFUNC_OK;
}

curl_socket_t onOpenSocket(void* p, curlsocktype, curl_sockaddr* addr);

// --- the body reader (caller thread) ---

class CurlBody final : public BodyReader {
 public:
  explicit CurlBody(std::shared_ptr<Transfer> t) : t_(std::move(t)) {}
  ~CurlBody() override { Close(); }

  Result<size_t> Read(char* out, size_t n) override {
    if (n == 0) return size_t{0};
    Transfer& t = *t_;
    Context::Registration reg;
    bool registered = false;
    std::unique_lock<std::mutex> lock(t.mu);
    for (;;) {
      if (t.closed) return Error(ErrClosed);
      if (Error err = t.ctx.Err()) {
        bool running = !t.done;
        lock.unlock();
        if (running) abort(err);
        return err;
      }
      size_t unread = t.buf.size() - t.off;
      if (unread > 0) {
        size_t m = std::min(n, unread);
        std::memcpy(out, t.buf.data() + t.off, m);
        t.off += m;
        if (t.off == t.buf.size()) {
          t.buf.clear();
          t.off = 0;
        }
        maybeUnpause(lock);
        return m;
      }
      if (t.done) {
        if (t.err) return t.err;
        return size_t{0};
      }
      maybeUnpause(lock);
      if (!registered) {
        registered = true;
        lock.unlock();
        std::shared_ptr<Transfer> keep = t_;
        reg = t.ctx.OnDone([keep] {
          { std::lock_guard<std::mutex> l(keep->mu); }
          keep->cv.notify_all();
        });
        lock.lock();
        continue;
      }
      t.cv.wait(lock);
    }
  }

  void Close() override {
    bool running = false;
    {
      std::lock_guard<std::mutex> lock(t_->mu);
      if (t_->closed) return;
      t_->closed = true;
      running = !t_->done;
    }
    if (running) abort(ErrClosed);
  }

 private:
  void abort(Error err) {
    if (auto core = t_->core.lock()) core->Post(Command{Cmd::Abort, t_, std::move(err)});
  }

  // Called with the lock held; may release and retake it.
  void maybeUnpause(std::unique_lock<std::mutex>& lock) {
    Transfer& t = *t_;
    if (!t.paused || t.unpauseAsked || t.buf.size() - t.off > kHighWater / 2) return;
    t.unpauseAsked = true;
    lock.unlock();
    if (auto core = t.core.lock()) core->Post(Command{Cmd::Unpause, t_, nullptr});
    lock.lock();
  }

  std::shared_ptr<Transfer> t_;
};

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
    worker_ = std::jthread([this] { run(); });
  }
  ~CurlTransport() override { Close(); }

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

  TransportOptions opts_;
  std::shared_ptr<Core> core_;
  // Worker-only: the transfers in the multi handle.
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;
  std::mutex closeMu_;  // serialises Close
  std::jthread worker_;
};

curl_socket_t onOpenSocket(void* p, curlsocktype, curl_sockaddr* addr) {
  auto& t = *static_cast<Transfer*>(p);
  std::optional<IPAddr> ip = sockaddrIP(&addr->addr);
  bool ok = false;
  if (ip) {
    for (const IPAddr& a : t.admitted) ok = ok || sameAddr(a, *ip);
    if (!ok) {
      if (auto core = t.core.lock()) {
        std::lock_guard<std::mutex> lock(core->mu);
        auto it = core->pins.find(t.hostPort);
        if (it != core->pins.end()) {
          for (const IPAddr& a : it->second) ok = ok || sameAddr(a, *ip);
        }
      }
    }
  }
  if (!ok) {
    t.failure = WrapText("net: dial " + (ip ? ip->String() : std::string("?")) +
                             ": address not admitted by the dialer",
                         Error(ErrAddressNotAdmitted));
    return CURL_SOCKET_BAD;
  }
  curl_socket_t fd = socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
  if (fd != CURL_SOCKET_BAD) t.sockets.push_back(fd);
  return fd;
}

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
    case Cmd::Unpause: {
      {
        std::lock_guard<std::mutex> lock(t.mu);
        t.paused = false;
        t.unpauseAsked = false;
      }
      curl_easy_pause(t.easy, CURLPAUSE_CONT);
      return;
    }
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
    for (Command& c : cmds) handle(c);
    if (stopping) break;

    int running = 0;
    curl_multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      auto it = active_.find(msg->easy_handle);
      if (it == active_.end()) continue;
      std::shared_ptr<Transfer> t = it->second;
      CURLcode rc = msg->data.result;
      curl_multi_remove_handle(multi, t->easy);
      active_.erase(it);
      finish(t, rc == CURLE_OK ? Error() : curlError(*t, rc));
    }
    // The TLS limit runs from the moment the TCP connection stands.
    for (auto& [easy, t] : active_) {
      (void)easy;
      if (!t->https || t->prereqSeen || t->tlsArmed) continue;
      if (tcpConnected(*t)) {
        t->tlsArmed = true;
        armTimer(*t, t->tlsTimer, t->tlsLimit, Cmd::TLSTimeout);
      }
    }
    curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  for (auto& [easy, t] : active_) {
    curl_multi_remove_handle(multi, easy);
    finish(t, ErrClosed);
  }
  active_.clear();
  {
    std::lock_guard<std::mutex> lock(core_->mu);
    core_->multi = nullptr;
    core_->cmds.clear();
  }
  curl_multi_cleanup(multi);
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
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kRecvBuffer);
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

  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &onOpenSocket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, t.get());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &onWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &onPrereq);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, t.get());

  if (method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (t->hasBody) {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_off_t size = req.Producer ? static_cast<curl_off_t>(req.ContentLength)
                                   : static_cast<curl_off_t>(t->bodyBytes.size());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, size);
    curl_easy_setopt(e, CURLOPT_READFUNCTION, &onRead);
    curl_easy_setopt(e, CURLOPT_READDATA, t.get());
    curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &onSeek);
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

  if (!core_->Post(Command{Cmd::Add, t, nullptr})) return Wrap(ErrClosed, where);

  // Wait for the headers, the end of the transfer or the context.
  std::shared_ptr<Transfer> keep = t;
  Context::Registration reg = ctx.OnDone([keep] {
    { std::lock_guard<std::mutex> l(keep->mu); }
    keep->cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(t->mu);
  for (;;) {
    if (t->headersDone) break;
    if (t->done) return Wrap(t->err, where);
    if (Error err = ctx.Err()) {
      lock.unlock();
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
  resp->URL = req.URL;
  std::string cl = resp->Headers.Get("Content-Length");
  if (!cl.empty() && cl.size() < 19 &&
      std::all_of(cl.begin(), cl.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    resp->ContentLength = std::stoll(cl);
  }
  lock.unlock();
  reg.Release();
  resp->Body = std::make_unique<CurlBody>(std::move(t));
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
