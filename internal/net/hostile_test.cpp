// The client layer against servers that misbehave on purpose: every row of the shared tables
// of hostile peers, plus the cases where the layer's own limits and errors are what matter.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "internal/base/atomic_file.h"
#include "internal/net/errors.h"
#include "internal/net/http.h"
#include "internal/net/websocket.h"
#include "internal/testing/hostile_peers.h"
#include "internal/testing/temp_dir.h"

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

// Over TLS too the connection ends at once after the peer's close frame or a violation: no
// wait for a TLS close notification the peer never sends, nor for the end of TCP.
TEST(HostilePeerTest, SecureWebSocketHoldsToo) {
  qv::testing::TempDir dir;
  std::string ca = dir.Join("ca.pem");
  ASSERT_FALSE(WriteFileAtomic(ca, qv::testing::LoopbackCertificate().certPEM));
  struct Case {
    const char* name;
    std::string frames;
    int closeCode;  // 0: the read fails without one
  };
  const Case cases[] = {
      {"echo, then a close frame",
       qv::testing::WSFrameBytes(0x1, "hello") + qv::testing::WSCloseFrame(4000, "bye"), 4000},
      {"reserved opcode",
       qv::testing::WSFrameBytes(0x1, "hello") + qv::testing::WSFrameBytes(0x3, "x"), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer([&c](PeerConn& conn) {
      if (!conn.StartTLS() || !conn.AcceptWebSocket()) return;
      if (conn.Write(c.frames)) conn.WaitForClose();
    });
    DialOptions opts;
    opts.CAFile = ca;
    auto conn =
        DialWebSocket(Background(), "wss://127.0.0.1:" + std::to_string(peer.Port()) + "/", opts);
    ASSERT_TRUE(conn) << conn.error().Text();
    auto first = nextMessage(**conn);
    ASSERT_TRUE(first) << first.error().Text();
    EXPECT_EQ(first->Data, "hello");
    auto second = nextMessage(**conn);
    ASSERT_FALSE(second);
    const CloseError* ce = As<CloseError>(second.error());
    if (c.closeCode != 0) {
      ASSERT_NE(ce, nullptr) << second.error().Text();
      EXPECT_EQ(ce->Code, c.closeCode);
    } else {
      EXPECT_EQ(ce, nullptr) << second.error().Text();
    }
    (*conn)->CloseNow();
  }

  // An authority the client does not trust: no connection.
  ScriptedPeer untrusted([](PeerConn& conn) { (void)conn.StartTLS(); });
  auto refused =
      DialWebSocket(Background(), "wss://127.0.0.1:" + std::to_string(untrusted.Port()) + "/");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Text().find("tls handshake"), std::string::npos)
      << refused.error().Text();
}

}  // namespace
}  // namespace qv::net
