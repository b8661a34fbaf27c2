#include "internal/testing/raw_http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace qv::testing {
namespace {

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

bool sendAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

std::string reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 404:
      return "Not Found";
    case 416:
      return "Range Not Satisfiable";
    default:
      return "Status";
  }
}

// Reads the request head (up to the blank line), giving up after 5 s of silence.
bool readHead(int fd, std::string* head) {
  char buf[4096];
  while (head->find("\r\n\r\n") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return false;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    head->append(buf, static_cast<size_t>(n));
    if (head->size() > (1 << 20)) return false;
  }
  return true;
}

RawRequest parse(const std::string& head) {
  RawRequest r;
  size_t end = head.find("\r\n");
  std::string line = head.substr(0, end);
  size_t sp1 = line.find(' ');
  size_t sp2 = line.find(' ', sp1 + 1);
  r.method = line.substr(0, sp1);
  r.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t pos = end + 2;
  while (pos < head.size()) {
    size_t eol = head.find("\r\n", pos);
    if (eol == std::string::npos || eol == pos) break;
    std::string field = head.substr(pos, eol - pos);
    size_t colon = field.find(':');
    if (colon != std::string::npos) {
      size_t v = field.find_first_not_of(' ', colon + 1);
      r.headers.emplace_back(field.substr(0, colon),
                             v == std::string::npos ? std::string() : field.substr(v));
    }
    pos = eol + 2;
  }
  return r;
}

}  // namespace

std::string RawRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalFold(k, name)) return v;
  }
  return {};
}

RawHTTPServer::RawHTTPServer(Handler handler) : handler_(std::move(handler)) {
  std::tie(done_, cancel_) = WithCancel(Background());
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 16) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::pipe2(wakePipe_, O_CLOEXEC) != 0) {
    std::abort();  // a test machine without a loopback interface cannot run these tests
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::jthread([this] { serve(); });
}

RawHTTPServer::~RawHTTPServer() {
  Stop();
  ::close(listenFd_);
  ::close(wakePipe_[0]);
  ::close(wakePipe_[1]);
}

void RawHTTPServer::Stop() {
  if (done_.Done()) return;
  cancel_();
  char c = 0;
  (void)::write(wakePipe_[1], &c, 1);
  if (thread_.joinable()) thread_.join();
}

std::string RawHTTPServer::URL(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<RawRequest> RawHTTPServer::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

void RawHTTPServer::serve() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0 || done_.Done()) return;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    handle(fd);
    ::close(fd);
  }
}

void RawHTTPServer::handle(int fd) {
  std::string head;
  if (!readHead(fd, &head)) return;
  RawRequest req = parse(head);
  {
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(req);
  }
  RawReply reply = handler_(req);
  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) +
                    "\r\nConnection: close\r\n";
  for (const auto& [k, v] : reply.headers) out += k + ": " + v + "\r\n";
  if (reply.contentLength == -1) {
    out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
  } else if (reply.contentLength >= 0) {
    out += "Content-Length: " + std::to_string(reply.contentLength) + "\r\n";
  }
  out += "\r\n";
  if (!sendAll(fd, out.data(), out.size())) return;
  size_t limit = std::min(reply.body.size(), reply.cutAfter);
  size_t piece = reply.pieceSize == 0 ? limit : reply.pieceSize;
  for (size_t sent = 0; sent < limit;) {
    if (reply.beforePiece) reply.beforePiece(sent);
    if (done_.Done()) return;
    size_t n = std::min(piece, limit - sent);
    if (!sendAll(fd, reply.body.data() + sent, n)) return;
    sent += n;
  }
  ::shutdown(fd, SHUT_WR);
}

}  // namespace qv::testing
