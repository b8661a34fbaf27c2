// Asio uses thread fences, which ThreadSanitizer builds warn about; the fences are Asio's own.
#if defined(__GNUC__) && !defined(__clang__) && defined(__SANITIZE_THREAD__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif
#include "internal/testing/ws_server.h"

#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <mutex>
#include <thread>
#include <vector>

namespace qv::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// State shared by the server, the accept thread and the session threads. Those threads hold a raw
// pointer to it, so Stop must join them all before it goes.
struct WSServer::Impl {
  WSServerOptions opts;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  // Kept as a plain number so Stop can shut the socket down while the accept thread blocks in
  // accept.
  int listenFd = -1;
  // Every session gets `done`; `cancel` ends it when the server stops.
  Context done;
  CancelFunc cancel;
  std::jthread acceptThread;
  std::mutex mu;
  std::vector<std::jthread> sessions;  // guarded by mu
  std::vector<int> fds;                // guarded by mu: open session sockets
  std::vector<HTTPRequest> upgrades;   // guarded by mu
  bool stopping = false;               // guarded by mu

  void acceptLoop();
  void serve(tcp::socket& sock);
};

namespace {

// A WebSocket stream over a socket it only refers to; the socket lives in the session thread's
// lambda.
class Session final : public WSSession {
 public:
  Session(tcp::socket& sock, HTTPRequest upgrade, Context done)
      : ws_(sock), upgrade_(std::move(upgrade)), done_(std::move(done)) {}

  websocket::stream<tcp::socket&>& ws() { return ws_; }
  const HTTPRequest& Upgrade() const override { return upgrade_; }
  const Context& Done() const override { return done_; }

  Result<WSMessage> Read() override {
    beast::flat_buffer buf;
    beast::error_code ec;
    ws_.read(buf, ec);
    if (ec) {
      // Only a close frame from the peer records a code; other errors leave peerCode_ at 0.
      if (ec == websocket::error::closed) peerCode_ = ws_.reason().code;
      return New("ws server: read: " + ec.message());
    }
    // got_text tells whether the message came in text frames; a binary message gives text false.
    return WSMessage{ws_.got_text(), beast::buffers_to_string(buf.data())};
  }

  Error Write(const WSMessage& m) override {
    beast::error_code ec;
    // Sets the frame type for this write and any later one.
    ws_.text(m.text);
    ws_.write(asio::buffer(m.data), ec);
    if (ec) return New("ws server: write: " + ec.message());
    return nullptr;
  }

  Error Close(int code, std::string_view reason) override {
    beast::error_code ec;
    websocket::close_reason cr(static_cast<websocket::close_code>(code));
    cr.reason = std::string(reason);
    ws_.close(cr, ec);
    if (ec) return New("ws server: close: " + ec.message());
    return nullptr;
  }

  // The socket itself is closed later, by the session thread, after serve returns.
  void Drop() override { ::shutdown(ws_.next_layer().native_handle(), SHUT_RDWR); }
  int PeerCloseCode() const override { return peerCode_; }

 private:
  websocket::stream<tcp::socket&> ws_;
  HTTPRequest upgrade_;
  Context done_;
  int peerCode_ = 0;
};

}  // namespace

void WSServer::Impl::serve(tcp::socket& sock) {
  beast::flat_buffer buf;
  http::request<http::string_body> req;
  beast::error_code ec;
  http::read(sock, buf, req, ec);
  if (ec) return;
  HTTPRequest rec;
  rec.method = std::string(req.method_string());
  rec.target = std::string(req.target());
  // Drops the query: "/ws?x=1" gives "/ws". Without a '?', find gives npos and substr keeps the
  // whole target.
  rec.path = rec.target.substr(0, rec.target.find('?'));
  for (const auto& f : req) {
    rec.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  }
  // If the peer's address cannot be read, the default endpoint Asio returns gives port 0.
  rec.remote_port = sock.remote_endpoint(ec).port();
  {
    std::lock_guard<std::mutex> lock(mu);
    // Each request is recorded before it is refused or accepted, so tests also see refused
    // upgrades.
    upgrades.push_back(rec);
  }
  // A request that is not an upgrade gets 400 even when no refusal status is set.
  if (opts.refuse_status != 0 || !websocket::is_upgrade(req)) {
    http::response<http::string_body> res{
        static_cast<http::status>(opts.refuse_status != 0 ? opts.refuse_status : 400),
        req.version()};
    res.set(http::field::content_type, "text/plain");
    res.body() = opts.refuse_body;
    res.prepare_payload();
    // Only one request is read per connection, so the response asks the client to close.
    res.keep_alive(false);
    http::write(sock, res, ec);
    sock.shutdown(tcp::socket::shutdown_both, ec);
    return;
  }
  Session s(sock, std::move(rec), done);
  // accept takes the request already read instead of reading it again from the socket.
  s.ws().accept(req, ec);
  if (ec) return;
  if (opts.script) opts.script(s);
  // When the script or the peer has closed, is_open is false and nothing more is sent.
  if (s.ws().is_open()) s.ws().close(websocket::close_code::normal, ec);
}

void WSServer::Impl::acceptLoop() {
  for (;;) {
    beast::error_code ec;
    tcp::socket sock(io);
    // Blocks until a connection arrives or Stop shuts down the listening socket.
    acceptor.accept(sock, ec);
    // Checked under mu: a connection accepted once Stop has begun is closed by the socket's
    // destructor, and no session starts that Stop would miss.
    std::lock_guard<std::mutex> lock(mu);
    if (stopping) return;
    if (ec) continue;
    int fd = sock.native_handle();
    // Registered under the lock Stop takes, so Stop's shutdown loop reaches every open session
    // socket.
    fds.push_back(fd);
    // The lambda owns the socket for the whole session.
    sessions.emplace_back([this, fd, s = std::move(sock)]() mutable {
      serve(s);
      // Forget the descriptor before it closes, so Stop never shuts down a reused number.
      {
        std::lock_guard<std::mutex> lock(mu);
        fds.erase(std::find(fds.begin(), fds.end(), fd));
      }
      beast::error_code ec;
      s.close(ec);
    });
  }
}

WSServer::WSServer(WSServerOptions opts) : impl_(std::make_shared<Impl>()) {
  impl_->opts = std::move(opts);
  std::tie(impl_->done, impl_->cancel) = WithCancel(Background());
  // Port 0 lets the system choose one; port_ reads it back after listen.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->listenFd = impl_->acceptor.native_handle();
  port_ = impl_->acceptor.local_endpoint().port();
  // A raw pointer, because the destructor's Stop joins this thread before impl_ can be freed.
  impl_->acceptThread = std::jthread([impl = impl_.get()] { impl->acceptLoop(); });
}

WSServer::~WSServer() { Stop(); }

void WSServer::Stop() {
  std::vector<std::jthread> sessions;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    // Only the first call does the work; a second Stop, such as the destructor's, returns at once.
    if (impl_->stopping) return;
    impl_->stopping = true;
    // Breaks the blocked accept and every blocked session read or write.
    ::shutdown(impl_->listenFd, SHUT_RDWR);
    for (int fd : impl_->fds) ::shutdown(fd, SHUT_RDWR);
  }
  // Scripts that wait on Done wake here, after their sockets were shut down.
  impl_->cancel();
  if (impl_->acceptThread.joinable()) impl_->acceptThread.join();
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    // Swapped out under the lock and joined outside it, because each session thread takes mu to
    // forget its descriptor before it ends.
    sessions.swap(impl_->sessions);
  }
  // Destroying a jthread joins it.
  sessions.clear();  // joins
}

std::string WSServer::URL(std::string_view path) const {
  return "ws://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<HTTPRequest> WSServer::Upgrades() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->upgrades;
}

}  // namespace qv::testing
