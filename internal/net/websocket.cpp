// WebSocket client over Boost.Beast: every socket operation runs on the connection's own I/O
// thread; callers post an operation and wait for its completion or their context.

// Asio uses thread fences, which ThreadSanitizer builds warn about; the fences are Asio's own.
#if defined(__GNUC__) && !defined(__clang__) && defined(__SANITIZE_THREAD__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include "internal/net/websocket.h"

#include <openssl/ssl.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <mutex>
#include <thread>
#include <tuple>

#include "internal/base/gofmt.h"
#include "internal/base/sync.h"
#include "internal/net/errors.h"
#include "internal/net/url.h"

namespace qv::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

using PlainWS = websocket::stream<beast::tcp_stream>;
using SecureWS = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// The completion of one posted operation.
struct OpState {
  Event done;
  beast::error_code ec;  // set before done
  bool text = false;     // ReadMessage: set before done
  int closeCode = 0;     // ReadMessage after a close frame
  std::string closeReason;
  beast::flat_buffer buf;
};

template <class WS>
class WSConn final : public Conn {
 public:
  static constexpr bool kTLS = std::is_same_v<WS, SecureWS>;

  WSConn(size_t readLimit, ssl::context* tls, Clock* clock)
      : work_(asio::make_work_guard(io_)),
        ws_(makeStream(tls)),
        readLimit_(readLimit),
        clock_(clock != nullptr ? clock : &RealClock()) {
    thread_ = std::jthread([this] { io_.run(); });
  }
  ~WSConn() override { CloseNow(); }

  Error Handshake(const Context& ctx, const std::vector<IPAddr>& addrs, uint16_t port,
                  const std::string& host, const std::string& hostHeader, const std::string& target,
                  const DialOptions& opts);

  Result<Message> ReadMessage(const Context& ctx) override {
    std::lock_guard<std::mutex> reading(readMu_);
    auto st = std::make_shared<OpState>();
    Error err = run(ctx, st, [this, st] {
      ws_.async_read(st->buf, [this, st](beast::error_code ec, size_t) {
        st->ec = ec;
        st->text = ws_.got_text();
        if (ec == websocket::error::closed) {
          st->closeCode = ws_.reason().code;
          st->closeReason = std::string(ws_.reason().reason.c_str());
        }
        st->done.Set();
      });
    });
    if (err) return err;
    if (st->ec == websocket::error::closed) {
      return MakeError<CloseError>(st->closeCode, st->closeReason);
    }
    if (st->ec == websocket::error::message_too_big) {
      closeAsync();
      return WrapText("net: websocket message exceeds the read limit of " +
                          std::to_string(readLimit_) + " bytes",
                      Error(ErrMessageTooLarge));
    }
    if (st->ec) return opError("read", st->ec);
    Message m;
    m.Type = st->text ? MessageType::Text : MessageType::Binary;
    m.Data = beast::buffers_to_string(st->buf.data());
    return m;
  }

  Error WriteMessage(const Context& ctx, MessageType type, std::string_view data) override {
    std::lock_guard<std::mutex> writing(writeMu_);
    auto st = std::make_shared<OpState>();
    Error err = run(ctx, st, [this, st, type, data] {
      ws_.text(type == MessageType::Text);
      ws_.async_write(asio::buffer(data.data(), data.size()), [st](beast::error_code ec, size_t) {
        st->ec = ec;
        st->done.Set();
      });
    });
    if (err) return err;
    if (st->ec) return opError("write", st->ec);
    return nullptr;
  }

  Error Close(int code, std::string_view reason) override {
    auto st = std::make_shared<OpState>();
    Context answered;
    CancelFunc stopWaiting;
    {
      std::lock_guard<std::mutex> lock(opMu_);
      if (closed_ || closing_) {
        // Already closed, or another Close is waiting for the peer: nothing more to send.
        closing_ = true;
        st.reset();
      } else {
        closing_ = true;
        websocket::close_reason cr(static_cast<websocket::close_code>(code));
        cr.reason = std::string(reason);
        asio::post(io_, [this, st, cr] {
          ws_.async_close(cr, [st](beast::error_code ec) {
            st->ec = ec;
            st->done.Set();
          });
        });
        // Wait for the peer's answer only briefly; CloseNow cuts the wait short, and the
        // socket closes in any case. The lock is not held while waiting.
        std::tie(answered, stopWaiting) = WithTimeout(Background(), seconds(5), *clock_);
        abortClose_ = stopWaiting;
      }
    }
    Error result;
    if (st) {
      Error waitErr = st->done.Wait(answered);
      bool cut = false;
      {
        std::lock_guard<std::mutex> lock(opMu_);
        abortClose_ = nullptr;
        cut = closed_;  // CloseNow ran meanwhile
        if (!closed_) {
          closed_ = true;
          asio::post(io_, [this] { closeSocket(); });
        }
      }
      stopWaiting();
      if (cut) {
        result = ErrClosed;
      } else if (waitErr) {
        result = New("net: websocket close: no answer");
      } else if (st->ec && st->ec != asio::error::operation_aborted) {
        result = opError("close", st->ec);
      }
    }
    shutdown();
    return result;
  }

  void CloseNow() override {
    closeAsync();
    shutdown();
  }

  const Header& ResponseHeaders() const override { return respHeaders_; }

 private:
  WS makeStream(ssl::context* tls);  // one I/O thread: no strand needed

  // Posts `start` and waits for its completion; when the context ends first, closes the
  // connection and still waits, so nothing the operation uses goes away under it.
  template <class F>
  Error run(const Context& ctx, const std::shared_ptr<OpState>& st, F start) {
    {
      std::lock_guard<std::mutex> lock(opMu_);
      if (closed_) return ErrClosed;
      asio::post(io_, std::move(start));
    }
    if (Error err = st->done.Wait(ctx)) {
      closeAsync();
      st->done.Wait();
      return err;
    }
    if (st->ec && closedLocally_.load()) return ErrClosed;
    return nullptr;
  }

  void closeAsync() {
    std::lock_guard<std::mutex> lock(opMu_);
    if (closed_) return;
    closed_ = true;
    if (abortClose_) abortClose_();  // a Close waiting for the peer's answer stops waiting
    asio::post(io_, [this] { closeSocket(); });
  }

  void closeSocket() {
    closedLocally_ = true;
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).close();
  }

  // Lets the I/O thread finish every pending handler, then joins it.
  void shutdown() {
    std::lock_guard<std::mutex> lock(shutdownMu_);
    work_.reset();
    if (thread_.joinable()) thread_.join();
  }

  Error opError(const char* op, const beast::error_code& ec) {
    if (closedLocally_.load()) return ErrClosed;
    return New(std::string("net: websocket ") + op + ": " + ec.message());
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  WS ws_;  // used on the I/O thread only
  size_t readLimit_;
  Header respHeaders_;           // fixed after the handshake
  std::mutex readMu_, writeMu_;  // one reader and one writer at a time
  std::mutex opMu_;              // guards closed_, closing_, abortClose_ and the posting of operations
  bool closed_ = false;          // guarded by opMu_
  bool closing_ = false;         // a Close has begun; guarded by opMu_
  CancelFunc abortClose_;        // ends that Close's wait for the answer; guarded by opMu_
  Clock* clock_;
  std::atomic<bool> closedLocally_{false};
  std::mutex shutdownMu_;
  std::jthread thread_;
};

template <>
PlainWS WSConn<PlainWS>::makeStream(ssl::context*) {
  return PlainWS(beast::tcp_stream(io_));
}
template <>
SecureWS WSConn<SecureWS>::makeStream(ssl::context* tls) {
  return SecureWS(beast::ssl_stream<beast::tcp_stream>(beast::tcp_stream(io_), *tls));
}

// Runs one step of the dial on the I/O thread and waits for it under the context.
template <class F>
beast::error_code step(asio::io_context& io, const Context& ctx, F start,
                       const std::function<void()>& abort, Error* ctxErr) {
  if (Error err = ctx.Err()) {
    *ctxErr = err;
    return {};
  }
  auto st = std::make_shared<OpState>();
  asio::post(io, [st, start] {
    start([st](beast::error_code ec) {
      st->ec = ec;
      st->done.Set();
    });
  });
  if (Error err = st->done.Wait(ctx)) {
    *ctxErr = err;
    asio::post(io, abort);
    st->done.Wait();
  }
  return st->ec;
}

template <class WS>
Error WSConn<WS>::Handshake(const Context& ctx, const std::vector<IPAddr>& addrs, uint16_t port,
                            const std::string& host, const std::string& hostHeader,
                            const std::string& target, const DialOptions& opts) {
  auto& lowest = beast::get_lowest_layer(ws_);
  std::function<void()> abort = [this] { beast::get_lowest_layer(ws_).close(); };
  Error ctxErr;
  beast::error_code ec;
  for (const IPAddr& a : addrs) {
    IPAddr plain = a;
    plain.zone.clear();
    beast::error_code parseEc;
    tcp::endpoint ep(asio::ip::make_address(plain.String(), parseEc), port);
    if (parseEc) continue;
    ec = step(
        io_, ctx,
        [&lowest, ep, &opts](auto done) {
          // A failed attempt leaves its socket open in an error state and of its own family;
          // each address gets a fresh one.
          lowest.close();
          lowest.expires_after(opts.ConnectTimeout);
          lowest.async_connect(ep, done);
        },
        abort, &ctxErr);
    if (ctxErr) return ctxErr;
    if (!ec) break;
  }
  if (ec) return New("net: websocket dial " + hostHeader + ": " + ec.message());

  if constexpr (kTLS) {
    SSL* ssl = ws_.next_layer().native_handle();
    if (!ParseIP(host)) SSL_set_tlsext_host_name(ssl, host.c_str());
    ws_.next_layer().set_verify_mode(ssl::verify_peer);
    ws_.next_layer().set_verify_callback(ssl::host_name_verification(host));
    ec = step(
        io_, ctx,
        [this, &opts](auto done) {
          beast::get_lowest_layer(ws_).expires_after(opts.TLSHandshakeTimeout);
          ws_.next_layer().async_handshake(ssl::stream_base::client, done);
        },
        abort, &ctxErr);
    if (ctxErr) return ctxErr;
    if (ec) return New("net: websocket tls handshake with " + hostHeader + ": " + ec.message());
  }

  Header extra = opts.Headers;
  ws_.set_option(websocket::stream_base::decorator([extra](websocket::request_type& req) {
    for (const auto& [name, value] : extra.Fields()) req.set(name, value);
  }));
  websocket::response_type res;
  ec = step(
      io_, ctx,
      [this, &res, &hostHeader, &target](auto done) {
        beast::get_lowest_layer(ws_).expires_after(seconds(30));
        ws_.async_handshake(res, hostHeader, target, done);
      },
      abort, &ctxErr);
  if (ctxErr) return ctxErr;
  Header headers;
  for (const auto& f : res) headers.Add(std::string(f.name_string()), std::string(f.value()));
  if (ec) {
    int status = static_cast<int>(res.result_int());
    if (status != 0 && status != 101) {
      return MakeError<UpgradeError>(status, std::move(headers), res.body());
    }
    return New("net: websocket upgrade with " + hostHeader + ": " + ec.message());
  }
  respHeaders_ = std::move(headers);
  auto st = std::make_shared<OpState>();
  asio::post(io_, [this, st] {
    beast::get_lowest_layer(ws_).expires_never();
    ws_.read_message_max(readLimit_);
    st->done.Set();
  });
  st->done.Wait();
  return nullptr;
}

}  // namespace

Result<std::unique_ptr<Conn>> DialWebSocket(const Context& ctx, std::string_view rawURL,
                                            const DialOptions& opts) {
  // A context that has already ended opens no connection at all.
  if (Error err = ctx.Err()) return err;
  auto u = ParseURL(rawURL);
  if (!u) return Wrap(u.error(), "net: websocket");
  bool tls = u->Scheme == "wss" || u->Scheme == "https";
  if (!tls && u->Scheme != "ws" && u->Scheme != "http") {
    return New("net: websocket: unsupported scheme " + Quote(u->Scheme));
  }
  std::string host = u->Hostname();
  if (host.empty()) return New("net: websocket: URL has no host");
  if (Error err = ValidateHeader(opts.Headers)) return err;
  std::string portText = u->Port().empty() ? (tls ? "443" : "80") : u->Port();
  int port = 0;
  for (char c : portText) port = port * 10 + (c - '0');
  if (port <= 0 || port > 65535) return New("net: websocket: invalid port " + Quote(portText));
  std::string hostPort = JoinHostPort(host, portText);
  std::string hostHeader = u->Host;
  std::string target = u->RequestURI();

  DialFunc dial = opts.Dial ? opts.Dial : DirectDialer();
  auto addrs = dial(ctx, "tcp", hostPort);
  if (!addrs) return Wrap(addrs.error(), "net: websocket");
  if (addrs->empty()) return New("net: websocket: no address for " + host);

  if (tls) {
    ssl::context tlsCtx(ssl::context::tls_client);
    tlsCtx.set_default_verify_paths();
    if (!opts.CAFile.empty()) {
      beast::error_code ec;
      tlsCtx.load_verify_file(opts.CAFile, ec);
      if (ec) return New("net: websocket: read " + opts.CAFile + ": " + ec.message());
    }
    auto c = std::make_unique<WSConn<SecureWS>>(opts.ReadLimit, &tlsCtx, opts.Clock);
    if (Error err = c->Handshake(ctx, *addrs, static_cast<uint16_t>(port), host, hostHeader, target,
                                 opts)) {
      return err;
    }
    return std::unique_ptr<Conn>(std::move(c));
  }
  auto c = std::make_unique<WSConn<PlainWS>>(opts.ReadLimit, nullptr, opts.Clock);
  if (Error err =
          c->Handshake(ctx, *addrs, static_cast<uint16_t>(port), host, hostHeader, target, opts)) {
    return err;
  }
  return std::unique_ptr<Conn>(std::move(c));
}

}  // namespace qv::net
