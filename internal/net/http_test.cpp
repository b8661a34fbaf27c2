/*
 * Exercises the transport against an in-process HTTPServer on loopback, one behaviour per test:
 * the exact request sent, produced and chunked bodies, what is refused before sending,
 * cancellation, time limits, header size limits, cut-off bodies, connection reuse, a slow reader,
 * dial admission and Close. Most tests build a fresh transport with NewTransport and read answers
 * through the helpers readAll and get. The timeout tests run the request on a std::async thread,
 * wait with FakeClock::WaitForTimers until the transport has armed its timer, then advance the
 * clock, so the outcome never depends on real time. Hooks that hold part of a reply back block on
 * srv.Done(), so the held part is not sent while the test runs.
 */
#include "internal/net/http.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <thread>

#include "internal/base/sync.h"
#include "internal/net/errors.h"
#include "internal/testing/fake_clock.h"
#include "internal/testing/http_server.h"

namespace qv::net {
namespace {

using qv::testing::FakeClock;
using qv::testing::HTTPReply;
using qv::testing::HTTPRequest;
using qv::testing::HTTPServer;

// Reads the whole body with a 1 GiB cap; on an error it records a non-fatal failure and returns an
// empty string, so the caller's own comparison fails as well.
std::string readAll(Response& r) {
  auto body = ReadAtMost(*r.Body, size_t{1} << 30);
  EXPECT_TRUE(body.has_value()) << body.error().Text();
  return body.value_or("");
}

// A bare GET, the default method of Request; ctx defaults to Background(), so only the
// cancellation tests pass their own.
Result<std::unique_ptr<Response>> get(Transport& t, const std::string& url,
                                      const Context& ctx = Background()) {
  Request req;
  req.URL = url;
  return t.RoundTrip(ctx, req);
}

// A resolver that knows a few made-up names, all on loopback.
Resolver fakeNames() {
  return [](const Context&, std::string_view host) -> Result<std::vector<IPAddr>> {
    if (host == "api.test" || host == "other.test") {
      return std::vector<IPAddr>{IPAddr::V4(127, 0, 0, 1)};
    }
    return New("lookup " + std::string(host) + ": no such host");
  };
}

TEST(HTTPTransportTest, SendsExactlyTheRequestAndReadsTheAnswer) {
  HTTPServer srv;
  srv.Handle("POST", "/echo", [](const HTTPRequest& r) {
    HTTPReply rep;
    rep.status = 201;
    rep.headers = {{"X-Reply", "yes"}};
    rep.body = "got " + r.body;
    return rep;
  });
  auto t = NewTransport();
  Request req;
  req.Method = "POST";
  req.URL = srv.URL("/echo?x=1");
  req.Headers = {{"Authorization", "Bearer k"}};
  req.Body = "hello";
  auto res = t->RoundTrip(Background(), req);
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ((*res)->Status, 201);
  EXPECT_EQ((*res)->Headers.Get("x-reply"), "yes");
  // 9 is the length of "got hello": the 4 bytes of "got " plus the 5 of the request body.
  EXPECT_EQ((*res)->ContentLength, 9);
  EXPECT_EQ(readAll(**res), "got hello");

  ASSERT_EQ(srv.RequestCount(), 1u);
  HTTPRequest seen = srv.Requests()[0];
  EXPECT_EQ(seen.target, "/echo?x=1");
  EXPECT_EQ(seen.Header("Authorization"), "Bearer k");
  // A plain Body goes out with its length, 5 for "hello", not chunked.
  EXPECT_EQ(seen.Header("Content-Length"), "5");
  // Nothing the caller did not ask for.
  EXPECT_EQ(seen.Header("Accept"), "");
  EXPECT_EQ(seen.Header("Content-Type"), "");
  EXPECT_EQ(seen.Header("Expect"), "");
}

TEST(HTTPTransportTest, StreamsAProducedBodyChunked) {
  HTTPServer srv;
  srv.Handle("PUT", "/up", [](const HTTPRequest& r) {
    HTTPReply rep;
    rep.body = std::to_string(r.body.size()) + " " + r.Header("Transfer-Encoding");
    return rep;
  });
  auto t = NewTransport();
  int pieces = 0;
  Request req;
  req.Method = "PUT";
  req.URL = srv.URL("/up");
  // Each call fills at most 1000 bytes, so "3000" holds only when every call is offered at least
  // 1000; the fourth call returns 0 and ends the body. ContentLength stays -1, which is why the
  // server must see Transfer-Encoding chunked.
  req.Producer = [&](char* buf, size_t n) -> Result<size_t> {
    if (pieces == 3) return size_t{0};
    ++pieces;
    size_t m = std::min<size_t>(n, 1000);
    std::memset(buf, 'a', m);
    return m;
  };
  auto res = t->RoundTrip(Background(), req);
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(readAll(**res), "3000 chunked");
}

TEST(HTTPTransportTest, ProducerFailureEndsTheRequest) {
  HTTPServer srv;
  srv.Reply("POST", "/up", HTTPReply{});
  auto t = NewTransport();
  Request req;
  req.Method = "POST";
  req.URL = srv.URL("/up");
  // The producer fails on its first call; RoundTrip must return that error, its text included,
  // instead of a response.
  req.Producer = [](char*, size_t) -> Result<size_t> { return New("microphone gone"); };
  auto res = t->RoundTrip(Background(), req);
  ASSERT_FALSE(res);
  EXPECT_NE(res.error().Text().find("microphone gone"), std::string::npos) << res.error().Text();
}

TEST(HTTPTransportTest, RefusesBadHeadersBeforeSending) {
  struct Case {
    const char* name;
    Header headers;
  };
  const Case cases[] = {
      {"CRLF in value", {{"X-Token", "a\r\nX-Injected: 1"}}},
      {"LF in value", {{"X-Token", "a\nb"}}},
      {"CR in value", {{"X-Token", "a\rb"}}},
      {"NUL in value", {{"X-Token", std::string("a\0b", 3)}}},
      {"space in name", {{"X Token", "a"}}},
      {"colon in name", {{"X:Token", "a"}}},
      {"empty name", {{"", "a"}}},
  };
  HTTPServer srv;
  srv.Reply("GET", "/", HTTPReply{});
  auto t = NewTransport();
  // One transport serves every case, and each must fail with ErrInvalidHeader.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request req;
    req.URL = srv.URL("/");
    req.Headers = c.headers;
    auto res = t->RoundTrip(Background(), req);
    ASSERT_FALSE(res);
    EXPECT_TRUE(Is(res.error(), ErrInvalidHeader)) << res.error().Text();
  }
  // No case reached the server, so every bad header is caught before a request is sent.
  EXPECT_EQ(srv.RequestCount(), 0u);
}

TEST(HTTPTransportTest, RefusesWhatItCannotSend) {
  struct Case {
    const char* name;
    std::string method, url, want;
  };
  const Case cases[] = {
      {"file scheme", "GET", "file:///etc/passwd", "unsupported protocol scheme \"file\""},
      {"no host", "GET", "http:///path", "no host in request URL"},
      {"bad method", "GE T", "http://127.0.0.1:1/", "invalid method"},
      {"bad url", "GET", "http://[::1/", "missing ']' in host"},
  };
  auto t = NewTransport();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request req;
    req.Method = c.method;
    req.URL = c.url;
    // Only a substring of the error text is compared, so the wording around it may change.
    auto res = t->RoundTrip(Background(), req);
    ASSERT_FALSE(res);
    EXPECT_NE(res.error().Text().find(c.want), std::string::npos) << res.error().Text();
  }
}

TEST(HTTPTransportTest, ChunkedBodyArrivesInPiecesBeforeTheReplyEnds) {
  HTTPServer srv;
  auto release = std::make_shared<Event>();
  HTTPReply rep = qv::testing::SSEReply({"one", "two"});
  Context done = srv.Done();
  // Chunk index 1 waits for release, so the first Read can see only chunk 0, which shows the body
  // is handed on before the reply ends.
  rep.before_chunk = [release, done](size_t i) {
    if (i == 1) (void)release->Wait(done);
  };
  srv.Reply("GET", "/events", rep);
  auto t = NewTransport();
  auto res = get(*t, srv.URL("/events"));
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ((*res)->Headers.Get("Content-Type"), "text/event-stream");
  char buf[256];
  auto n = (*res)->Body->Read(buf, sizeof buf);
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(std::string(buf, *n), "data: one\n\n");  // the second piece is still held back
  release->Set();
  // Once released, what remains is only the second event.
  EXPECT_EQ(readAll(**res), "data: two\n\n");
}

TEST(HTTPTransportTest, CancellingEndsABlockedBodyRead) {
  HTTPServer srv;
  HTTPReply rep;
  rep.chunks = {"first", "never"};
  Context done = srv.Done();
  // Chunk 1 waits on the server's Done context, so the second Read stays blocked until cancel().
  rep.before_chunk = [done](size_t i) {
    if (i == 1) done.Wait();
  };
  srv.Reply("GET", "/slow", rep);
  auto t = NewTransport();
  auto [ctx, cancel] = WithCancel(Background());
  auto res = get(*t, srv.URL("/slow"), ctx);
  ASSERT_TRUE(res) << res.error().Text();
  char buf[64];
  auto n = (*res)->Body->Read(buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "first");

  BodyReader* body = (*res)->Body.get();
  std::promise<Error> result;
  // The Read blocks on another thread; the promise carries back its error, or a null Error() if
  // data came, which would fail the check below. The jthread is joined when it leaves scope.
  std::jthread reader([&] {
    auto r = body->Read(buf, sizeof buf);
    result.set_value(r ? Error() : r.error());
  });
  cancel();
  Error err = result.get_future().get();
  EXPECT_TRUE(Is(err, ErrCanceled)) << err.Text();
}

TEST(HTTPTransportTest, CancellingEndsTheWaitForHeaders) {
  HTTPServer srv;
  auto arrived = std::make_shared<Event>();
  // arrived is set once the request has reached the server, which then never answers, so cancel()
  // falls in the wait for headers rather than in connecting or sending.
  srv.Handle("GET", "/hang", [arrived, done = srv.Done()](const HTTPRequest&) {
    arrived->Set();
    done.Wait();
    return HTTPReply{};
  });
  auto t = NewTransport();
  auto [ctx, cancel] = WithCancel(Background());
  std::jthread canceller([&, arrived] {
    arrived->Wait();
    cancel();
  });
  auto res = get(*t, srv.URL("/hang"), ctx);
  ASSERT_FALSE(res);
  EXPECT_TRUE(Is(res.error(), ErrCanceled)) << res.error().Text();
}

TEST(HTTPTransportTest, ResponseHeaderTimeoutFires) {
  HTTPServer srv;
  srv.Handle("GET", "/hang", [done = srv.Done()](const HTTPRequest&) {
    done.Wait();
    return HTTPReply{};
  });
  FakeClock clock;
  TransportOptions opts;
  opts.ResponseHeaderTimeout = seconds(15);
  opts.clock = &clock;
  auto t = NewTransport(opts);
  auto pending = std::async(std::launch::async, [&] { return get(*t, srv.URL("/hang")); });
  // Makes sure the header timer is armed before time moves, so the advances below count against
  // it.
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(seconds(14));
  // 14 of the 15 seconds leave the timer pending; the next second fires it.
  EXPECT_EQ(clock.PendingTimers(), 1u);  // not yet
  clock.Advance(seconds(1));
  auto res = pending.get();
  ASSERT_FALSE(res);
  EXPECT_TRUE(Is(res.error(), ErrResponseHeaderTimeout)) << res.error().Text();
}

TEST(HTTPTransportTest, TLSHandshakeTimeoutFires) {
  // A listener that never answers: the TCP connection stands, the handshake never ends.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  // Port 0 in a zeroed sockaddr lets the kernel pick a free port, read back with getsockname. The
  // kernel completes TCP connections into the backlog of 4 though nothing ever accepts them, so
  // the TLS handshake is never answered.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(listen(fd, 4), 0);
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  std::string url = "https://127.0.0.1:" + std::to_string(ntohs(sa.sin_port)) + "/";

  FakeClock clock;
  TransportOptions opts;
  opts.TLSHandshakeTimeout = seconds(10);
  opts.clock = &clock;
  auto t = NewTransport(opts);
  auto pending = std::async(std::launch::async, [&] { return get(*t, url); });
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(seconds(10));
  auto res = pending.get();
  // The listener is closed only after the request has ended, so the connection stands for the
  // whole wait.
  close(fd);
  ASSERT_FALSE(res);
  EXPECT_TRUE(Is(res.error(), ErrTLSHandshakeTimeout)) << res.error().Text();
}

TEST(HTTPTransportTest, OversizedResponseHeadersAreRefused) {
  HTTPServer srv;
  HTTPReply rep;
  // 4000 bytes of header value against a 1024-byte limit.
  rep.headers = {{"X-Big", std::string(4000, 'h')}};
  srv.Reply("GET", "/big", rep);
  TransportOptions opts;
  opts.MaxResponseHeaderBytes = 1024;
  auto t = NewTransport(opts);
  auto res = get(*t, srv.URL("/big"));
  ASSERT_FALSE(res);
  EXPECT_TRUE(Is(res.error(), ErrHeaderTooLarge)) << res.error().Text();
}

TEST(HTTPTransportTest, DroppedConnectionIsAnErrorNotAnEnd) {
  struct Case {
    const char* name;
    HTTPReply reply;
  };
  HTTPReply chunked;
  chunked.chunks = {"a", "b", "c"};
  // Each reply sets drop_after; the test requires ReadAtMost to fail with ErrUnexpectedEOF, never
  // to return a short body as a clean end.
  chunked.drop_after = 1;
  HTTPReply sized;
  sized.body = std::string(1000, 'x');
  sized.drop_after = 0;
  const Case cases[] = {{"chunked", chunked}, {"with length", sized}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HTTPServer srv;
    srv.Reply("GET", "/", c.reply);
    auto t = NewTransport();
    auto res = get(*t, srv.URL("/"));
    ASSERT_TRUE(res) << res.error().Text();
    auto body = ReadAtMost(*(*res)->Body, 1 << 20);
    ASSERT_FALSE(body);
    EXPECT_TRUE(Is(body.error(), ErrUnexpectedEOF)) << body.error().Text();
  }
}

TEST(HTTPTransportTest, ReusesAnIdleConnection) {
  HTTPServer srv;
  HTTPReply rep;
  rep.body = "ok";
  srv.Reply("GET", "/", rep);
  auto t = NewTransport();
  for (int i = 0; i < 3; ++i) {
    // readAll reads each body to its end, which is what leaves the connection in the pool; the
    // server seeing one remote_port three times means a single TCP connection served all three.
    auto res = get(*t, srv.URL("/"));
    ASSERT_TRUE(res) << res.error().Text();
    EXPECT_EQ(readAll(**res), "ok");
  }
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].remote_port, reqs[1].remote_port);
  EXPECT_EQ(reqs[1].remote_port, reqs[2].remote_port);
}

TEST(HTTPTransportTest, ReaderFarBehindGetsTheWholeBody) {
  // Larger than the pause threshold, read in small pieces: the transfer pauses and resumes.
  HTTPServer srv;
  HTTPReply rep;
  // 6 MiB is well over the roughly one megabyte the reader may fall behind, and reads of 1000
  // bytes keep it behind, so the transfer must pause and resume without losing a byte.
  rep.stream_size = 6 << 20;
  srv.Reply("GET", "/big", rep);
  auto t = NewTransport();
  auto res = get(*t, srv.URL("/big"));
  ASSERT_TRUE(res) << res.error().Text();
  size_t total = 0;
  char buf[1000];
  for (;;) {
    auto n = (*res)->Body->Read(buf, sizeof buf);
    ASSERT_TRUE(n) << n.error().Text();
    if (*n == 0) break;
    total += *n;
  }
  EXPECT_EQ(total, size_t{6} << 20);
}

TEST(HTTPTransportTest, CallerLimitSeesOneByteTooMany) {
  HTTPServer srv;
  HTTPReply rep;
  rep.body = std::string(100, 'z');
  srv.Reply("GET", "/", rep);
  auto t = NewTransport();
  auto res = get(*t, srv.URL("/"));
  ASSERT_TRUE(res);
  // Limit 10, asked for 10 + 1: getting 11 of the 100 bytes shows the body is over the limit.
  auto body = ReadAtMost(*(*res)->Body, 10 + 1);
  ASSERT_TRUE(body);
  EXPECT_EQ(body->size(), 11u);
  (*res)->Body->Close();
  // After Close in the middle of the body, any further Read fails with ErrClosed.
  char c;
  EXPECT_TRUE(Is((*res)->Body->Read(&c, 1).error(), ErrClosed));
}

TEST(HTTPTransportTest, ConnectsOnlyToAdmittedAddresses) {
  HTTPServer srv;
  srv.Reply("GET", "/", HTTPReply{});
  struct Case {
    const char* name;
    DialFunc dial;
    std::string want;
  };
  auto refusing = [](const Context&, std::string_view,
                     std::string_view address) -> Result<std::vector<IPAddr>> {
    return New(std::string(address) + " refused");
  };
  auto elsewhere = [](const Context&, std::string_view,
                      std::string_view) -> Result<std::vector<IPAddr>> {
    return std::vector<IPAddr>{IPAddr::V4(127, 0, 0, 2)};
  };
  const Case cases[] = {
      {"dialer refuses", refusing, "127.0.0.1:" + std::to_string(srv.Port()) + " refused"},
      {"dialer admits another address", elsewhere, "address not admitted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TransportOptions opts;
    opts.Dial = c.dial;
    auto t = NewTransport(opts);
    auto res = get(*t, srv.URL("/"));
    ASSERT_FALSE(res);
    EXPECT_NE(res.error().Text().find(c.want), std::string::npos) << res.error().Text();
  }
  // Neither case reached the server.
  EXPECT_EQ(srv.RequestCount(), 0u);
}

TEST(HTTPTransportTest, NamesGoToThePinnedAddresses) {
  HTTPServer srv;
  HTTPReply rep;
  rep.body = "pinned";
  srv.Reply("GET", "/", rep);
  TransportOptions opts;
  opts.Dial = DirectDialer(fakeNames());
  auto t = NewTransport(opts);
  auto res = get(*t, "http://api.test:" + std::to_string(srv.Port()) + "/");
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(readAll(**res), "pinned");
  // The Host header keeps the name and port of the URL, not the address actually dialed.
  EXPECT_EQ(srv.Requests().at(0).Header("Host"), "api.test:" + std::to_string(srv.Port()));
}

TEST(HTTPTransportTest, CloseEndsTransfersInFlight) {
  HTTPServer srv;
  HTTPReply rep;
  rep.chunks = {"first", "never"};
  rep.before_chunk = [done = srv.Done()](size_t i) {
    if (i == 1) done.Wait();
  };
  srv.Reply("GET", "/", rep);
  auto t = NewTransport();
  auto res = get(*t, srv.URL("/"));
  ASSERT_TRUE(res);
  char buf[16];
  ASSERT_TRUE((*res)->Body->Read(buf, sizeof buf));
  // Close while chunk 1 is held: the blocked transfer ends with ErrClosed, and the closed
  // transport refuses new requests.
  t->Close();
  auto n = (*res)->Body->Read(buf, sizeof buf);
  ASSERT_FALSE(n);
  EXPECT_TRUE(Is(n.error(), ErrClosed)) << n.error().Text();
  EXPECT_TRUE(Is(get(*t, srv.URL("/")).error(), ErrClosed));
}

}  // namespace
}  // namespace qv::net
