// One transfer of the HTTP transport: the body ring, libcurl's callbacks (worker thread) and
// the body reader (the caller's thread).

#include "internal/net/transfer.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "internal/base/gofmt.h"
#include "internal/net/errors.h"

namespace qv::net::transfer {
namespace {

std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Calls `fn` with each trimmed, non-empty element of a comma-separated list.
template <class F>
Error eachListElement(std::string_view list, F fn) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view item = trimOWS(list.substr(0, comma));
    if (!item.empty()) {
      if (Error err = fn(item)) return err;
    }
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return nullptr;
}

// A body whose length the head gives in two ways, or in a way that cannot be read, can be
// taken two ways by two readers: the answer is refused rather than guessed at. So is a
// transfer coding other than chunked, which the client never asks for.
Error checkFraming(const std::vector<Header::Field>& fields, int64_t* contentLength) {
  bool chunked = false;
  std::optional<int64_t> length;
  for (const Header::Field& field : fields) {
    // Named, not bound: a lambda below refers to the value.
    const auto& name = field.first;
    const auto& value = field.second;
    if (EqualFold(name, "Transfer-Encoding")) {
      Error err = eachListElement(value, [&](std::string_view coding) -> Error {
        if (!EqualFold(coding, "chunked")) {
          return New("net: response uses the transfer coding " + Quote(coding) +
                     ", which was not asked for");
        }
        chunked = true;
        return nullptr;
      });
      if (err) return err;
    } else if (EqualFold(name, "Content-Length")) {
      Error err = eachListElement(value, [&](std::string_view text) -> Error {
        // At most 18 digits: every such number fits a signed 64-bit length.
        bool digits = text.size() <= 18 && std::all_of(text.begin(), text.end(),
                                                       [](char c) { return c >= '0' && c <= '9'; });
        if (!digits) return New("net: response has an invalid Content-Length " + Quote(value));
        int64_t n = 0;
        for (char c : text) n = n * 10 + (c - '0');
        if (length && *length != n) {
          return New("net: response has conflicting Content-Length values");
        }
        length = n;
        return nullptr;
      });
      if (err) return err;
    }
  }
  if (chunked && length) {
    return New("net: response has both a chunked Transfer-Encoding and a Content-Length");
  }
  *contentLength = length.value_or(-1);
  return nullptr;
}

}  // namespace

// --- BodyRing ---

void BodyRing::SizeFor(int64_t contentLength) {
  if (contentLength >= 0 && static_cast<uint64_t>(contentLength) < kRingSize) {
    cap_ = std::max(kMinRing, static_cast<size_t>(contentLength));
  }
}

bool BodyRing::Fits(size_t n) {
  if (!buf_) buf_.reset(new char[cap_]);  // not zeroed: every byte is written before it is read
  uint64_t head = head_.load(std::memory_order_relaxed);
  if (cap_ - (head - tailSeen_) >= n) return true;
  tailSeen_ = tail_.load();
  return cap_ - (head - tailSeen_) >= n;
}

size_t BodyRing::Free() const { return cap_ - Unread(); }

size_t BodyRing::Unread() const { return head_.load() - tail_.load(); }

void BodyRing::Put(const char* p, size_t n) {
  uint64_t head = head_.load(std::memory_order_relaxed);
  size_t at = head % cap_;
  size_t first = std::min(n, cap_ - at);
  std::memcpy(buf_.get() + at, p, first);
  std::memcpy(buf_.get(), p + first, n - first);
  head_.store(head + n);  // seq_cst: pairs with the reader's announcement of its wait
}

size_t BodyRing::Take(char* out, size_t n) {
  uint64_t tail = tail_.load(std::memory_order_relaxed);
  if (headSeen_ == tail) headSeen_ = head_.load(std::memory_order_acquire);
  size_t m = std::min<uint64_t>(n, headSeen_ - tail);
  if (m == 0) return 0;
  size_t at = tail % cap_;
  size_t first = std::min(m, cap_ - at);
  std::memcpy(out, buf_.get() + at, first);
  std::memcpy(out + first, buf_.get(), m - first);
  tail_.store(tail + m);  // seq_cst: pairs with the writer's announcement of a pause
  return m;
}

// --- Transfer and Core ---

Transfer::~Transfer() {
  if (easy != nullptr) curl_easy_cleanup(easy);
  curl_slist_free_all(headerList);
  curl_slist_free_all(resolveList);
}

void Transfer::Wake() {
  { std::lock_guard<std::mutex> lock(mu); }
  cv.notify_all();
}

bool Core::Post(Command c) {
  std::lock_guard<std::mutex> lock(mu);
  if (multi == nullptr || stopping) return false;
  cmds.push_back(std::move(c));
  curl_multi_wakeup(multi);
  return true;
}

Error curlError(Transfer& t, CURLcode rc) {
  if (t.failure) return t.failure;
  std::string detail = t.errbuf[0] != '\0' ? t.errbuf : curl_easy_strerror(rc);
  if (!t.headersSeen) {
    // libcurl's own limits on the head (a line of 100 KB, a head of 300 KB) come out as an
    // allocation failure and a receive error: both mean the head was too large.
    long headSize = 0;
    curl_easy_getinfo(t.easy, CURLINFO_HEADER_SIZE, &headSize);
    if (rc == CURLE_OUT_OF_MEMORY ||
        (rc == CURLE_RECV_ERROR && static_cast<size_t>(headSize) >= (300 << 10))) {
      return WrapText(std::string(ErrHeaderTooLarge.text()) + " (" + detail + ")",
                      Error(ErrHeaderTooLarge));
    }
  }
  if (rc == CURLE_PARTIAL_FILE || rc == CURLE_RECV_ERROR || rc == CURLE_GOT_NOTHING) {
    if (t.headersSeen) {
      return WrapText("net: unexpected end of body: " + detail, Error(ErrUnexpectedEOF));
    }
  }
  return New("net: " + detail);
}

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

// --- callbacks (worker thread) ---

size_t onHeader(char* data, size_t size, size_t n, void* p) {
  auto& t = *static_cast<Transfer*>(p);
  size_t len = size * n;
  // Trailers count against the same limit as the head: a peer sending them without end
  // would otherwise grow the transfer without bound.
  t.headerBytes += len;
  if (t.headerBytes > t.maxHeaderBytes) {
    t.failure = t.headersSeen ? WrapText("net: response trailers exceeded the header size limit",
                                         Error(ErrHeaderTooLarge))
                              : Error(ErrHeaderTooLarge);
    return 0;
  }
  if (t.headersSeen) return len;  // a trailer: counted, not kept
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.substr(0, 5) == "HTTP/") {
    t.stagedFields.clear();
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
    if (t.stagedStatus < 200 && t.stagedStatus != 101) {
      t.stagedStatus = 0;  // an interim 1xx answer; the real one follows
      return len;
    }
    int64_t contentLength = -1;
    if (Error err = checkFraming(t.stagedFields, &contentLength)) {
      t.failure = err;
      return 0;
    }
    Header headers;
    for (auto& [name, value] : t.stagedFields) headers.Add(std::move(name), std::move(value));
    t.stagedFields.clear();
    t.headersSeen = true;
    t.headerTimer.reset();
    t.ring.SizeFor(t.method == "HEAD" ? 0 : contentLength);
    {
      std::lock_guard<std::mutex> lock(t.mu);
      t.status = t.stagedStatus;
      t.proto = std::move(t.stagedProto);
      t.reason = std::move(t.stagedReason);
      t.headers = std::move(headers);
      t.contentLength = contentLength;
      t.headersDone = true;
    }
    t.cv.notify_all();
    return len;
  }
  if (line.front() == ' ' || line.front() == '\t') {
    // A folded line continues the value before it. Appending keeps this side's work linear;
    // the count bounds libcurl's.
    if (++t.foldedLines > kMaxFoldedLines) {
      t.failure = WrapText("net: response headers are folded over more than " +
                               std::to_string(kMaxFoldedLines) + " lines",
                           Error(ErrHeaderTooLarge));
      return 0;
    }
    if (!t.stagedFields.empty()) {
      std::string& value = t.stagedFields.back().second;
      value += ' ';
      value.append(trimOWS(line));
    }
    return len;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  t.stagedFields.emplace_back(std::string(trimOWS(line.substr(0, colon))),
                              std::string(trimOWS(line.substr(colon + 1))));
  return len;
}

size_t onWrite(char* data, size_t size, size_t n, void* p) {
  auto& t = *static_cast<Transfer*>(p);
  size_t len = size * n;
  if (t.closed.load(std::memory_order_relaxed)) return 0;
  if (!t.ring.Fits(len)) {
    // Announce the pause, then look again: a reader that made room in between either is
    // seen here or sees the pause and asks to resume.
    t.paused.store(true);
    if (!t.ring.Fits(len)) return CURL_WRITEFUNC_PAUSE;
    t.paused.store(false);
  }
  t.ring.Put(data, len);
  // After the sequentially consistent store of the ring's head: either this sees the reader's
  // announcement of its wait, or the reader sees the new bytes.
  if (t.readerWaiting.load()) {
    if (t.ring.Unread() >= kWakeBatch) {
      if (t.readerWaiting.exchange(false)) t.Wake();
    } else if (!t.wakeQueued) {
      auto self = t.self.lock();
      auto core = t.core.lock();
      if (self && core) {
        t.wakeQueued = true;
        core->toWake.push_back(std::move(self));
      } else if (t.readerWaiting.exchange(false)) {
        t.Wake();
      }
    }
  }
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

int onPrereq(void* p, char*, char* localIP, int, int localPort) {
  auto& t = *static_cast<Transfer*>(p);
  t.prereqSeen = true;
  t.tlsTimer.reset();
  t.localIP = localIP != nullptr ? ParseIP(localIP) : std::nullopt;
  t.localPort = localPort;
  // The connection is this transfer's now, whether new or taken from the pool.
  if (auto core = t.core.lock()) {
    std::erase_if(core->idle, [&](const IdleConn& c) {
      return c.localPort == t.localPort && c.local == t.localIP;
    });
  }
  if (!t.hasBody) armTimer(t, t.headerTimer, t.headerLimit, Cmd::HeaderTimeout);
  return CURL_PREREQFUNC_OK;
}

namespace {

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

}  // namespace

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

int onCloseSocket(void* p, curl_socket_t fd) {
  auto& core = *static_cast<Core*>(p);
  std::erase_if(core.idle, [fd](const IdleConn& c) { return c.fd == fd; });
  return ::close(fd);
}

// --- the body reader (caller thread) ---

namespace {

class CurlBody final : public BodyReader {
 public:
  explicit CurlBody(std::shared_ptr<Transfer> t) : t_(std::move(t)) {}
  ~CurlBody() override { Close(); }

  Result<size_t> Read(char* out, size_t n) override {
    if (n == 0) return size_t{0};
    Transfer& t = *t_;
    for (;;) {
      if (t.closed.load()) return Error(ErrClosed);
      if (t.ctxDone.load()) {
        Error err = t.ctx.Err();
        abortIfRunning(err);
        return err;
      }
      if (size_t got = t.ring.Take(out, n); got > 0) {
        // A pause seen late only delays the resumption until the ring runs dry (below).
        if (t.paused.load(std::memory_order_relaxed) && t.ring.Free() >= t.ring.Capacity() / 2) {
          resume();
        }
        return got;
      }
      // Nothing buffered: a paused transfer must go on before there is anything to wait for.
      // Either the pausing writer saw the room the last Take made, or this sees its pause.
      resume();
      std::unique_lock<std::mutex> lock(t.mu);
      while (true) {
        // Announce the wait, then look again: a writer that added bytes in between either
        // is seen here or sees the announcement and wakes this reader (once).
        t.readerWaiting.store(true);
        if (t.ring.Unread() > 0 || t.closed.load() || t.ctxDone.load()) break;
        if (t.done) {
          t.readerWaiting.store(false);
          if (t.err) return t.err;
          return size_t{0};
        }
        t.cv.wait(lock);
      }
      t.readerWaiting.store(false);
    }
  }

  void Close() override {
    if (t_->closed.exchange(true)) return;
    abortIfRunning(ErrClosed);
    t_->Wake();
  }

 private:
  void abortIfRunning(Error err) {
    bool running;
    {
      std::lock_guard<std::mutex> lock(t_->mu);
      running = !t_->done;
    }
    if (!running) return;
    if (auto core = t_->core.lock()) core->Post(Command{Cmd::Abort, t_, std::move(err)});
  }

  // Asks the worker to resume a paused transfer once there is room again (at least half the
  // ring), at most once per pause.
  void resume() {
    Transfer& t = *t_;
    if (!t.paused.load() || t.unpauseAsked.load()) return;
    if (t.unpauseAsked.exchange(true)) return;
    if (auto core = t.core.lock()) core->Post(Command{Cmd::Unpause, t_, nullptr});
  }

  std::shared_ptr<Transfer> t_;
};

}  // namespace

std::unique_ptr<BodyReader> NewBody(std::shared_ptr<Transfer> t) {
  return std::make_unique<CurlBody>(std::move(t));
}

}  // namespace qv::net::transfer
