#pragma once
// The HTTP client: requests, responses with a streamed body, the transport and the client.
//
// A `Transport` owns one connection pool and one worker thread that drives every transfer of
// the pool. `RoundTrip` sends one request and returns as soon as the response headers arrive;
// it never follows a redirect. The body is then read in pieces with `BodyReader::Read`, so SSE
// and audio streams are handed on as they arrive; the transfer pauses while the reader is
// behind by more than about a megabyte. The request's context governs the whole exchange:
// cancelling it ends a blocked connect, wait for headers or body read at once.
//
// Against a hostile server: the head and any trailers of an answer count against one limit
// (`MaxResponseHeaderBytes`, and at most 300 KB whatever it says, with no line over 100 KB),
// and too large a head fails with ErrHeaderTooLarge; header lines may be folded at most 1,024
// times. An answer whose body length is ambiguous (conflicting or unreadable Content-Length,
// chunked together with a Content-Length) or that uses a transfer coding other than chunked
// is refused. A pooled connection on which the server sent anything while it sat idle is
// dropped before it can be reused, so those bytes never answer another request.
//
// A `Client` adds a redirect policy and an overall time limit on top of a transport.
//
// Threads: `RoundTrip`/`Do` may be called from any number of threads at once. A response's body
// is read by one thread at a time. Destroying a transport (or `Close`) ends its transfers with
// ErrClosed and joins its worker. Lock order: a transfer's lock is never held while the
// transport's command lock is taken.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/net/dial.h"
#include "internal/net/header.h"

namespace qv::net {

// Fills `buf` with the next piece of a request body; 0 ends the body.
using BodyProducer = std::function<Result<size_t>(char* buf, size_t n)>;

struct Request {
  std::string Method = "GET";
  std::string URL;
  Header Headers;
  // The body as bytes; POST, PUT and PATCH always send one (possibly empty).
  std::string Body;
  // A body produced while it is sent; takes the place of `Body`. Cannot be sent twice, so a
  // redirect that would resend it is handed back to the caller instead.
  BodyProducer Producer;
  // The length the producer will give; -1 sends the body chunked.
  int64_t ContentLength = -1;
};

class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Up to n bytes of the body: at least one, or 0 once the body has ended. Blocks until data
  // arrives, the body ends or fails, or the request's context is done (its error then).
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
  // Ends the transfer if it is still running; later reads fail with ErrClosed. A body that was
  // read to its end leaves its connection in the pool for reuse.
  virtual void Close() = 0;
};

struct Response {
  int Status = 0;
  std::string Reason;  // the reason phrase of the status line
  std::string Proto;   // "HTTP/1.1"
  Header Headers;
  int64_t ContentLength = -1;  // -1 when unknown
  std::string URL;             // the URL this response answers
  std::unique_ptr<BodyReader> Body;
};

// Reads the body until it ends or `n` bytes have been read. A caller enforcing a limit asks for
// limit + 1 bytes: a longer result means the body was over the limit.
Result<std::string> ReadAtMost(BodyReader& body, size_t n);

struct TransportOptions {
  // Resolves and admits the addresses a connection may go to; null admits whatever the system
  // resolver gives.
  DialFunc Dial;
  // Proxy URL for every request; empty means none. The environment is never consulted.
  std::string Proxy;
  Duration DialTimeout = seconds(30);
  Duration TLSHandshakeTimeout = seconds(10);  // 0: no limit beyond the dial limit
  // Limit for the response headers, counted from the end of sending the request; 0: none.
  Duration ResponseHeaderTimeout{0};
  size_t MaxResponseHeaderBytes = 1 << 20;
  int MaxIdleConns = 100;                  // idle connections kept in the pool
  Duration IdleConnTimeout = seconds(90);  // an idle connection older than this is closed
  // Extra PEM file of trusted certificate authorities; empty means the system's store only.
  std::string CAFile;
  // Clock of the time limits above (tests pass a FakeClock); null means the real clock.
  Clock* clock = nullptr;
};

class Transport {
 public:
  virtual ~Transport() = default;
  virtual Result<std::unique_ptr<Response>> RoundTrip(const Context& ctx, const Request& req) = 0;
  // Ends every transfer with ErrClosed and closes every connection; later requests fail.
  virtual void Close() = 0;
};

std::shared_ptr<Transport> NewTransport(TransportOptions opts = {});

// Decides on a redirect: null follows it, ErrUseLastResponse hands the 3xx response to the
// caller as the answer, any other error ends the request with it. `via` holds the requests
// made so far, oldest first.
using RedirectFunc = std::function<Error(const Request& next, const std::vector<Request>& via)>;

// A policy that follows up to `max` redirects and then fails.
RedirectFunc FollowRedirects(int max);

struct ClientOptions {
  std::shared_ptr<net::Transport> Transport;  // null: a new transport with default options
  RedirectFunc CheckRedirect;                 // null: every 3xx is the answer
  Duration Timeout{0};                        // whole exchange, body included; 0: none
  Clock* clock = nullptr;                     // clock of Timeout; null means the real clock
};

class Client {
 public:
  explicit Client(ClientOptions opts);
  Result<std::unique_ptr<Response>> Do(const Context& ctx, const Request& req);
  net::Transport& Transport() { return *opts_.Transport; }

 private:
  ClientOptions opts_;
};

std::unique_ptr<Client> NewClient(ClientOptions opts = {});

}  // namespace qv::net
