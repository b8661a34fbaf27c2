/*
 * Runs DialWebSocket and Conn against an in-process WSServer whose script plays the peer, one
 * script run per connection. The tests check that headers and frames round-trip, that a refused
 * upgrade keeps its status and body, the read limit, a peer's close code, closing or cancelling
 * while a read blocks on another thread, moving past addresses that refuse, and refusals before
 * any upgrade. A FakeClock puts Close's wait for the peer's answer under the test's control.
 */
#include "internal/net/websocket.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "internal/base/sync.h"
#include "internal/net/errors.h"
#include "internal/testing/fake_clock.h"
#include "internal/testing/ws_server.h"

namespace qv::net {
namespace {

using qv::testing::WSMessage;
using qv::testing::WSServer;
using qv::testing::WSServerOptions;
using qv::testing::WSSession;

// Echoes every message back with its type until the client closes.
WSServerOptions echoServer() {
  WSServerOptions o;
  // The loop ends when Read yields no message, as once the client closes, or when Write returns an
  // error.
  o.script = [](WSSession& s) {
    for (;;) {
      auto m = s.Read();
      if (!m) return;
      if (s.Write(*m)) return;
    }
  };
  return o;
}

TEST(WebSocketTest, HeadersReachTheServerAndFramesRoundTrip) {
  WSServer srv(echoServer());
  DialOptions opts;
  // These go out with the upgrade request and are checked on the server's recorded upgrade after
  // the exchange.
  opts.Headers = {{"Authorization", "Bearer k"}, {"X-Api-Resource-Id", "volc.asr"}};
  auto conn = DialWebSocket(Background(), srv.URL("/v2/iat?appid=1"), opts);
  ASSERT_TRUE(conn) << conn.error().Text();

  struct Case {
    const char* name;
    MessageType type;
    std::string data;
  };
  // The zero bytes check that data is kept by its length, not as a C string; 300000 bytes stays
  // well under the default read limit of 32 << 20 (33554432) bytes.
  const Case cases[] = {
      {"text", MessageType::Text, R"({"type":"start"})"},
      {"binary with zero bytes", MessageType::Binary, std::string("\x00\x01\xff\x00", 4)},
      {"empty binary", MessageType::Binary, ""},
      {"large binary", MessageType::Binary, std::string(300000, 'a')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each write is read back before the next, so this one thread is the connection's only reader
    // and only writer.
    ASSERT_FALSE((*conn)->WriteMessage(Background(), c.type, c.data));
    auto m = (*conn)->ReadMessage(Background());
    ASSERT_TRUE(m) << m.error().Text();
    EXPECT_EQ(m->Type, c.type);
    EXPECT_EQ(m->Data, c.data);
  }
  // Close waits for the peer's answer to its close frame; no error means the echo server's session
  // answered in time.
  EXPECT_FALSE((*conn)->Close(1000, "bye"));

  auto ups = srv.Upgrades();
  ASSERT_EQ(ups.size(), 1u);
  EXPECT_EQ(ups[0].target, "/v2/iat?appid=1");
  EXPECT_EQ(ups[0].Header("Authorization"), "Bearer k");
  EXPECT_EQ(ups[0].Header("X-Api-Resource-Id"), "volc.asr");
  EXPECT_EQ(ups[0].Header("Host"), "127.0.0.1:" + std::to_string(srv.Port()));
}

TEST(WebSocketTest, RefusedUpgradeReportsItsStatus) {
  WSServerOptions o;
  o.refuse_status = 403;
  o.refuse_body = "bad signature";
  WSServer srv(o);
  auto conn = DialWebSocket(Background(), srv.URL("/"));
  ASSERT_FALSE(conn);
  const UpgradeError* up = As<UpgradeError>(conn.error());
  ASSERT_NE(up, nullptr) << conn.error().Text();
  EXPECT_EQ(up->Status, 403);
  EXPECT_EQ(up->Body, "bad signature");
  // Text names only the status; the body is kept in Body for the caller.
  EXPECT_EQ(conn.error().Text(), "net: websocket upgrade failed with status 403");
}

TEST(WebSocketTest, MessageOverTheReadLimitFails) {
  WSServerOptions o;
  o.script = [](WSSession& s) {
    (void)s.Write(WSMessage{false, std::string(1024, 'k')});
    (void)s.Write(WSMessage{false, std::string(1025, 'k')});
    (void)s.Read();
  };
  WSServer srv(o);
  DialOptions opts;
  // A message of exactly 1024 bytes is read, and 1025 is refused as ErrMessageTooLarge rather than
  // as a plain read error.
  opts.ReadLimit = 1024;
  auto conn = DialWebSocket(Background(), srv.URL("/"), opts);
  ASSERT_TRUE(conn) << conn.error().Text();
  auto first = (*conn)->ReadMessage(Background());
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->Data.size(), 1024u);
  auto second = (*conn)->ReadMessage(Background());
  ASSERT_FALSE(second);
  EXPECT_TRUE(Is(second.error(), ErrMessageTooLarge)) << second.error().Text();
}

TEST(WebSocketTest, PeerCloseCarriesItsCode) {
  WSServerOptions o;
  // 4001 is not above 4999, so it reaches the caller as a CloseError with its reason instead of
  // failing the connection.
  o.script = [](WSSession& s) { (void)s.Close(4001, "quota exhausted"); };
  WSServer srv(o);
  auto conn = DialWebSocket(Background(), srv.URL("/"));
  ASSERT_TRUE(conn) << conn.error().Text();
  auto m = (*conn)->ReadMessage(Background());
  ASSERT_FALSE(m);
  const CloseError* ce = As<CloseError>(m.error());
  ASSERT_NE(ce, nullptr) << m.error().Text();
  EXPECT_EQ(ce->Code, 4001);
  EXPECT_EQ(ce->Reason, "quota exhausted");
}

TEST(WebSocketTest, ClosingFromAnotherThreadEndsABlockedRead) {
  struct Case {
    const char* name;
    bool graceful;
  };
  // Close sends a close frame, so the server reports code 1000; CloseNow sends none, and the
  // server is expected to see 0.
  const Case cases[] = {{"close with a code", true}, {"close at once", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto peerCode = std::make_shared<std::promise<int>>();
    WSServerOptions o;
    o.script = [peerCode](WSSession& s) {
      (void)s.Read();  // sits here until the client closes
      peerCode->set_value(s.PeerCloseCode());
    };
    WSServer srv(o);
    auto conn = DialWebSocket(Background(), srv.URL("/"));
    ASSERT_TRUE(conn) << conn.error().Text();
    Conn* cn = conn->get();
    auto reading = std::async(std::launch::async, [cn] { return cn->ReadMessage(Background()); });
    if (c.graceful) {
      EXPECT_FALSE(cn->Close(1000));
      EXPECT_EQ(peerCode->get_future().get(), 1000);
    } else {
      cn->CloseNow();
      EXPECT_EQ(peerCode->get_future().get(), 0);
    }
    auto m = reading.get();
    ASSERT_FALSE(m);
    // The read's context never ends, so its error comes from the close, not from cancellation; a
    // later write then fails with ErrClosed.
    EXPECT_FALSE(Is(m.error(), ErrCanceled)) << m.error().Text();
    EXPECT_TRUE(Is((*conn)->WriteMessage(Background(), MessageType::Text, "late"), ErrClosed));
  }
}

// A peer that never answers the close frame: Close waits for it, and a CloseNow from another
// thread ends that wait at once instead of queueing behind it.
TEST(WebSocketTest, CloseNowCutsShortAWaitForThePeersCloseAnswer) {
  WSServerOptions o;
  // The server never reads, so the client's close frame is never answered.
  o.script = [](WSSession& s) { s.Done().Wait(); };  // never reads, so never answers
  WSServer srv(o);
  qv::testing::FakeClock clock;
  DialOptions opts;
  opts.Clock = &clock;
  auto conn = DialWebSocket(Background(), srv.URL("/"), opts);
  ASSERT_TRUE(conn) << conn.error().Text();
  Conn* cn = conn->get();
  auto closing = std::async(std::launch::async, [cn] { return cn->Close(1000); });
  // Returns once a timer is registered on the fake clock, here Close's five-second limit, so
  // CloseNow below runs while Close waits.
  ASSERT_TRUE(clock.WaitForTimers(1));  // Close is now waiting for the answer
  auto now = std::async(std::launch::async, [cn] { cn->CloseNow(); });
  // The fake clock never moves on its own, so only CloseNow can end Close's wait within these ten
  // real seconds.
  bool prompt = now.wait_for(std::chrono::seconds(10)) == std::future_status::ready &&
                closing.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  // Fires Close's timeout so both futures finish and a failing test ends rather than hangs.
  if (!prompt) clock.Advance(seconds(5));  // release the waits so the test can end
  ASSERT_TRUE(prompt) << "CloseNow waited behind Close";
  Error err = closing.get();
  // CloseNow closed the connection during Close's wait, so Close reports ErrClosed rather than a
  // missing answer.
  EXPECT_TRUE(Is(err, ErrClosed)) << err.Text();
}

TEST(WebSocketTest, CancellingEndsABlockedRead) {
  WSServerOptions o;
  o.script = [](WSSession& s) { (void)s.Read(); };
  WSServer srv(o);
  auto conn = DialWebSocket(Background(), srv.URL("/"));
  ASSERT_TRUE(conn) << conn.error().Text();
  // Whether cancel runs before or after the read is posted, ReadMessage's wait on ctx ends with
  // the context's error.
  auto [ctx, cancel] = WithCancel(Background());
  Conn* cn = conn->get();
  auto reading = std::async(std::launch::async, [cn, ctx = ctx] { return cn->ReadMessage(ctx); });
  cancel();
  auto m = reading.get();
  ASSERT_FALSE(m);
  EXPECT_TRUE(Is(m.error(), ErrCanceled)) << m.error().Text();
}

TEST(WebSocketTest, DialTriesEachAdmittedAddressInTurn) {
  // The server listens on 127.0.0.1 only, so every other address refuses the connection; the
  // dial must move on to the next admitted address on a fresh socket, whatever its family.
  WSServer srv(echoServer());
  struct Case {
    const char* name;
    std::vector<IPAddr> addrs;
  };
  // The reachable address is second, so each case first fails on another address; for ::1 the
  // retry also needs a socket of the other family.
  const Case cases[] = {
      {"IPv6 first", {*ParseIP("::1"), IPAddr::V4(127, 0, 0, 1)}},
      {"another IPv4 first", {IPAddr::V4(127, 0, 0, 2), IPAddr::V4(127, 0, 0, 1)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DialOptions opts;
    // The dialer ignores the host it is given and admits the case's fixed list in order.
    opts.Dial = [addrs = c.addrs](const Context&, std::string_view,
                                  std::string_view) -> Result<std::vector<IPAddr>> {
      return addrs;
    };
    auto conn = DialWebSocket(Background(), srv.URL("/"), opts);
    ASSERT_TRUE(conn) << conn.error().Text();
    ASSERT_FALSE((*conn)->WriteMessage(Background(), MessageType::Text, "hi"));
    auto m = (*conn)->ReadMessage(Background());
    ASSERT_TRUE(m) << m.error().Text();
    EXPECT_EQ(m->Data, "hi");
    EXPECT_FALSE((*conn)->Close(1000));
  }
}

TEST(WebSocketTest, DialRefusals) {
  WSServer srv(echoServer());
  struct Case {
    const char* name;
    std::string url;
    DialOptions opts;
    std::string want;
  };
  DialOptions refusing;
  refusing.Dial = [](const Context&, std::string_view,
                     std::string_view address) -> Result<std::vector<IPAddr>> {
    return New(std::string(address) + " is not public");
  };
  DialOptions badHeader;
  badHeader.Headers = {{"X-Token", "a\r\nb"}};
  // A context cancelled before the dial, used below to expect ErrCanceled.
  auto [done, cancel] = WithCancel(Background());
  cancel();
  const Case cases[] = {
      {"dialer refuses", srv.URL("/"), refusing, "is not public"},
      {"header with CRLF", srv.URL("/"), badHeader, "invalid header field value"},
      {"wrong scheme", "ftp://127.0.0.1/", {}, "unsupported scheme \"ftp\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = DialWebSocket(Background(), c.url, c.opts);
    ASSERT_FALSE(conn);
    EXPECT_NE(conn.error().Text().find(c.want), std::string::npos) << conn.error().Text();
  }
  auto conn = DialWebSocket(done, srv.URL("/"));
  ASSERT_FALSE(conn);
  EXPECT_TRUE(Is(conn.error(), ErrCanceled)) << conn.error().Text();
  // None of these dials, refused or cancelled, may have completed an upgrade on the server, so the
  // CRLF header never went out either.
  EXPECT_EQ(srv.Upgrades().size(), 0u);
}

}  // namespace
}  // namespace qv::net
