#pragma once
// WSConn: the WebSocket connection over Boost.Beast, a template over its stream (plain TCP or
// TLS over TCP). Private to the WebSocket client: websocket_plain.cpp and websocket_tls.cpp
// each include it and instantiate one kind. The two heaviest of Beast's operations, reading a
// message and the upgrade, are started through `StartRead` and `StartUpgrade` with a handler
// of one type-erased kind, and instantiated in units of their own (websocket_read.cpp,
// websocket_upgrade*.cpp), so that no one unit holds all of the library's instantiations.
//
// Every socket operation runs on the connection's own I/O thread; callers post an operation
// and wait for its completion or their context. A hostile peer cannot hold a caller: a close
// frame answers a pending read at once; once close frames are exchanged, or the peer broke the
// protocol, the TCP connection is dropped at once instead of waiting for the server to end it;
// an exception thrown on the I/O thread fails the pending operations instead of the process.
//
// Lock order: readMu_ or writeMu_, then opMu_. shutdownMu_ is taken alone. The I/O thread
// takes opMu_ only to mark the connection closed.

// Asio uses thread fences, which ThreadSanitizer builds warn about; the fences are Asio's own.
#if defined(__GNUC__) && !defined(__clang__) && defined(__SANITIZE_THREAD__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <functional>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

#include "internal/base/sync.h"
#include "internal/net/errors.h"
#include "internal/net/websocket_dial.h"

namespace qv::net::wsdetail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// The TCP stream under every connection. Its own rate policy type gives it an own closing
// step (below): the stock one waits for the server to end the connection, which a hostile
// server never does.
struct ClosingPolicy : beast::unlimited_rate_policy {};
using ClientTCP = beast::basic_stream<tcp, asio::any_io_executor, ClosingPolicy>;

// The last step of a closing handshake, or of a failed connection: the close frames are
// exchanged (or the peer broke the protocol), so the client drops the connection at once.
template <class Handler>
void async_teardown(beast::role_type, ClientTCP& stream, Handler&& handler) {
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  stream.socket().close(ec);
  asio::post(stream.get_executor(),
             beast::bind_front_handler(std::forward<Handler>(handler), beast::error_code{}));
}

using PlainWS = websocket::stream<ClientTCP, false>;  // no permessage-deflate: never offered

using Done = std::function<void(beast::error_code)>;
using DoneBytes = std::function<void(beast::error_code, size_t)>;

// Start Beast's read of a whole message into `buf` and the upgrade handshake on `ws`; defined
// for PlainWS and the TLS stream in units of their own.
template <class WS>
void StartRead(WS& ws, beast::flat_buffer& buf, DoneBytes done);
template <class WS>
void StartUpgrade(WS& ws, websocket::response_type& res, const std::string& host,
                  const std::string& target, Done done);

// The completion of one posted operation.
struct OpState {
  Event done;
  bool claimed = false;  // I/O thread only: the result is being or has been delivered
  beast::error_code ec;  // set before done
  bool text = false;     // ReadMessage: set before done
  int closeCode = 0;     // ReadMessage after a close frame
  std::string closeReason;
  beast::flat_buffer buf;
};

template <class WS>
class WSConn final : public Conn {
 public:
  template <class MakeStream>
  WSConn(size_t readLimit, Clock* clock, MakeStream make)
      : work_(asio::make_work_guard(io_)),
        ws_(make(io_)),
        readLimit_(readLimit == 0 ? kDefaultReadLimit : readLimit),
        clock_(clock != nullptr ? clock : &RealClock()) {
    thread_ = std::jthread([this] { runIO(); });
  }
  ~WSConn() override { CloseNow(); }

  WS& Stream() { return ws_; }

  // Runs `start(done)` on the I/O thread, where `done(ec)` is the completion handler of the
  // operation it starts, and waits for it. When the context ends first the connection is
  // closed and the wait goes on, so nothing the operation uses goes away under it; the
  // context's error is then returned. The operation's own outcome is in `*ec`.
  template <class F>
  Error Step(const Context& ctx, F start, beast::error_code* ec) {
    auto st = std::make_shared<OpState>();
    Error err = run(ctx, st, [this, st, start]() mutable {
      start(Done([this, st](beast::error_code e) {
        if (claim(st)) deliver(st, e);
      }));
    });
    *ec = st->ec;
    return err;
  }

  // Connects to the first address that answers.
  Error Connect(const Context& ctx, const DialTarget& t, const DialOptions& opts) {
    auto& lowest = beast::get_lowest_layer(ws_);
    beast::error_code ec;
    for (const IPAddr& a : t.addrs) {
      IPAddr plain = a;
      plain.zone.clear();
      beast::error_code parseEc;
      tcp::endpoint ep(asio::ip::make_address(plain.String(), parseEc), t.port);
      if (parseEc) continue;
      Error err = Step(
          ctx,
          [&lowest, ep, &opts](auto done) {
            // A failed attempt leaves its socket open in an error state and of its own
            // family; each address gets a fresh one.
            lowest.close();
            lowest.expires_after(opts.ConnectTimeout);
            lowest.async_connect(ep, done);
          },
          &ec);
      if (err) return err;
      if (!ec) return nullptr;
    }
    return New("net: websocket dial " + t.hostHeader + ": " + ec.message());
  }

  // The HTTP upgrade. Only a complete answer with a status other than 101 is a refusal
  // (UpgradeError); no answer, or one the parser cannot take, fails with its own cause.
  Error Upgrade(const Context& ctx, const DialTarget& t, const DialOptions& opts) {
    Header extra = opts.Headers;
    websocket::response_type res;
    beast::error_code ec;
    Error err = Step(
        ctx,
        [this, extra, &res, &t](auto done) {
          ws_.set_option(websocket::stream_base::decorator([extra](websocket::request_type& req) {
            for (const auto& [name, value] : extra.Fields()) req.set(name, value);
          }));
          beast::get_lowest_layer(ws_).expires_after(seconds(30));
          StartUpgrade(ws_, res, t.hostHeader, t.target, std::move(done));
        },
        &ec);
    if (err) return err;
    if (ec == websocket::error::upgrade_declined) {
      Header headers;
      for (const auto& f : res) headers.Add(std::string(f.name_string()), std::string(f.value()));
      return MakeError<UpgradeError>(static_cast<int>(res.result_int()), std::move(headers),
                                     res.body());
    }
    if (ec) return New("net: websocket upgrade with " + t.hostHeader + ": " + ec.message());
    for (const auto& f : res) {
      respHeaders_.Add(std::string(f.name_string()), std::string(f.value()));
    }
    // Shared: the I/O thread may still be inside Set when this thread returns.
    auto ready = std::make_shared<Event>();
    asio::post(io_, [this, ready] {
      beast::get_lowest_layer(ws_).expires_never();
      ws_.read_message_max(readLimit_);
      ws_.control_callback(
          [this](websocket::frame_type kind, beast::string_view) { onControl(kind); });
      ready->Set();
    });
    ready->Wait();
    return nullptr;
  }

  Result<Message> ReadMessage(const Context& ctx) override {
    std::lock_guard<std::mutex> reading(readMu_);
    if (readErr_) return readErr_;
    auto st = std::make_shared<OpState>();
    Error err = run(ctx, st, [this, st] {
      reading_ = st;
      StartRead(ws_, st->buf, [this, st](beast::error_code ec, size_t) {
        if (reading_ == st) reading_.reset();
        if (!claim(st)) return;  // a close frame or a failure answered the read already
        st->text = ws_.got_text();
        if (ec == websocket::error::closed) {
          st->closeCode = ws_.reason().code;
          st->closeReason = std::string(ws_.reason().reason.c_str());
        }
        deliver(st, ec);
      });
    });
    if (err) return err;
    Result<Message> r = readResult(*st);
    if (!r) readErr_ = r.error();
    return r;
  }

  Error WriteMessage(const Context& ctx, MessageType type, std::string_view data) override {
    std::lock_guard<std::mutex> writing(writeMu_);
    auto st = std::make_shared<OpState>();
    Error err = run(ctx, st, [this, st, type, data] {
      ws_.text(type == MessageType::Text);
      ws_.async_write(asio::buffer(data.data(), data.size()),
                      [this, st](beast::error_code ec, size_t) {
                        if (claim(st)) deliver(st, ec);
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
          pending_.push_back(st);
          ws_.async_close(cr, [this, st](beast::error_code ec) {
            if (claim(st)) deliver(st, ec);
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
  // Posts `start` and waits for its completion; when the context ends first, closes the
  // connection and still waits.
  template <class F>
  Error run(const Context& ctx, const std::shared_ptr<OpState>& st, F start) {
    {
      std::lock_guard<std::mutex> lock(opMu_);
      if (closed_) return ErrClosed;
      asio::post(io_, [this, st, start = std::move(start)]() mutable {
        pending_.push_back(st);
        start();
      });
    }
    if (Error err = st->done.Wait(ctx)) {
      closeAsync();
      st->done.Wait();
      return err;
    }
    if (st->ec && closedLocally_.load()) return ErrClosed;
    return nullptr;
  }

  // I/O thread: takes the right to deliver `st`'s result; false when it was delivered.
  bool claim(const std::shared_ptr<OpState>& st) {
    if (st->claimed) return false;
    st->claimed = true;
    pending_.erase(std::remove(pending_.begin(), pending_.end(), st), pending_.end());
    return true;
  }

  static void deliver(const std::shared_ptr<OpState>& st, beast::error_code ec) {
    st->ec = ec;
    st->done.Set();
  }

  // I/O thread: a control frame arrived. A close frame answers the pending read at once,
  // whether or not Beast can still send the reply; a close code no protocol defines fails
  // the connection.
  void onControl(websocket::frame_type kind) {
    if (kind != websocket::frame_type::close) return;
    std::shared_ptr<OpState> st = reading_;
    if (!st || !claim(st)) return;
    int code = ws_.reason().code;
    if (code > 4999) {
      failConnection();
      deliver(st, websocket::error::bad_close_code);
      return;
    }
    st->closeCode = code;
    st->closeReason = std::string(ws_.reason().reason.c_str());
    deliver(st, websocket::error::closed);
  }

  Result<Message> readResult(OpState& st) {
    if (st.ec == websocket::error::closed)
      return MakeError<CloseError>(st.closeCode, st.closeReason);
    if (st.ec == websocket::error::message_too_big) {
      closeAsync();
      return WrapText("net: websocket message exceeds the read limit of " +
                          std::to_string(readLimit_) + " bytes",
                      Error(ErrMessageTooLarge));
    }
    if (st.ec) return opError("read", st.ec);
    Message m;
    m.Type = st.text ? MessageType::Text : MessageType::Binary;
    m.Data = beast::buffers_to_string(st.buf.data());
    return m;
  }

  // Runs the I/O loop. A handler that throws (an allocation that fails, say) ends the
  // connection, not the process: every waiting operation fails and no new one starts.
  void runIO() {
    for (;;) {
      try {
        io_.run();
        return;
      } catch (...) {
        failConnection();
        auto failed = std::move(pending_);
        pending_.clear();
        for (auto& st : failed) {
          if (!st->claimed) {
            st->claimed = true;
            deliver(st, make_error_code(beast::errc::not_enough_memory));
          }
        }
      }
    }
  }

  // I/O thread: drops the connection without a closing handshake; later operations fail
  // with ErrClosed.
  void failConnection() {
    {
      std::lock_guard<std::mutex> lock(opMu_);
      closed_ = true;
      if (abortClose_) abortClose_();
    }
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).socket().close(ec);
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
  Error readErr_;                // guarded by readMu_: the read that ended the connection
  std::mutex opMu_;        // guards closed_, closing_, abortClose_ and the posting of operations
  bool closed_ = false;    // guarded by opMu_
  bool closing_ = false;   // a Close has begun; guarded by opMu_
  CancelFunc abortClose_;  // ends that Close's wait for the answer; guarded by opMu_
  Clock* clock_;
  std::atomic<bool> closedLocally_{false};
  std::vector<std::shared_ptr<OpState>> pending_;  // I/O thread only: operations under way
  std::shared_ptr<OpState> reading_;               // I/O thread only: the read under way
  std::mutex shutdownMu_;
  std::jthread thread_;
};

}  // namespace qv::net::wsdetail
