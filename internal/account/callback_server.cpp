/*
 * Serves one HTTP/1.x request per connection over an IPv4 TCP listener: ListenTCP binds the socket
 * and wraps it in tcpListener, and callbackServer's accept thread hands each connection to its own
 * task. That task reads the head, routes it by exact path to the handler or a canned error, writes
 * one reply and half-closes. Every blocking wait polls an eventfd beside its socket, so Close and
 * Shutdown wake it at once instead of waiting on a quiet client.
 */
#include "internal/account/callback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <utility>

#include "internal/base/strings.h"

namespace qv::account {
namespace {

// A head whose blank line ends past this many bytes gets 431.
constexpr size_t maxHeadBytes = 8192;
constexpr int maxConnections = 8;
// One deadline per connection, shared by reading the head and sending the reply.
constexpr auto connectionTime = std::chrono::seconds(10);

// Reads errno, so callers build it right after the failing call.
Error sysError(const std::string& what) {
  return qv::New("account: " + what + ": " + std::strerror(errno));
}

// The system's TCP listener. The socket is non-blocking: Accept waits in poll on it and on an
// eventfd that Close makes readable, so Close wakes it at once; the socket itself is closed by
// Close when no Accept is using it, else by that Accept as it wakes, so the port is free as
// soon as the listener is closed.
class tcpListener final : public Listener {
 public:
  tcpListener(int fd, int wake, std::string addr) : fd_(fd), wake_(wake), addr_(std::move(addr)) {}
  ~tcpListener() override {
    Close();
    std::lock_guard lock(mu_);
    if (fd_ >= 0) ::close(fd_);
    ::close(wake_);
  }

  std::string Addr() const override { return addr_; }

  Result<int> Accept() override {
    // Loops because readiness can be spurious: accept4 on the non-blocking socket then fails with
    // EAGAIN, or with ECONNABORTED if the client left, and polling starts over.
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (closed_) return qv::New("account: listener closed");
        inAccept_ = true;
      }
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      // No timeout: only a connection or Close's eventfd write ends the wait. Nothing reads the
      // eventfd back, so once written it stays readable.
      int n = ::poll(fds, 2, -1);
      std::lock_guard lock(mu_);
      inAccept_ = false;
      // Closed wins over a pending connection, and the socket is closed here because Close left it
      // to this call.
      if (closed_) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        return qv::New("account: listener closed");
      }
      if (n < 0 && errno != EINTR) return sysError("poll");
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (c >= 0) return c;
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED) {
        return sysError("accept");
      }
    }
  }

  void Close() override {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    uint64_t one = 1;
    [[maybe_unused]] ssize_t w = ::write(wake_, &one, sizeof one);
    // With an Accept inside poll, closing the socket is left to that Accept.
    if (!inAccept_ && fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }

 private:
  std::mutex mu_;
  int fd_;          // guarded by mu_ once Close may run; -1 once closed
  const int wake_;  // an eventfd
  const std::string addr_;
  bool closed_ = false;    // guarded by mu_
  bool inAccept_ = false;  // guarded by mu_
};

const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 431:
      return "Request Header Fields Too Large";
    default:
      return "Error";
  }
}

// Waits until `fd` is ready for `events`, the server shuts down, or `deadline` passes.
bool waitReady(int fd, short events, int wake, std::chrono::steady_clock::time_point deadline) {
  // Recomputes the time left on each pass, so retrying after EINTR never extends the deadline; a
  // readable wake descriptor gives false even when fd is ready too.
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd fds[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
    int n = ::poll(fds, 2, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || fds[1].revents != 0) return false;
    return true;
  }
}

}  // namespace

Result<std::unique_ptr<Listener>> ListenTCP(const std::string& network,
                                            const std::string& address) {
  if (network != "tcp" && network != "tcp4") {
    return qv::New("account: listen " + network + ": unsupported network");
  }
  size_t colon = address.rfind(':');
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  int port = -1;
  // One to five characters must follow the last colon; a non-digit sets 100000, which later digits
  // only grow, so "1:8a" fails the range check while "1:8080" gives 8080.
  if (colon != std::string::npos && colon + 1 < address.size() && colon + 6 > address.size()) {
    port = 0;
    for (char c : address.substr(colon + 1)) {
      port = (c >= '0' && c <= '9') ? port * 10 + (c - '0') : 100000;
    }
  }
  if (port < 0 || port > 65535 ||
      ::inet_pton(AF_INET, address.substr(0, colon).c_str(), &sa.sin_addr) != 1) {
    return qv::New("account: listen " + address + ": not an IPv4 address and port");
  }
  sa.sin_port = htons(static_cast<uint16_t>(port));
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return sysError("socket");
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 16) != 0) {
    Error err = sysError("listen " + address);
    ::close(fd);
    return err;
  }
  // Reads back the bound address, so Addr reports the port the system chose when 0 was asked for.
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  char host[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &sa.sin_addr, host, sizeof host);
  int wake = ::eventfd(0, EFD_CLOEXEC);
  if (wake < 0) {
    Error err = sysError("eventfd");
    ::close(fd);
    return err;
  }
  return std::unique_ptr<Listener>(
      new tcpListener(fd, wake, std::string(host) + ":" + std::to_string(ntohs(sa.sin_port))));
}

callbackReply plainReply(int status, const std::string& message) {
  return callbackReply{status, "text/plain; charset=utf-8", message + "\n"};
}

std::string escapeHTML(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

callbackServer::callbackServer(std::shared_ptr<Listener> listener, std::string route,
                               Handler handler)
    : listener_(std::move(listener)), route_(std::move(route)), handler_(std::move(handler)) {
  // Created before the thread starts because acceptLoop reads wake_; if eventfd fails, wake_ stays
  // -1 and every connection is closed unanswered.
  wake_ = ::eventfd(0, EFD_CLOEXEC);
  acceptor_ = std::jthread([this] { acceptLoop(); });
}

callbackServer::~callbackServer() {
  Shutdown();
  if (wake_ >= 0) ::close(wake_);
}

void callbackServer::Shutdown() {
  if (stopped_.exchange(true)) return;
  // Closing the listener makes the blocked Accept fail, ending acceptLoop; the eventfd write then
  // makes every waitReady in serve give up.
  listener_->Close();
  if (wake_ >= 0) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t w = ::write(wake_, &one, sizeof one);
  }
  // Joined before conns_ stops, so no Spawn can follow Stop.
  if (acceptor_.joinable()) acceptor_.join();
  conns_.Stop();
}

void callbackServer::acceptLoop() {
  for (;;) {
    auto c = listener_->Accept();
    if (!c.has_value()) return;
    int fd = *c;
    // Only this thread increments active_, so no race can overrun the limit; tasks only decrement
    // it.
    if (stopped_.load() || wake_ < 0 || active_.load() >= maxConnections) {
      ::close(fd);
      continue;
    }
    ++active_;
    if (!conns_.Spawn([this, fd] {
          serve(fd);
          ::close(fd);
          --active_;
        })) {
      ::close(fd);
      --active_;
    }
  }
}

void callbackServer::serve(int fd) {
  const auto deadline = std::chrono::steady_clock::now() + connectionTime;
  std::string head;
  char buf[2048];
  size_t end = std::string::npos;
  // The size check comes before each read, so the head can pass maxHeadBytes by up to one buffer
  // before the loop stops; a 20000-byte head without a blank line stops there and gets 431.
  while ((end = head.find("\r\n\r\n")) == std::string::npos) {
    if (head.size() > maxHeadBytes) break;
    // Timeout, shutdown or a closed peer ends the connection without any reply.
    if (!waitReady(fd, POLLIN, wake_, deadline)) return;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    if (n <= 0) return;
    head.append(buf, static_cast<size_t>(n));
  }

  callbackReply reply;
  std::string_view line;
  if (end == std::string::npos || end > maxHeadBytes) {
    reply = plainReply(431, "request header too large");
  } else {
    line = std::string_view(head).substr(0, head.find("\r\n"));
    // METHOD SP TARGET SP HTTP/1.x, the target in origin form.
    size_t sp1 = line.find(' ');
    size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    std::string_view target =
        sp2 == std::string_view::npos ? std::string_view() : line.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string_view proto =
        sp2 == std::string_view::npos ? std::string_view() : line.substr(sp2 + 1);
    // An empty method, a missing second space, a target not starting with / or a protocol other
    // than HTTP/1.x gives 400. "GET /callback?state=ab HTTP/1.1" gives method GET, path /callback
    // and raw query state=ab.
    if (sp1 == 0 || target.empty() || target[0] != '/' || !proto.starts_with("HTTP/1.")) {
      reply = plainReply(400, "bad request");
    } else {
      size_t q = target.find('?');
      callbackRequest req{std::string(line.substr(0, sp1)), std::string(target.substr(0, q)),
                          q == std::string_view::npos ? "" : std::string(target.substr(q + 1))};
      // The path is compared undecoded and any method reaches the handler, which runs on this
      // connection's thread.
      reply = req.path == route_ ? handler_(req) : plainReply(404, "404 page not found");
    }
  }

  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) +
                    "\r\nContent-Type: " + reply.contentType +
                    "\r\nContent-Length: " + std::to_string(reply.body.size()) +
                    "\r\nCache-Control: no-store\r\nReferrer-Policy: no-referrer"
                    "\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n" +
                    reply.body;
  // Send may take only part of the reply on the non-blocking socket; a full buffer waits for
  // POLLOUT against the same deadline, and MSG_NOSIGNAL turns a vanished peer into an error
  // instead of SIGPIPE.
  size_t sent = 0;
  while (sent < out.size()) {
    ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      if (!waitReady(fd, POLLOUT, wake_, deadline)) return;
    } else {
      return;
    }
  }
  ::shutdown(fd, SHUT_WR);
}

}  // namespace qv::account
