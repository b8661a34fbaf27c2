// The client layer against servers that misbehave on purpose: every row of the shared tables
// of hostile peers, plus the cases where the layer's own limits and errors are what matter.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "internal/net/errors.h"
#include "internal/net/http.h"
#include "internal/net/websocket.h"
#include "internal/testing/hostile_peers.h"

namespace qv::net {
namespace {

using qv::testing::HostileOutcome;
using qv::testing::HostileReason;
using qv::testing::HostileWSOutcome;
using qv::testing::PeerConn;
using qv::testing::ScriptedPeer;

// A bound for rows that would otherwise hang: far above what a sound client needs.
constexpr auto kBound = std::chrono::seconds(15);

void expectReason(const Error& err, HostileReason reason) {
  switch (reason) {
    case HostileReason::HeaderTooLarge:
      EXPECT_TRUE(Is(err, ErrHeaderTooLarge)) << err.Text();
      break;
    case HostileReason::Framing:
      EXPECT_NE(err.Text().find("Content-Length"), std::string::npos) << err.Text();
      break;
    case HostileReason::Coding:
      EXPECT_NE(err.Text().find("transfer coding"), std::string::npos) << err.Text();
      break;
    case HostileReason::None:
      break;
  }
}

Result<std::string> fetch(Transport& t, const Context& ctx, const std::string& method,
                          const std::string& url) {
  Request req;
  req.Method = method;
  req.URL = url;
  auto res = t.RoundTrip(ctx, req);
  if (!res) return res.error();
  return ReadAtMost(*(*res)->Body, 1 << 20);
}

void runHTTPRow(qv::testing::HostileHTTPPeer& row) {
  ScriptedPeer peer(row.script);
  auto t = NewTransport();
  auto [ctx, cancel] = WithTimeout(Background(), kBound);
  Request req;
  req.Method = row.method;
  req.URL = peer.URL("/");
  auto res = t->RoundTrip(ctx, req);
  if (row.outcome == HostileOutcome::Refused) {
    ASSERT_FALSE(res) << "answered with status " << (*res)->Status;
    EXPECT_FALSE(Is(res.error(), ErrDeadlineExceeded)) << res.error().Text();
    expectReason(res.error(), row.reason);
    return;
  }
  ASSERT_TRUE(res) << res.error().Text();
  auto body = ReadAtMost(*(*res)->Body, 1 << 20);
  if (row.outcome == HostileOutcome::BodyFails) {
    ASSERT_FALSE(body) << "body of " << body->size() << " bytes";
    EXPECT_FALSE(Is(body.error(), ErrDeadlineExceeded)) << body.error().Text();
    expectReason(body.error(), row.reason);
    return;
  }
  ASSERT_TRUE(body) << body.error().Text();
  EXPECT_EQ(*body, row.body);
  if (row.nextBody.empty()) return;
  if (row.answerRead) {
    row.answerRead->Set();
    ASSERT_FALSE(row.lateSent->Wait(ctx));
  }
  auto next = fetch(*t, ctx, "GET", peer.URL("/"));
  ASSERT_TRUE(next) << next.error().Text();
  EXPECT_EQ(*next, row.nextBody);
}

TEST(HostilePeerTest, HTTPClientHoldsAgainstEveryHostileServer) {
  for (auto& row : qv::testing::HostileHTTPPeers()) {
    SCOPED_TRACE(row.name);
    runHTTPRow(row);
  }
}

// Reads the next message, giving up (and failing) after kBound: a read that never returns is
// the fault.
Result<Message> nextMessage(Conn& c) {
  auto reading = std::async(std::launch::async, [&c] { return c.ReadMessage(Background()); });
  if (reading.wait_for(kBound) != std::future_status::ready) {
    c.CloseNow();
    ADD_FAILURE() << "ReadMessage did not return";
  }
  return reading.get();
}

void runWebSocketRow(const qv::testing::HostileWSPeer& row, size_t limit) {
  ScriptedPeer peer(row.script);
  auto [ctx, cancel] = WithTimeout(Background(), kBound);
  DialOptions opts;
  opts.ReadLimit = limit;
  auto conn = DialWebSocket(ctx, peer.WSURL("/"), opts);
  if (row.outcome == HostileWSOutcome::DialFails) {
    ASSERT_FALSE(conn);
    EXPECT_EQ(As<UpgradeError>(conn.error()), nullptr) << conn.error().Text();
    EXPECT_FALSE(Is(conn.error(), ErrDeadlineExceeded)) << conn.error().Text();
    return;
  }
  ASSERT_TRUE(conn) << conn.error().Text();
  auto m = nextMessage(**conn);
  ASSERT_FALSE(m) << "a message of " << m->Data.size() << " bytes";
  const CloseError* ce = As<CloseError>(m.error());
  if (row.outcome == HostileWSOutcome::Closed) {
    ASSERT_NE(ce, nullptr) << m.error().Text();
    EXPECT_EQ(ce->Code, row.closeCode);
  } else {
    EXPECT_EQ(ce, nullptr) << m.error().Text();
    EXPECT_EQ(Is(m.error(), ErrMessageTooLarge), row.tooLarge) << m.error().Text();
  }
  // The connection is finished with: later reads fail at once too.
  auto again = nextMessage(**conn);
  EXPECT_FALSE(again);
  (*conn)->CloseNow();
}

TEST(HostilePeerTest, WebSocketClientHoldsAgainstEveryHostileServer) {
  for (const auto& row : qv::testing::HostileWebSocketPeers()) {
    // A read limit of 0 must not mean "no limit".
    for (size_t limit : {size_t{32} << 20, size_t{0}}) {
      SCOPED_TRACE(std::string(row.name) + ", read limit " + std::to_string(limit));
      runWebSocketRow(row, limit);
    }
  }
}

// A port that does not fit 16 bits names no port: it must not wrap around to the live port
// it equals modulo 2^16 (or 2^32).
TEST(HostilePeerTest, OutOfRangePortsAreRefusedBeforeConnecting) {
  ScriptedPeer peer([](PeerConn& c) { (void)c.ReadRequest(); });
  const uint64_t live = static_cast<uint64_t>(peer.Port());
  const std::string ports[] = {
      std::to_string((uint64_t{1} << 32) + live),
      std::to_string((uint64_t{1} << 16) + live),
      std::to_string((uint64_t{1} << 63) + live),
      "99999999999999999999999",
      "0",
  };
  auto t = NewTransport();
  for (const std::string& port : ports) {
    SCOPED_TRACE(port);
    auto res = fetch(*t, Background(), "GET", "http://127.0.0.1:" + port + "/");
    ASSERT_FALSE(res);
    EXPECT_NE(res.error().Text().find("invalid port"), std::string::npos) << res.error().Text();
    auto conn = DialWebSocket(Background(), "ws://127.0.0.1:" + port + "/");
    ASSERT_FALSE(conn);
    EXPECT_NE(conn.error().Text().find("invalid port"), std::string::npos) << conn.error().Text();
  }
  EXPECT_EQ(peer.Connections(), 0u);
}

// Folded lines are joined to the value they continue, and the rest of the head survives them.
TEST(HostilePeerTest, FoldedHeaderLinesJoinTheirValue) {
  ScriptedPeer peer([](PeerConn& c) {
    if (!c.ReadRequest()) return;
    if (c.Write("HTTP/1.1 200 OK\r\nX-A: one\r\n two\r\n\tthree\r\nX-B: b\r\n"
                "Content-Length: 2\r\n\r\nok")) {
      c.WaitForClose();
    }
  });
  auto t = NewTransport();
  Request req;
  req.URL = peer.URL("/");
  auto res = t->RoundTrip(Background(), req);
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ((*res)->Headers.Get("X-A"), "one two three");
  EXPECT_EQ((*res)->Headers.Get("X-B"), "b");
  EXPECT_EQ((*res)->ContentLength, 2);
}

}  // namespace
}  // namespace qv::net
