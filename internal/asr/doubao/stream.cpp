/*
 * Runs one streamed recognition on two threads per stream. `Write` turns 16 kHz blocks into 200 ms
 * packets and offers them to a bounded queue without waiting. The sender dials, sends the
 * configuration, starts the reader and forwards queued packets until the last one. The reader
 * keeps the latest reply's text and raises `final_` on the final reply. `Finish` queues the
 * remaining bytes as the last packet, then waits for `lastOut_` and then `final_`; every failure
 * goes through `fail`, which keeps only the first and cancels the session.
 */
#include "internal/asr/doubao/stream.h"

#include <algorithm>

#include "internal/asr/common/common.h"
#include "internal/asr/doubao/protocol.h"

namespace qv::asr::doubao {
namespace {

constexpr size_t streamQueuePackets = 25;     // 5 s of audio
// 3200 samples at 16 kHz are 200 ms, at 2 bytes each.
constexpr size_t packetBytes = 3200 * 2;      // 200 ms of 16-bit samples
constexpr Duration frameLimit = seconds(2);   // the handshake and each frame written
constexpr Duration minResponse = seconds(2);  // the least wait for the final reply

// Same code as the service's empty-audio error, raised locally when no sample was accepted.
qv::Error errStreamEmpty() {
  return MakeError<Error>(Error::Fields{0, 45000002, "empty utterance", false, false});
}

const Sentinel errStreamBehind{"doubao: the upload fell behind the microphone"};

// A context that ends with either of two.
std::pair<Context, CancelFunc> either(const Context& a, const Context& b) {
  auto [both, cancel] = WithCancel(a);
  auto reg = std::make_shared<Context::Registration>(b.OnDone(cancel));
  return {both, [cancel, reg] {
            cancel();
            reg->Release();
          }};
}

}  // namespace

std::unique_ptr<Stream> Client::OpenStream(const Context& ctx) {
  StreamSettings s{streaming_, apiKey_, resourceID_, dialBase_, cfg_.Hotwords, clock_};
  return std::make_unique<Stream>(ctx, std::move(s));
}

std::unique_ptr<Stream> Recognizer::OpenStream(const Context& ctx) {
  return client_->OpenStream(ctx);
}

Stream::Stream(const Context& ctx, StreamSettings settings)
    : s_(std::move(settings)), queue_(streamQueuePackets) {
  // A child context lets `fail`, `Finish` and `Abort` end the session without cancelling the
  // caller's context.
  std::tie(ctx_, cancel_) = WithCancel(ctx);
  if (s_.clock == nullptr) s_.clock = &RealClock();
  sender_ = std::jthread([this] { send(); });
}

Stream::~Stream() { Abort(); }

void Stream::Write(const core::PCM& pcm) {
  std::lock_guard<std::mutex> lock(mu_);
  if (err_ || finished_ || pcm.Samples.empty()) return;
  if (pcm.Rate != 16000) {
    err_ = MakeError<Error>(Error::Fields{0, 0, "expected 16 kHz audio", false, false});
    cancel_();
    return;
  }
  pending_ += PCM16Rounded(pcm.Samples);
  samples_ += pcm.Samples.size();
  size_t taken = 0;
  // E.g. 2600 bytes pending plus a 6400-byte block gives 9000: one packet of 6400 is queued and
  // 2600 stay pending.
  while (pending_.size() - taken >= packetBytes) {
    // A full queue means the sender is already 5 s behind; the stream fails instead of waiting on
    // the audio path.
    if (!queue_.TrySend(Packet{pending_.substr(taken, packetBytes), false})) {
      err_ = errStreamBehind;
      cancel_();
      break;
    }
    taken += packetBytes;
  }
  pending_.erase(0, taken);
}

qv::Duration Stream::Duration() {
  std::lock_guard<std::mutex> lock(mu_);
  // 62,500 ns per sample at 16 kHz, so 16,000 samples are exactly one second.
  return qv::Duration(static_cast<int64_t>(samples_) * 62'500);  // samples / 16,000 s
}

void Stream::fail(qv::Error err) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!err_) err_ = std::move(err);
  cancel_();
}

qv::Error Stream::failure(qv::Error fallback) {
  std::lock_guard<std::mutex> lock(mu_);
  return err_ ? err_ : fallback;
}

qv::Error Stream::write(net::Conn& conn, const std::string& frame) {
  auto [wctx, wcancel] = WithTimeout(ctx_, frameLimit, *s_.clock);
  qv::Error err = conn.WriteMessage(wctx, net::MessageType::Binary, frame);
  // The write's own deadline fired while the session lives: the write overran even if it reported
  // no error.
  bool overran = static_cast<bool>(wctx.Err()) && !ctx_.Err();
  wcancel();
  if (!err && !overran) return nullptr;
  // A cancelled session returns its cause unrecorded, so an ending session is not reported as an
  // upload failure.
  if (qv::Error done = ctx_.Err()) return done;
  qv::Error e = MakeError<Error>(
      Error::Fields{0, 0, "the upload failed", overran || Is(err, ErrDeadlineExceeded), false});
  fail(e);
  return e;
}

void Stream::send() {
  auto [dialCtx, dialCancel] = WithTimeout(ctx_, frameLimit, *s_.clock);
  auto conn = dial(dialCtx, s_.endpoint, s_.apiKey, s_.resourceID, s_.dial);
  dialCancel();
  if (!conn) {
    // A dial that fails after cancellation is not recorded.
    if (!ctx_.Err()) fail(classifyDial(conn.error()));
    return;
  }
  net::Conn& c = **conn;
  std::jthread reader;
  // The connection is dropped at once, without a closing handshake, when the sender ends;
  // that also ends a read under way.
  struct Drop {
    net::Conn& c;
    std::jthread& reader;
    // Closing first breaks the reader out of `ReadMessage`, so the join returns; this runs on
    // every return path.
    ~Drop() {
      c.CloseNow();
      if (reader.joinable()) reader.join();
    }
  } drop{c, reader};

  auto config = configFrame(s_.hotwords, true);
  if (!config) {
    fail(config.error());
    return;
  }
  if (write(c, *config)) return;
  // The reader starts only after the configuration went out.
  reader = std::jthread([this, &c] { read(c); });

  for (;;) {
    auto p = queue_.Recv(ctx_);
    if (!p) break;  // the session ended
    auto frame = audioFrame(p->pcm16, p->last);
    if (!frame) {
      fail(frame.error());
      break;
    }
    if (write(c, *frame)) break;
    if (p->last) break;
  }
  // The connection stays open after the last packet, so the reader can still receive the final
  // reply until the session is cancelled.
  lastOut_.Set();
  ctx_.Wait();
}

void Stream::read(net::Conn& conn) {
  for (;;) {
    auto m = conn.ReadMessage(ctx_);
    if (!m) {
      if (!ctx_.Err()) {
        fail(MakeError<Error>(
            Error::Fields{0, 0, "the provider closed before the final result", false, false}));
      }
      return;
    }
    // Non-binary messages are skipped.
    if (m->Type != net::MessageType::Binary) continue;
    auto f = readFrame(m->Data);
    if (!f) return fail(f.error());
    // The key is passed so that an echo of it is removed from the service's message.
    if (f->type == messageErrorReply) return fail(parseError(f->payload, s_.apiKey));
    if (f->type != messageFullServerReply) continue;
    auto reply = parseResponse(f->payload, s_.apiKey);
    if (!reply) return fail(reply.error());
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Each reply carries the whole text so far, so the latest replaces the previous one.
      text_ = reply->text;
    }
    if (reply->last || f->last) {
      final_.Set();
      return;
    }
  }
}

Result<Answer> Stream::finish(const Context& ctx) {
  std::string tail;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (err_) return err_;
    // A second call, an earlier Abort or a cancelled session.
    if (finished_ || ctx_.Err()) return qv::Error(ErrCanceled);
    finished_ = true;
    if (samples_ == 0) return errStreamEmpty();
    // Fewer than one packet's bytes; sent as the last packet even when empty.
    tail = std::move(pending_);
    pending_.clear();
  }
  auto [both, cancelBoth] = either(ctx, ctx_);
  struct Cancel {
    CancelFunc f;
    ~Cancel() { f(); }
  } cancelWait{cancelBoth};
  // The caller's own cancellation is reported as such; otherwise the recorded failure, or
  // Canceled.
  auto escape = [&]() -> qv::Error {
    if (qv::Error err = ctx.Err()) return err;
    return failure(ErrCanceled);
  };
  if (queue_.Send(both, Packet{std::move(tail), true})) return escape();
  if (lastOut_.Wait(both)) return escape();

  // 30% of the audio, at least 2 s: 10 s of audio waits 3 s, 4 s of audio waits 2 s, not 1.2 s.
  auto wait = std::max(Duration() * 3 / 10, minResponse);
  auto [timed, cancelTimer] = WithTimeout(both, wait, *s_.clock);
  qv::Error err = final_.Wait(timed);
  cancelTimer();
  if (!err) {
    std::lock_guard<std::mutex> lock(mu_);
    return Answer{text_, "", 0};
  }
  if (ctx.Err() || ctx_.Err()) return escape();
  // Time-out, not retryable.
  return MakeError<Error>(Error::Fields{0, 0, "", true, false});
}

Result<Answer> Stream::Finish(const Context& ctx) {
  std::lock_guard<std::mutex> lock(finishMu_);
  if (!result_) {
    result_ = finish(ctx);
    cancel_();  // the session ends with the work of Finish, whatever its outcome
  }
  return *result_;
}

// `finished_` is set before cancelling, so a racing `Write` is ignored. `exitMu_` keeps an
// explicit `Abort` and the destructor from joining at once; the sender's `Drop` joins the reader,
// so both threads are done on return.
void Stream::Abort() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    finished_ = true;
  }
  cancel_();
  std::lock_guard<std::mutex> lock(exitMu_);
  if (sender_.joinable()) sender_.join();
}

}  // namespace qv::asr::doubao
