#pragma once
// Private to the HTTP transport: one transfer's state, the ring its body moves through, and
// the libcurl callbacks that fill them.
//
// A caller builds a transfer (an easy handle plus this state) on its own thread and hands it
// to the transport's worker; from then on only the worker touches the easy handle and the
// worker-only fields, from inside libcurl's callbacks. The body moves to the reader through a
// single-producer, single-consumer ring: neither side takes a lock while there is room and
// data, and the lock below is taken only to sleep and to wake.
//
// Lock order: a transfer's `mu` is never held while the core's `mu` is taken.

#include <curl/curl.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/net/http.h"

namespace qv::net::transfer {

// How much unread body a transfer holds before the transfer pauses. libcurl hands the body
// over in pieces of at most CURL_MAX_WRITE_SIZE, and a paused transfer keeps at most one
// receive buffer besides: the memory of a transfer stays bound whatever the reader does.
inline constexpr size_t kRingSize = 1 << 20;
inline constexpr size_t kMinRing = 64 << 10;
inline constexpr long kRecvBuffer = 256 * 1024;  // libcurl's receive buffer per transfer
// How many folded (continuation) header lines an answer may have. libcurl joins each to the
// value before it at a cost that grows with the value, so the work of unbounded folding grows
// with the square of the head's size, on the worker that serves every transfer.
inline constexpr size_t kMaxFoldedLines = 1024;
// A waiting reader is woken once this much is unread, or at the end of the worker's round.
inline constexpr size_t kWakeBatch = 256 << 10;

// The unread body: written by the worker, read by the reader. Each side keeps its own index
// on a cache line of its own and a cached copy of the other's, so a read or a write touches
// the other side's line only when its cached view runs out.
class BodyRing {
 public:
  // Worker: room for `n` more bytes (allocates the storage on first use).
  bool Fits(size_t n);
  void Put(const char* p, size_t n);    // only after Fits(n)
  void SizeFor(int64_t contentLength);  // before the first Put

  // Reader: copies out up to `n` bytes; 0 when nothing is unread.
  size_t Take(char* out, size_t n);
  // Either side: bytes written and not yet read, and the room left (exact, seq_cst loads).
  size_t Unread() const;
  size_t Free() const;
  size_t Capacity() const { return cap_; }

 private:
  std::unique_ptr<char[]> buf_;
  size_t cap_ = kRingSize;
  alignas(64) std::atomic<uint64_t> head_{0};  // bytes written so far
  uint64_t tailSeen_ = 0;                      // worker's copy of tail_
  alignas(64) std::atomic<uint64_t> tail_{0};  // bytes read so far
  uint64_t headSeen_ = 0;                      // reader's copy of head_
};

// A connection left in the pool by a finished transfer, told apart by its local address.
struct IdleConn {
  curl_socket_t fd;
  std::optional<IPAddr> local;
  long localPort;
};

struct Transfer;

enum class Cmd { Add, Unpause, Abort, TLSTimeout, HeaderTimeout };

struct Command {
  Cmd kind;
  std::shared_ptr<Transfer> t;
  Error err;
};

struct Core {
  std::mutex mu;
  CURLM* multi = nullptr;    // guarded by mu for wakeups; the worker owns it otherwise
  std::deque<Command> cmds;  // guarded by mu
  bool stopping = false;     // guarded by mu
  std::map<std::string, std::vector<IPAddr>> pins;  // guarded by mu: latest admission per host:port

  // Worker only: pooled connections that no transfer uses, checked for bytes nobody asked
  // for before any new transfer may take one.
  std::vector<IdleConn> idle;
  // Worker only: transfers with body bytes their waiting reader has not been woken for.
  std::vector<std::shared_ptr<Transfer>> toWake;

  bool Post(Command c);
};

struct Transfer {
  ~Transfer();

  // Set up by the caller before the transfer is handed to the worker; read-only afterwards.
  CURL* easy = nullptr;
  curl_slist* headerList = nullptr;
  curl_slist* resolveList = nullptr;
  std::weak_ptr<Transfer> self;
  std::weak_ptr<Core> core;
  Context ctx;
  std::string url;
  std::string method;
  std::string hostPort;
  std::vector<IPAddr> admitted;
  bool https = false;
  bool hasBody = false;
  std::string bodyBytes;
  BodyProducer producer;
  Clock* clock = nullptr;
  Duration tlsLimit{0};
  Duration headerLimit{0};
  size_t maxHeaderBytes = 0;
  char errbuf[CURL_ERROR_SIZE] = {};
  Context::Registration ctxReg;  // wakes the reader and ends the transfer when ctx ends

  // Worker-only state.
  size_t bodyOffset = 0;
  bool prereqSeen = false;
  bool tlsArmed = false;
  // Sockets opened for this transfer. Curl may close one (a failed attempt) without telling;
  // they are only looked at until the connection stands, to start the TLS limit.
  std::vector<curl_socket_t> sockets;
  std::optional<IPAddr> localIP;  // of the connection, once prereq ran
  long localPort = 0;
  bool wakeQueued = false;  // in core->toWake
  bool headersSeen = false;
  size_t headerBytes = 0;  // head and trailers together
  size_t foldedLines = 0;
  int stagedStatus = 0;
  std::string stagedProto, stagedReason;
  std::vector<Header::Field> stagedFields;
  Error failure;  // set by a callback that stopped the transfer
  std::unique_ptr<Timer> tlsTimer, headerTimer;

  // Shared with the reader.
  std::mutex mu;
  std::condition_variable cv;
  bool headersDone = false;  // guarded by mu; the fields below it are then fixed
  int status = 0;
  std::string proto, reason;
  Header headers;
  int64_t contentLength = -1;
  BodyRing ring;
  std::atomic<bool> readerWaiting{false};  // the reader sleeps on cv for body bytes
  std::atomic<bool> paused{false};         // the write callback asked curl to pause
  std::atomic<bool> unpauseAsked{false};
  std::atomic<bool> closed{false};   // the reader closed the body
  std::atomic<bool> ctxDone{false};  // the request's context has ended
  bool done = false;                 // guarded by mu
  Error err;  // guarded by mu: why the transfer ended early (null: body complete)

  // Wakes a reader sleeping on cv.
  void Wake();
};

// libcurl callbacks; `p` is the Transfer (the Core for onCloseSocket).
size_t onHeader(char* data, size_t size, size_t n, void* p);
size_t onWrite(char* data, size_t size, size_t n, void* p);
size_t onRead(char* buf, size_t size, size_t n, void* p);
int onSeek(void* p, curl_off_t offset, int origin);
int onPrereq(void* p, char* remoteIP, char* localIP, int remotePort, int localPort);
curl_socket_t onOpenSocket(void* p, curlsocktype, curl_sockaddr* addr);
int onCloseSocket(void* p, curl_socket_t fd);

// Starts a time limit that posts `kind` for the transfer when it runs out.
void armTimer(Transfer& t, std::unique_ptr<Timer>& slot, Duration limit, Cmd kind);

// The error a transfer that libcurl ended with `rc` reports.
Error curlError(Transfer& t, CURLcode rc);

// The reader's side of the body.
std::unique_ptr<BodyReader> NewBody(std::shared_ptr<Transfer> t);

}  // namespace qv::net::transfer
