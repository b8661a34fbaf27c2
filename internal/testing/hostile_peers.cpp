/*
 * Builds tables of misbehaving HTTP and WebSocket servers for client tests. Each row pairs a name
 * and a script, run on every connection the peer accepts through PeerConn, with the outcome and
 * reason the client is expected to report. Scripts that treat the first connection differently
 * share an atomic counter between all copies of the script, and some rows carry Events so the test
 * and the script can take turns.
 */
#include "internal/testing/hostile_peers.h"

#include <atomic>
#include <memory>

namespace qv::testing {
namespace {

constexpr size_t kFlood = 64 << 20;  // the most any script writes

// Answers every request on the connection, as a well-behaved keep-alive server would.
void answerHonestly(PeerConn& c) {
  // Answers until ReadRequest fails, giving the same 5-byte body "fresh" each time.
  while (c.ReadRequest()) {
    if (!c.Write("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfresh")) return;
  }
}

// Writes `head` (and whatever follows it) once, then holds the connection until the client
// lets it go.
PeerScript once(std::string head) {
  return [head = std::move(head)](PeerConn& c) {
    if (!c.ReadRequest()) return;
    // Holding the connection open means the client cannot use end of file to find where the answer
    // ends.
    if (c.Write(head)) c.WaitForClose();
  };
}

// The first connection's answer carries `smuggled` right after its own end; every connection
// then answers further requests honestly. A client that reuses the first connection reads the
// smuggled bytes as the answer to its next request.
PeerScript smuggles(std::string answer, std::string smuggled) {
  // The counter is shared by every copy of the script: only the connection that sees 0 sends the
  // smuggled bytes, so a reconnecting client gets "fresh".
  auto conns = std::make_shared<std::atomic<int>>(0);
  return [conns, first = std::move(answer) + std::move(smuggled)](PeerConn& c) {
    // If the first connection cannot read or write, the script ends without answering honestly.
    if (conns->fetch_add(1) == 0 && (!c.ReadRequest() || !c.Write(first))) return;
    answerHonestly(c);
  };
}

// Like `smuggles`, but the extra bytes come once the client has read the answer, while the
// connection sits idle in its pool.
PeerScript lateBytes(std::string answer, std::string late, std::shared_ptr<Event> answerRead,
                     std::shared_ptr<Event> lateSent) {
  auto conns = std::make_shared<std::atomic<int>>(0);
  return [=](PeerConn& c) {
    if (conns->fetch_add(1) == 0) {
      if (!c.ReadRequest() || !c.Write(answer)) return;
      // A true answer from Wait ends the script without sending the late bytes.
      if (answerRead->Wait(c.Done()) || !c.Write(late)) return;
      // Tells the test the late bytes are written, so its next request comes after them.
      lateSent->Set();
    }
    answerHonestly(c);
  };
}

// A whole answer whose body "forged" differs from "ok" and "fresh", so reading it as an answer
// shows in the body.
const std::string kForged = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nforged";

std::string headerBlock(size_t lines, size_t width) {
  std::string out;
  for (size_t i = 0; i < lines; ++i) {
    // Each line is "X-Filler-", the index, ": ", `width` bytes and CRLF: with width 1000, 400
    // lines come to about 400 KB.
    out += "X-Filler-" + std::to_string(i) + ": " + std::string(width, 'f') + "\r\n";
  }
  return out;
}

// Many fields, then one whose value is folded over the most lines that fit in `bytes`: a
// client that rebuilds its fields for every folded line does quadratic work.
std::string foldedHead(size_t bytes) {
  // The 1500 filler lines take 60,390 bytes; for 290 KB (296,960 bytes) about 59,000 four-byte
  // continuation lines follow, overshooting by at most 3 bytes.
  std::string out = headerBlock(1500, 24) + "X-Folded: start\r\n";
  while (out.size() < bytes) out += " x\r\n";
  return out;
}

// Accepts the upgrade, writes `frames`, then reads (and drops) whatever the client sends
// without ever closing its side: a client that waits for the end of the connection waits
// for ever.
PeerScript afterUpgrade(std::string frames) {
  return [frames = std::move(frames)](PeerConn& c) {
    // Nothing is written when the handshake fails.
    if (!c.AcceptWebSocket()) return;
    if (c.Write(frames)) c.WaitForClose();
  };
}

std::string maskedFrame() {
  // A frame carrying a four-byte key, with its two payload bytes XORed against the key's first two
  // bytes.
  std::string f = "\x81\x82";
  f += std::string("\x01\x02\x03\x04", 4);
  f += static_cast<char>('h' ^ 0x01);
  f += static_cast<char>('i' ^ 0x02);
  return f;
}

// Fields not set here, such as nextBody and the Events, keep their defaults.
HostileHTTPPeer httpRow(const char* name, const char* method, PeerScript script,
                        HostileOutcome outcome, HostileReason reason, std::string body = "") {
  HostileHTTPPeer r;
  r.name = name;
  r.method = method;
  r.script = std::move(script);
  r.outcome = outcome;
  r.reason = reason;
  r.body = std::move(body);
  return r;
}

HostileWSPeer wsRow(const char* name, PeerScript script, HostileWSOutcome outcome,
                    int closeCode = 0, bool tooLarge = false) {
  HostileWSPeer r;
  r.name = name;
  r.script = std::move(script);
  r.outcome = outcome;
  r.closeCode = closeCode;
  r.tooLarge = tooLarge;
  return r;
}

}  // namespace

std::vector<HostileHTTPPeer> HostileHTTPPeers() {
  using O = HostileOutcome;
  using R = HostileReason;
  std::vector<HostileHTTPPeer> rows;
  rows.push_back(httpRow(
      "endless chunked trailers", "GET",
      [](PeerConn& c) {
        if (!c.ReadRequest()) return;
        // After the last chunk trailer lines follow until kFlood bytes are written, with no empty
        // line ending them; the status line has already arrived, so the body fails rather than the
        // request.
        if (c.Write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n")) {
          c.WriteRepeated("X-Trailer: " + std::string(1000, 't') + "\r\n", kFlood);
        }
      },
      O::BodyFails, R::HeaderTooLarge));
  rows.push_back(
      httpRow("290 KB of folded header lines", "GET",
              once("HTTP/1.1 200 OK\r\n" + foldedHead(290 << 10) + "Content-Length: 2\r\n\r\nok"),
              O::Refused, R::HeaderTooLarge));

  // nextBody is what the client's following request must read: "fresh", not the forged answer.
  HostileHTTPPeer smuggled =
      httpRow("complete answer smuggled after the body", "GET",
              smuggles("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", kForged), O::Answered,
              R::None, "ok");
  smuggled.nextBody = "fresh";
  rows.push_back(std::move(smuggled));
  for (const char* method : {"GET", "HEAD"}) {
    bool head = std::string_view(method) == "HEAD";
    // For HEAD the Content-Length equals kForged.size() though no body follows, so a client
    // reading that many bytes would take the late answer as its body.
    std::string answer =
        head ? "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kForged.size()) + "\r\n\r\n"
             : "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    auto read = std::make_shared<Event>();
    auto sent = std::make_shared<Event>();
    HostileHTTPPeer late =
        httpRow(head ? "body after the answer to HEAD" : "late bytes on an idle connection", method,
                lateBytes(answer, kForged, read, sent), O::Answered, R::None, head ? "" : "ok");
    late.nextBody = "fresh";
    late.answerRead = read;
    late.lateSent = sent;
    rows.push_back(std::move(late));
  }

  rows.push_back(
      httpRow("400 KB header block", "GET",
              once("HTTP/1.1 200 OK\r\n" + headerBlock(400, 1000) + "Content-Length: 2\r\n\r\nok"),
              O::Refused, R::HeaderTooLarge));
  rows.push_back(httpRow(
      "10 MB header line", "GET",
      [](PeerConn& c) {
        if (!c.ReadRequest()) return;
        if (c.Write("HTTP/1.1 200 OK\r\nX-Long: ")) {
          // The X-Long value runs to 10 MiB in 64 KiB pieces, with no line end ever sent.
          c.WriteRepeated(std::string(64 << 10, 'l'), 10 << 20);
        }
      },
      O::Refused, R::HeaderTooLarge));
  // The explicit length of 25 keeps the embedded zero bytes; the chunk size 19 below is 25 in
  // hexadecimal.
  const std::string gzipHello(
      "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\xff\xcb\x48\xcd\xc9\xc9\x07\x00\x86\xa6\x10\x36\x05"
      "\x00\x00\x00",
      25);
  rows.push_back(httpRow("unrequested gzip transfer coding", "GET",
                         once("HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n19\r\n" +
                              gzipHello + "\r\n0\r\n\r\n"),
                         O::Refused, R::Coding));

  struct Framing {
    const char* name;
    const char* head;
  };
  // Each head is followed by the same chunked body. 18446744073709551618 is 2^64 + 2, which wraps
  // to 2 in 64-bit arithmetic.
  const Framing framings[] = {
      {"conflicting Content-Length headers", "Content-Length: 2\r\nContent-Length: 7\r\n"},
      {"conflicting Content-Length list", "Content-Length: 2, 7\r\n"},
      {"chunked with a Content-Length", "Transfer-Encoding: chunked\r\nContent-Length: 7\r\n"},
      {"overflowing Content-Length", "Content-Length: 18446744073709551618\r\n"},
      {"negative Content-Length", "Content-Length: -2\r\n"},
  };
  for (const Framing& f : framings) {
    rows.push_back(
        httpRow(f.name, "GET",
                once(std::string("HTTP/1.1 200 OK\r\n") + f.head + "\r\n2\r\nok\r\n0\r\n\r\n"),
                O::Refused, R::Framing));
  }
  return rows;
}

std::vector<HostileWSPeer> HostileWebSocketPeers() {
  using O = HostileWSOutcome;
  std::vector<HostileWSPeer> rows;
  // Rows without a close code pass 0; tooLarge is set only on the two size rows.
  rows.push_back(wsRow("frame declaring 2^63-1 bytes",
                       afterUpgrade(WSFrameBytes(0x2, "abc", true, (uint64_t{1} << 63) - 1)),
                       O::ReadFails, 0, true));
  rows.push_back(wsRow("message over the read limit, connection kept open",
                       afterUpgrade(WSFrameBytes(0x2, std::string(1024, 'm'), true, 64 << 20)),
                       O::ReadFails, 0, true));
  rows.push_back(wsRow("close frame, connection kept open", afterUpgrade(WSCloseFrame(1000, "bye")),
                       O::Closed, 1000));
  rows.push_back(wsRow("reserved opcode, connection kept open",
                       afterUpgrade(WSFrameBytes(0x3, "x")), O::ReadFails));
  rows.push_back(wsRow("masked frame from the server", afterUpgrade(maskedFrame()), O::ReadFails));
  // Close codes 5000 and 65535 are expected to fail the read, while 1000 ends in Closed.
  rows.push_back(
      wsRow("close code 5000", afterUpgrade(WSCloseFrame(5000, "beyond the range")), O::ReadFails));
  rows.push_back(wsRow("close code 65535", afterUpgrade(WSCloseFrame(65535)), O::ReadFails));
  rows.push_back(wsRow(
      "no answer to the upgrade", [](PeerConn& c) { (void)c.ReadRequest(); }, O::DialFails));
  rows.push_back(wsRow(
      "upgrade refused with a 100 KB header",
      [](PeerConn& c) {
        if (!c.ReadRequest()) return;
        // The refusal's header alone is 100 KiB.
        if (c.Write("HTTP/1.1 403 Forbidden\r\nX-Big: " + std::string(100 << 10, 'b') +
                    "\r\nContent-Length: 0\r\n\r\n")) {
          c.WaitForClose();
        }
      },
      O::DialFails));
  rows.push_back(wsRow(
      "upgrade answered with garbage",
      [](PeerConn& c) {
        if (!c.ReadRequest()) return;
        // A line that is not an HTTP status line answers the upgrade.
        if (c.Write("SSH-2.0-OpenSSH_9.2\r\n\r\n")) c.WaitForClose();
      },
      O::DialFails));
  return rows;
}

}  // namespace qv::testing
