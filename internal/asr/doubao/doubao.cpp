/*
 * Recognises one utterance over a binary-framed WebSocket protocol and adapts the answer to the
 * shared transcript type. Client::Recognize validates the audio and calls once, which dials the
 * one-shot endpoint and writes a configuration frame. once then streams the audio in 200 ms frames
 * with the final one marked last, and reads server frames until a reply marked last or an error
 * frame. Each attempt reports whether any audio was sent, and Recognize tries a second time only
 * when none was and the error is retryable. Recognizer wraps a Client and copies its text and
 * emotion into core::Transcript.
 */
#include "internal/asr/doubao/doubao.h"

#include <algorithm>

#include "internal/asr/common/common.h"
#include "internal/asr/doubao/protocol.h"
#include "internal/base/strings.h"

namespace qv::asr::doubao {
namespace {

constexpr std::string_view defaultOrigin = "wss://openspeech.bytedance.com";
constexpr std::string_view defaultResource = "volc.bigasr.sauc.duration";
constexpr std::string_view defaultLabel = "doubao-asr-2.0-hourly";
constexpr Duration connectTimeout = seconds(2);      // the handshake and each frame written
constexpr Duration minResponseTimeout = seconds(2);  // the least wait for the answer
constexpr size_t packetSamples = 3200;               // 200 ms per audio frame

qv::Error fail(Error::Fields f) { return MakeError<Error>(std::move(f)); }

// Closes the attempt's connection with the normal closure code, whatever way it ends.
struct Closer {
  net::Conn* conn;
  ~Closer() { (void)conn->Close(1000); }
};

}  // namespace

// With no endpoint configured, the one-shot and streaming paths are built on the default origin; a
// configured endpoint is used as given for both.
Client::Client(Config cfg) : cfg_(std::move(cfg)) {
  apiKey_ = std::string(TrimSpace(cfg_.APIKey));
  std::string ep(TrimSpace(cfg_.Endpoint));
  oneShot_ = ep.empty() ? std::string(defaultOrigin) + "/api/v3/sauc/bigmodel_nostream" : ep;
  streaming_ = ep.empty() ? std::string(defaultOrigin) + "/api/v3/sauc/bigmodel_async" : ep;
  resourceID_ = std::string(TrimSpace(cfg_.ResourceID));
  if (resourceID_.empty()) resourceID_ = defaultResource;
  dialBase_ = cfg_.HTTP.value_or(net::DialOptions{});
  // A Clock in the config replaces the real clock for every timeout the client sets.
  clock_ = cfg_.Clock != nullptr ? cfg_.Clock : &RealClock();
}

Result<std::unique_ptr<Client>> New(Config cfg) {
  if (TrimSpace(cfg.APIKey).empty()) return qv::New("doubao: api key is required");
  return std::make_unique<Client>(std::move(cfg));
}

Result<Answer> Client::Recognize(const Context& ctx, const core::PCM& pcm) {
  if (pcm.Rate != 16000) {
    return fail({0, 0, "expected 16 kHz audio, got " + std::to_string(pcm.Rate) + " Hz"});
  }
  if (pcm.Samples.empty()) return fail({0, 45000002, "empty utterance"});
  Attempt first = once(ctx, pcm);
  // A success, or any failure after audio was attempted, is returned as is, so the utterance is
  // never sent twice.
  if (first.answer || first.audioAttempted) return std::move(first.answer);
  // Only this provider's Error can lead to a second attempt; any other error type is returned at
  // once.
  const Error* e = dynamic_cast<const Error*>(first.answer.error().get());
  if (e == nullptr || !e->Retryable()) return std::move(first.answer);
  return std::move(once(ctx, pcm).answer);
}

Client::Attempt Client::once(const Context& ctx, const core::PCM& pcm) {
  // The dial gets its own 2 s limit under the caller's context, released right after the dial.
  auto [dialCtx, dialCancel] = WithTimeout(ctx, connectTimeout, *clock_);
  auto conn = dial(dialCtx, oneShot_, apiKey_, resourceID_, dialBase_);
  dialCancel();
  // A dial failure is classified and marked as no audio attempted, so Recognize may try again.
  if (!conn) return {classifyDial(conn.error()), false};
  Closer closer{conn->get()};

  auto config = configFrame(cfg_.Hotwords, false);
  if (!config) return {config.error(), false};
  {
    auto [wctx, wcancel] = WithTimeout(ctx, connectTimeout, *clock_);
    qv::Error err = (*conn)->WriteMessage(wctx, net::MessageType::Binary, *config);
    wcancel();
    if (err) {
      // A finished caller context takes precedence over the write error, so a cancellation reaches
      // the caller unchanged.
      if (qv::Error done = ctx.Err()) return {done, false};
      return {fail({0, 0, "", Is(err, ErrDeadlineExceeded), true}), false};
    }
  }

  // From here on audio has been attempted: a failure is not retried inside Recognize.
  std::string pcm16 = PCM16Rounded(pcm.Samples);
  size_t total = pcm.Samples.size();
  // For example, 7000 samples are sent as frames of 3200, 3200 and 600 samples, with only the
  // third flagged last; each sample takes 2 bytes of pcm16.
  for (size_t start = 0; start < total; start += packetSamples) {
    size_t n = std::min(packetSamples, total - start);
    bool last = start + n == total;
    auto audio = audioFrame(std::string_view(pcm16).substr(start * 2, n * 2), last);
    if (!audio) return {audio.error(), true};
    auto [wctx, wcancel] = WithTimeout(ctx, connectTimeout, *clock_);
    qv::Error err = (*conn)->WriteMessage(wctx, net::MessageType::Binary, *audio);
    // Read before wcancel, so the check reflects the write's own 2 s deadline rather than the
    // cancel that follows it.
    bool overran = static_cast<bool>(wctx.Err());
    wcancel();
    if (err || overran) {
      if (qv::Error done = ctx.Err()) return {done, true};
      return {fail({0, 0, "", overran || Is(err, ErrDeadlineExceeded), false}), true};
    }
  }

  // The answer: at least 2 s, or 0.3 of the audio's duration, from the end of the upload.
  auto duration = Duration(static_cast<int64_t>(total) * 62'500);  // total / 16000 s
  // Duration counts 62,500 units per sample. 10 s of audio (160000 samples) therefore waits 3 s,
  // while 5 s of audio gives 1.5 s, raised to 2 s.
  auto [actx, acancel] = WithTimeout(ctx, std::max(duration * 3 / 10, minResponseTimeout), *clock_);
  struct Cancel {
    CancelFunc f;
    ~Cancel() { f(); }
  } cancelAnswer{acancel};
  // Records that a non-final reply arrived; it only selects which message a lost connection
  // reports.
  bool partial = false;
  for (;;) {
    auto msg = (*conn)->ReadMessage(actx);
    if (!msg) {
      if (qv::Error done = ctx.Err()) return {done, true};
      // If the answer window ran out, the failure is a timeout; otherwise the provider closed the
      // connection early.
      if (actx.Err()) return {fail({0, 0, "", true, true}), true};
      return {fail({0, 0,
                    partial ? "the provider closed before the final result"
                            : "the provider closed before any result",
                    false, true}),
              true};
    }
    // Non-binary messages are skipped, and frames of types other than the two below are ignored.
    if (msg->Type != net::MessageType::Binary) continue;
    auto f = readFrame(msg->Data);
    if (!f) return {f.error(), true};
    if (f->type == messageFullServerReply) {
      auto reply = parseResponse(f->payload, apiKey_);
      if (!reply) return {reply.error(), true};
      // Either the reply's own last flag or the frame's last flag ends the wait with this reply.
      if (reply->last || f->last) return {Answer{reply->text, reply->emotion, reply->score}, true};
      partial = true;
    } else if (f->type == messageErrorReply) {
      return {parseError(f->payload, apiKey_), true};
    }
  }
}

Result<core::Transcript> Recognizer::Recognize(const Context& ctx, const core::PCM& pcm) {
  auto a = client_->Recognize(ctx, pcm);
  if (!a) return a.error();
  core::Transcript t;
  t.Text = a->Text;
  // The emotion label and score come from the answer and are tagged with the source "cloud".
  t.Emotion.Label = a->Emotion;
  t.Emotion.Score = a->Score;
  t.Emotion.Source = "cloud";
  return t;
}

Result<std::unique_ptr<Recognizer>> NewRecognizer(Config cfg) {
  // The label is taken from the trimmed ResourceID before cfg is moved into New; with no
  // ResourceID, the default label is used.
  std::string label(TrimSpace(cfg.ResourceID));
  if (label.empty()) label = defaultLabel;
  auto c = New(std::move(cfg));
  if (!c) return c.error();
  return std::make_unique<Recognizer>(std::move(*c), std::move(label));
}

}  // namespace qv::asr::doubao
