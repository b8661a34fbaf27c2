#pragma once
// Tables of hostile and broken servers, each a script for a ScriptedPeer, with what a sound
// client does when it meets one.
//
// The HTTP table plays servers that try to exhaust the client's memory, stall it, smuggle one
// answer into another or frame a body ambiguously; the WebSocket table plays servers that
// declare absurd frame lengths, break the protocol, close without letting go of the connection
// or answer the upgrade with nothing usable. Any client built on the network layer can run its
// requests against every row: it must end with the outcome given, promptly and without growing
// without bound. Scripts stop writing after a fixed number of bytes (at most 64 MiB) or when
// the client goes away, so every row ends even against a client that never gives up.

#include <memory>
#include <string>
#include <vector>

#include "internal/base/sync.h"
#include "internal/testing/scripted_peer.h"

namespace qv::testing {

enum class HostileOutcome {
  Answered,   // the request gets `body` as its answer
  Refused,    // the request fails before any answer (headers) reaches the caller
  BodyFails,  // the headers arrive, reading the body fails
};

// Why a sound client refuses: lets a client's tests check for their own named errors.
enum class HostileReason {
  None,
  HeaderTooLarge,  // the head (or trailers) of the answer is larger than any limit
  Framing,         // the length of the body is ambiguous or impossible
  Coding,          // a transfer coding the client never asked for
};

struct HostileHTTPPeer {
  const char* name;
  const char* method;  // of the request to send
  PeerScript script;
  HostileOutcome outcome;
  HostileReason reason;
  std::string body;  // Answered: the whole body
  // When not empty: a GET on the same client, after the first answer was read to its end,
  // must be answered with this (the honest answer of a fresh connection).
  std::string nextBody;
  // When set (rows with `nextBody`): the test sets `answerRead` once it has read the first
  // answer; the peer then sends bytes nobody asked for on the idle connection and sets
  // `lateSent`, after which the test sends its second request.
  std::shared_ptr<Event> answerRead, lateSent;
};

// Each call gives fresh rows (some scripts count connections): use a row for one peer.
std::vector<HostileHTTPPeer> HostileHTTPPeers();

enum class HostileWSOutcome {
  DialFails,  // the dial fails with an error that is not a refusal with an HTTP status
  ReadFails,  // the connection opens; the first read fails at once (no close code)
  Closed,     // the connection opens; the first read reports the peer's close with `closeCode`
};

struct HostileWSPeer {
  const char* name;
  PeerScript script;
  HostileWSOutcome outcome;
  int closeCode = 0;
  bool tooLarge = false;  // the read fails because a message is over the read limit
};

std::vector<HostileWSPeer> HostileWebSocketPeers();

}  // namespace qv::testing
