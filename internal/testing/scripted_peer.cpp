/*
 * Runs a loopback TCP server for tests, where each accepted socket is handed to a PeerConn and a
 * caller-supplied script decides every byte sent back. The accept thread polls the listening
 * socket and a wake pipe, then runs each connection either on its own thread or inline, recording
 * live descriptors under one mutex so Stop can shut them down. PeerConn keeps unread bytes in
 * pending_, so HTTP heads, bodies and WebSocket frames are cut from one buffer whether the socket
 * is plain or TLS. StartTLS must come before any read that buffers bytes. TLS uses a self-signed
 * loopback certificate made once per process.
 */
#include "internal/testing/scripted_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace qv::testing {
namespace {

// One cap, 1 MiB (1048576 bytes), bounds a request head, a Content-Length body and a WebSocket
// frame payload alike.
constexpr size_t kMaxHead = 1 << 20;

// Compares ASCII letters case-insensitively; strings of different lengths never match.
bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Expects the head up to and including the last header line's CRLF, but without the blank line
// that ends it.
RawRequest parseHead(std::string_view head) {
  RawRequest r;
  size_t end = head.find("\r\n");
  std::string_view line = head.substr(0, end);
  size_t sp1 = line.find(' ');
  // When the request line has no space, searching from npos finds nothing, so sp2 stays npos too.
  size_t sp2 = line.find(' ', sp1 == std::string_view::npos ? sp1 : sp1 + 1);
  r.method = std::string(line.substr(0, sp1));
  if (sp1 != std::string_view::npos) r.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  // A head with no CRLF at all is only a request line and yields no headers.
  size_t pos = end == std::string_view::npos ? head.size() : end + 2;
  while (pos < head.size()) {
    size_t eol = head.find("\r\n", pos);
    // Stops at a blank line or at a last line without CRLF, which is why the caller keeps the
    // final CRLF.
    if (eol == std::string_view::npos || eol == pos) break;
    std::string_view field = head.substr(pos, eol - pos);
    size_t colon = field.find(':');
    if (colon != std::string_view::npos) {
      // Skips only spaces after the colon; a field without a colon is dropped.
      size_t v = field.find_first_not_of(' ', colon + 1);
      r.headers.emplace_back(
          std::string(field.substr(0, colon)),
          v == std::string_view::npos ? std::string() : std::string(field.substr(v)));
    }
    pos = eol + 2;
  }
  return r;
}

// Builds the WebSocket handshake answer: the client's key joined with the fixed GUID, hashed with
// SHA-1 and base64-encoded.
std::string acceptKey(std::string_view key) {
  std::string in = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), digest);
  // A 20-byte digest encodes to 4*7 = 28 characters, plus one for the terminating NUL that
  // EVP_EncodeBlock writes.
  unsigned char out[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
  int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n));
}

}  // namespace

// Returns the value of the first matching field, so a repeated header answers with its earliest
// value.
std::string RawRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalFold(k, name)) return v;
  }
  return {};
}

// --- TLS ---

namespace {

// Serialises any OpenSSL object to PEM through a memory BIO, using the given writer callback.
std::string pemOf(int (*write)(BIO*, void*), void* obj) {
  BIO* bio = BIO_new(BIO_s_mem());
  write(bio, obj);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

TestCertificate makeCertificate() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* cert = X509_new();
  // Version value 2 marks an X.509 v3 certificate, needed for the extensions added below.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Backdated one hour so a client whose clock is slightly behind still accepts it.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600L * 24 * 365);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // Issuer equals subject: the certificate signs itself and acts as its own CA, hence CA:TRUE
  // below.
  X509_set_issuer_name(cert, name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
                            std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(cert, key, EVP_sha256());
  TestCertificate out;
  out.certPEM =
      pemOf([](BIO* b, void* c) { return PEM_write_bio_X509(b, static_cast<X509*>(c)); }, cert);
  out.keyPEM = pemOf(
      [](BIO* b, void* k) {
        return PEM_write_bio_PrivateKey(b, static_cast<EVP_PKEY*>(k), nullptr, nullptr, 0, nullptr,
                                        nullptr);
      },
      key);
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

// Builds one process-wide server context on first use from the PEM text, so every TLS session
// presents LoopbackCertificate().
SSL_CTX* serverContext() {
  // A function-local static makes the first-call initialisation happen once even when several
  // sessions start TLS at the same time.
  static SSL_CTX* ctx = [] {
    const TestCertificate& c = LoopbackCertificate();
    SSL_CTX* x = SSL_CTX_new(TLS_server_method());
    BIO* cb = BIO_new_mem_buf(c.certPEM.data(), static_cast<int>(c.certPEM.size()));
    BIO* kb = BIO_new_mem_buf(c.keyPEM.data(), static_cast<int>(c.keyPEM.size()));
    X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    SSL_CTX_use_certificate(x, cert);
    SSL_CTX_use_PrivateKey(x, key);
    X509_free(cert);
    EVP_PKEY_free(key);
    BIO_free(cb);
    BIO_free(kb);
    return x;
  }();
  return ctx;
}

}  // namespace

// Made lazily once per process, so the server context and a client trusting it see the same
// certificate.
const TestCertificate& LoopbackCertificate() {
  static const TestCertificate cert = makeCertificate();
  return cert;
}

// --- PeerConn ---

PeerConn::~PeerConn() {
  // Frees the TLS session only; the descriptor is closed by the session runner after the PeerConn
  // is gone.
  if (ssl_ != nullptr) SSL_free(static_cast<SSL*>(ssl_));
}

bool PeerConn::StartTLS() {
  // OpenSSL writes with write(): a client that went away must give EPIPE, not end the test
  // binary with SIGPIPE. The signal is directed at this thread, so blocking it here is enough.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  // The handshake reads and writes the socket directly, so any bytes already in pending_ were
  // taken from the TLS stream.
  SSL* ssl = SSL_new(serverContext());
  SSL_set_fd(ssl, fd_);
  if (SSL_accept(ssl) != 1) {
    SSL_free(ssl);
    return false;
  }
  // Kept even when pending_ is not empty; the false result then tells the script that the stream
  // is out of step.
  ssl_ = ssl;
  // Bytes read ahead of the handshake would belong to TLS, not to the plain reads.
  return pending_.empty();
}

// Waits up to `silence` for input and returns one read's worth, at most n bytes; an error covers
// timeout, poll failure and end of stream.
Result<size_t> PeerConn::readSome(char* buf, size_t n, Duration silence) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(silence).count();
  auto* ssl = static_cast<SSL*>(ssl_);
  for (;;) {
    // Bytes already decrypted in OpenSSL's buffer are invisible to poll, so they are drained first
    // or the read would wait for the full timeout.
    if (ssl != nullptr && SSL_pending(ssl) > 0) {
      int got = SSL_read(ssl, buf, static_cast<int>(std::min<size_t>(n, 1 << 30)));
      if (got <= 0) return New("scripted peer: the client closed the connection");
      return static_cast<size_t>(got);
    }
    pollfd p{fd_, POLLIN, 0};
    // Durations are capped at 2^30 ms so the cast to poll's int timeout cannot overflow.
    int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(ms, 1 << 30)));
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) return New("scripted peer: nothing arrived");
    if (r < 0) return New("scripted peer: poll failed");
    ssize_t got = ssl != nullptr
                      ? SSL_read(ssl, buf, static_cast<int>(std::min<size_t>(n, 1 << 30)))
                      : ::recv(fd_, buf, n, 0);
    // Only plain recv is retried on EINTR; an SSL_read that returns zero or less is treated as the
    // client closing.
    if (got < 0 && ssl == nullptr && errno == EINTR) continue;
    if (got <= 0) return New("scripted peer: the client closed the connection");
    return static_cast<size_t>(got);
  }
}

// Grows pending_ until it holds n bytes, each read asking only for what is still missing, and
// waits at most 10 seconds per read.
Result<std::string> PeerConn::readExactly(size_t n) {
  char buf[16384];
  while (pending_.size() < n) {
    auto got = readSome(buf, std::min(sizeof buf, n - pending_.size()), seconds(10));
    if (!got) return got.error();
    pending_.append(buf, *got);
  }
  // Bytes past n stay in pending_ for the next request or frame.
  std::string out = pending_.substr(0, n);
  pending_.erase(0, n);
  return out;
}

Result<RawRequest> PeerConn::ReadRequest(Duration silence) {
  char buf[16384];
  size_t end;
  // Checks for the blank line before reading, so a second request already buffered is parsed
  // without touching the socket.
  while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
    // The cap is checked before each read, so the buffer can exceed 1 MiB by at most one read of
    // 16384 bytes before failing.
    if (pending_.size() > kMaxHead) return New("scripted peer: request head too large");
    auto got = readSome(buf, sizeof buf, silence);
    if (!got) return got.error();
    pending_.append(buf, *got);
  }
  // end + 2 keeps the last header's CRLF that parseHead needs to see that line.
  RawRequest req = parseHead(std::string_view(pending_).substr(0, end + 2));
  // end + 4 also drops the blank line, leaving pending_ at the first byte of the body.
  pending_.erase(0, end + 4);
  std::string cl = req.Header("Content-Length");
  if (!cl.empty()) {
    // A value with no leading digits parses as 0, which reads an empty body.
    size_t n = std::strtoull(cl.c_str(), nullptr, 10);
    if (n > kMaxHead) return New("scripted peer: request body too large");
    auto body = readExactly(n);
    if (!body) return body.error();
    req.body = std::move(*body);
  }
  return req;
}

// Drains and discards incoming bytes; true when the client ends the connection while the server is
// still running.
bool PeerConn::WaitForClose() {
  char buf[16384];
  while (!done_.Done()) {
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, 200);  // wakes now and then to notice a stopping server
    if (r < 0 && errno != EINTR) return true;
    if (r <= 0) continue;
    ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
    // A read error other than EINTR counts like end of stream; both answer false if Stop has begun
    // meanwhile.
    if (got == 0 || (got < 0 && errno != EINTR)) return !done_.Done();
  }
  return false;
}

bool PeerConn::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    // Checked before each chunk, so a Stop during a long write ends it at the next partial write.
    if (done_.Done()) return false;
    ssize_t w;
    if (ssl_ != nullptr) {
      w = SSL_write(static_cast<SSL*>(ssl_), bytes.data(),
                    static_cast<int>(std::min<size_t>(bytes.size(), 1 << 30)));
      if (w <= 0) return false;
    } else {
      // MSG_NOSIGNAL makes a vanished client yield EPIPE instead of SIGPIPE on the plain path.
      w = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (w < 0) {
        if (errno == EINTR) continue;
        return false;
      }
    }
    // send and SSL_write may take fewer bytes than offered; the loop resends the rest.
    bytes.remove_prefix(static_cast<size_t>(w));
  }
  return true;
}

size_t PeerConn::WriteRepeated(std::string_view piece, size_t total) {
  size_t sent = 0;
  while (sent < total) {
    // The last piece is cut short so exactly `total` bytes go out, e.g. piece of 10 and total 25
    // sends 10, 10, then 5.
    std::string_view next = piece.substr(0, std::min(piece.size(), total - sent));
    if (!Write(next)) break;
    sent += next.size();
  }
  return sent;
}

// Only the sending direction closes; the script can still read what the client sends afterwards.
void PeerConn::CloseWrite() { ::shutdown(fd_, SHUT_WR); }

Result<RawRequest> PeerConn::AcceptWebSocket() {
  auto req = ReadRequest();
  if (!req) return req;
  std::string key = req->Header("Sec-WebSocket-Key");
  // A request without a Sec-WebSocket-Key gets no answer at all; the script decides what to write
  // next.
  if (key.empty()) return New("scripted peer: not a websocket upgrade");
  std::string answer =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " +
      acceptKey(key) + "\r\n\r\n";
  if (!Write(answer)) return New("scripted peer: the client went away");
  return req;
}

// Parses one client frame from pending_ and the socket: two header bytes, an optional extended
// length, an optional mask key, then the payload.
Result<WSFrame> PeerConn::ReadFrame() {
  auto head = readExactly(2);
  if (!head) return head.error();
  WSFrame f;
  auto b0 = static_cast<uint8_t>((*head)[0]);
  auto b1 = static_cast<uint8_t>((*head)[1]);
  f.fin = (b0 & 0x80) != 0;
  f.opcode = b0 & 0x0F;
  uint64_t len = b1 & 0x7F;
  // A 7-bit length of 126 means a 2-byte length follows and 127 means an 8-byte one; e.g. bytes
  // 0x01 0x2C after 126 give 300.
  size_t extra = len == 126 ? 2 : len == 127 ? 8 : 0;
  if (extra > 0) {
    auto ext = readExactly(extra);
    if (!ext) return ext.error();
    len = 0;
    // Extended lengths are big-endian: each byte shifts the sum left by eight.
    for (char c : *ext) len = (len << 8) | static_cast<uint8_t>(c);
  }
  // Checked before reading the payload, so a frame announcing a huge length fails without
  // allocating it.
  if (len > kMaxHead) return New("scripted peer: frame too large");
  std::string mask(4, '\0');
  // The high bit of the second byte says whether a 4-byte masking key precedes the payload.
  if ((b1 & 0x80) != 0) {
    auto m = readExactly(4);
    if (!m) return m.error();
    mask = *m;
  }
  auto payload = readExactly(static_cast<size_t>(len));
  if (!payload) return payload.error();
  // Unmasking XORs byte i with key byte i mod 4.
  for (size_t i = 0; i < payload->size(); ++i) (*payload)[i] ^= mask[i % 4];
  f.payload = std::move(*payload);
  return f;
}

// Writes the smallest length encoding for `len`: one byte below 126, 126 plus 2 bytes up to 65535,
// otherwise 127 plus 8 bytes; e.g. 300 becomes 126, 0x01, 0x2C.
std::string WSFrameBytes(int opcode, std::string_view payload, bool fin,
                         std::optional<uint64_t> declared) {
  // The header uses `declared` when given, while the payload appended is always the real one.
  uint64_t len = declared.value_or(payload.size());
  std::string out;
  out.push_back(static_cast<char>((fin ? 0x80 : 0) | (opcode & 0x0F)));
  if (len < 126) {
    out.push_back(static_cast<char>(len));
  } else if (len <= 0xFFFF) {
    out.push_back(126);
    out.push_back(static_cast<char>(len >> 8));
    out.push_back(static_cast<char>(len & 0xFF));
  } else {
    out.push_back(127);
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(len >> shift));
  }
  out.append(payload);
  return out;
}

// Close payload is the status code in two big-endian bytes, e.g. 1000 becomes 0x03 0xE8, followed
// by the reason text; opcode 0x8 is close.
std::string WSCloseFrame(int code, std::string_view reason) {
  std::string payload;
  payload.push_back(static_cast<char>((code >> 8) & 0xFF));
  payload.push_back(static_cast<char>(code & 0xFF));
  payload.append(reason);
  return WSFrameBytes(0x8, payload);
}

// --- ScriptedPeer ---

struct ScriptedPeer::Impl {
  // Called once per accepted connection; an empty script leaves the connection to be closed at
  // once.
  PeerScript script;
  Mode mode = Mode::Concurrent;
  int listenFd = -1;
  // Stop writes one byte to the write end to wake the accept thread out of its unbounded poll.
  int wakePipe[2] = {-1, -1};
  // Cancelled by Stop and shared with every PeerConn, so scripts and Write see the stop.
  Context done;
  CancelFunc cancel;
  std::jthread acceptThread;
  mutable std::mutex mu;
  std::vector<std::jthread> sessions;  // guarded by mu
  std::vector<int> fds;                // guarded by mu: sockets of running scripts
  // Counts every socket accepted before stopping, including ones whose scripts have finished.
  size_t accepted = 0;                 // guarded by mu
  bool stopping = false;               // guarded by mu

  ~Impl() {
    ::close(listenFd);
    ::close(wakePipe[0]);
    ::close(wakePipe[1]);
  }

  void serve(int fd) {
    {
      // The inner scope destroys the PeerConn, freeing any TLS session, before the descriptor is
      // closed.
      PeerConn conn(fd, done);
      if (script) script(conn);
    }
    // Forget the descriptor before it closes, so Stop never shuts down a reused number.
    {
      std::lock_guard<std::mutex> lock(mu);
      // The descriptor is always present: acceptLoop pushes it under the same lock before serve
      // runs.
      fds.erase(std::find(fds.begin(), fds.end(), fd));
    }
    ::close(fd);
  }

  // Waits on the listening socket and the wake pipe with no timeout; any activity on the pipe ends
  // the loop.
  void acceptLoop() {
    for (;;) {
      pollfd fdsWanted[2] = {{listenFd, POLLIN, 0}, {wakePipe[0], POLLIN, 0}};
      if (::poll(fdsWanted, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fdsWanted[1].revents != 0) return;
      int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      // A failed accept, such as a client that reset before being accepted, is skipped and the
      // loop polls again.
      if (fd < 0) continue;
      {
        std::lock_guard<std::mutex> lock(mu);
        // Checked under the lock Stop takes for its shutdown pass, so a socket accepted after that
        // pass is closed here instead of left running.
        if (stopping) {
          ::close(fd);
          return;
        }
        ++accepted;
        fds.push_back(fd);
        if (mode == Mode::Concurrent) {
          sessions.emplace_back([this, fd] { serve(fd); });
          continue;
        }
      }
      // Sequential mode runs the script on this thread, so the next connection waits in the listen
      // backlog until it ends.
      serve(fd);
    }
  }
};

// Sets the peer up fully before returning: listening socket, known port, wake pipe and a running
// accept thread.
ScriptedPeer::ScriptedPeer(PeerScript script, Mode mode) : impl_(std::make_shared<Impl>()) {
  impl_->script = std::move(script);
  impl_->mode = mode;
  std::tie(impl_->done, impl_->cancel) = WithCancel(Background());
  done_ = impl_->done;
  // The zeroed address carries port 0, so bind lets the system pick a free port; getsockname then
  // reads it back.
  impl_->listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (impl_->listenFd < 0 ||
      ::bind(impl_->listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(impl_->listenFd, 64) != 0 ||
      ::getsockname(impl_->listenFd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::pipe2(impl_->wakePipe, O_CLOEXEC) != 0) {
    std::abort();  // a test machine without a loopback interface cannot run these tests
  }
  port_ = ntohs(addr.sin_port);
  // The thread holds a raw pointer; the destructor's Stop joins it before impl_ is released.
  impl_->acceptThread = std::jthread([impl = impl_.get()] { impl->acceptLoop(); });
}

ScriptedPeer::~ScriptedPeer() { Stop(); }

// Repeat calls return at once through the stopping flag.
void ScriptedPeer::Stop() {
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    if (impl_->stopping) return;
    impl_->stopping = true;
    // Breaks every blocked read and write of the scripts.
    for (int fd : impl_->fds) ::shutdown(fd, SHUT_RDWR);
  }
  // Cancelling the context makes waiting scripts, WaitForClose and Write see Done() and give up.
  impl_->cancel();
  char c = 0;
  (void)::write(impl_->wakePipe[1], &c, 1);
  // Joined before the sessions are taken, so no new session thread can be added after the swap
  // below.
  if (impl_->acceptThread.joinable()) impl_->acceptThread.join();
  // Threads are joined outside the lock because finishing sessions take it in serve to remove
  // their descriptors.
  std::vector<std::jthread> sessions;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    sessions.swap(impl_->sessions);
  }
  sessions.clear();  // joins
}

// Always points at the IPv4 loopback address, matching where the socket was bound.
std::string ScriptedPeer::URL(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::string ScriptedPeer::WSURL(std::string_view path) const {
  return "ws://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

// Read under the mutex because the accept thread increments the count concurrently.
size_t ScriptedPeer::Connections() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->accepted;
}

}  // namespace qv::testing
