/*
 * Speaks text through a streaming service that answers one request with newline-separated JSON
 * lines, each holding a status code and, optionally, base64 PCM at 44.1 kHz. Stream splits the
 * text into pieces of at most 1000 bytes, preferring sentence ends, then redacts each piece,
 * records it as usage and sends it through streamOnce. streamOnce posts one JSON body per piece
 * and reads the lines under a watchdog: the first-byte budget runs until the first non-empty line,
 * then an idle budget runs between lines. Failures become Error records whose Text and Explain
 * read the flags and codes in a fixed order. The voice may change while requests run; a shared
 * mutex guards it.
 */
#include "internal/tts/doubao/doubao.h"

#include <mutex>

#include "internal/base/base64.h"
#include "internal/base/gofmt.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/base/utf8.h"
#include "internal/security/key_scrub.h"
#include "internal/tts/common/common.h"

namespace qv::tts::doubao {
namespace {

constexpr std::string_view defaultEndpoint =
    "https://openspeech.bytedance.com/api/v3/tts/unidirectional";
constexpr std::string_view defaultVoice = "zh_female_vv_uranus_bigtts";
// Asked for in audio_params and stamped on every emitted PCM piece.
constexpr int sampleRate = 44100;
// A limit in UTF-8 bytes, not characters.
constexpr size_t textLimitBytes = 1000;
// The status code of the line that ends a successful answer.
constexpr int64_t doneCode = 20'000'000;
// A line longer than 4 MiB is refused as soon as more than that is held.
constexpr size_t maxLineBytes = 4 << 20;
constexpr size_t readBufferBytes = 64 << 10;
constexpr size_t maxErrorBytes = 4096;
// A message from the service is cut to 200 bytes.
constexpr size_t maxMessageBytes = 200;
constexpr size_t maxDrainBytes = 4096;

qv::Error fail(ErrorFields f) { return MakeError<Error>(std::move(f)); }

// Only the message and retryability are set; every other field keeps its default.
qv::Error failMessage(std::string message, bool retryable) {
  ErrorFields f;
  f.Message = std::move(message);
  f.retryable = retryable;
  return fail(std::move(f));
}

// Byte offset `at` moved back over continuation bytes to the start of a character.
size_t charStart(std::string_view s, size_t at) {
  while (at > 0 && at < s.size() && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) --at;
  // An offset of 0 or at the end is returned as it is; in "é" (C3 A9) offset 1 moves back to 0.
  return at;
}

// Full-width and ASCII terminators and a newline end a sentence; commas do not.
bool sentenceEnd(char32_t r) {
  switch (r) {
    case U'。':
    case U'！':
    case U'？':
    case U'；':
    case U'.':
    case U'!':
    case U'?':
    case U';':
    case U'\n':
      return true;
    default:
      return false;
  }
}

}  // namespace

// NoAudio and Timeout are checked before any status; the HTTP text is used only when the service
// gave no code of its own.
std::string Error::Text() const {
  if (NoAudio) return "doubao: the provider returned no audio";
  if (Timeout) return "doubao: the provider stopped sending audio";
  if (Code == 0 && HTTP != 0) return Sprintf("doubao: provider request failed with HTTP %d", HTTP);
  if (!Message.empty()) return Sprintf("doubao: provider error %d: %s", Code, Message);
  return Sprintf("doubao: provider error %d", Code);
}

// Fixed Chinese reasons that ignore the catalog: empty audio, a stall and rejected credentials
// come first, then the service's own codes, then 5xx, then any other HTTP refusal without a code.
std::string Error::Explain(const i18n::Messages&) const {
  if (NoAudio) return "该音色没有输出，可能不支持这句文本的语言";
  if (Timeout) return std::string(core::WhyNetworkSilent);
  if (HTTP == 401 || HTTP == 403) return std::string(core::WhyCredentialsInvalid);
  if (Code == 45'000'000) return "音色未授权或与模型不匹配";
  if (Code == 40'402'003) return "文本超出单次上限";
  if (Code == 55'000'000) return "服务端错误或限流";
  if (HTTP >= 500) return std::string(core::WhyServerError);
  if (Code == 0 && HTTP != 0) return "请求被拒绝";
  return "";
}

// Returns the byte offset just past the last sentence end found while scanning to `limit`, or 0
// when none is found: for "ab。cd" with limit 5, "。" takes bytes 2 to 4, so the cut is 5 and the
// piece is "ab。".
size_t boundaryCut(std::string_view text, size_t limit) {
  size_t cut = 0;
  for (size_t at = 0; at < text.size() && at <= limit;) {
    DecodedRune r = DecodeRune(text.substr(at));
    at += r.size;
    if (sentenceEnd(r.rune)) cut = at;
  }
  return cut <= limit ? cut : 0;
}

// Pieces are kept untrimmed; with no sentence end in reach, the cut falls on the character start
// at `limit`, and a cut of 0 stops the split, leaving the rest as one piece.
std::vector<std::string> splitText(std::string_view text, size_t limit) {
  std::vector<std::string> out;
  while (text.size() > limit) {
    size_t cut = boundaryCut(text, limit);
    if (cut == 0) cut = charStart(text, limit);
    if (cut == 0) break;
    out.emplace_back(text.substr(0, cut));
    text.remove_prefix(cut);
  }
  // A remainder of only whitespace is dropped, so blank text yields no pieces and Stream fails
  // with "no text to speak".
  if (!TrimSpace(text).empty()) out.emplace_back(text);
  return out;
}

// What the service said, as a message: control characters dropped, the key scrubbed from the
// whole text, then cut (a cut through the key would leave its start where no scrub finds it).
std::string sanitize(std::string_view text, std::string_view key) {
  std::string kept;
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    // Bytes from 0x80 up are kept, so UTF-8 characters survive; tab, newline and DEL are dropped.
    if (u >= 0x20 && u != 0x7F) kept.push_back(c);
  }
  kept = security::ScrubKey(kept, key);
  std::string_view t = TrimSpace(kept);
  // The cut moves back to a character start, so no partial UTF-8 character is left at the end.
  if (t.size() > maxMessageBytes) t = t.substr(0, charStart(t, maxMessageBytes));
  return std::string(t);
}

Client::Client(Config cfg)
    : apiKey_(TrimSpace(cfg.APIKey)),
      voice_(TrimSpace(cfg.Voice)),
      endpoint_(TrimSpace(cfg.Endpoint)),
      redact_(std::move(cfg.Redact)),
      usage_(std::move(cfg.Usage)),
      http_(std::move(cfg.HTTP)),
      clock_(cfg.Clock != nullptr ? *cfg.Clock : RealClock()) {
  // An empty voice after trimming falls back to the default voice, so only the key is required.
  if (voice_.empty()) voice_ = defaultVoice;
  if (endpoint_.empty()) endpoint_ = defaultEndpoint;
  // A redirect answer comes back as the answer: the key is never sent to another host.
  if (!http_) http_ = net::NewClient();
}

Result<std::unique_ptr<Client>> New(Config cfg) {
  if (TrimSpace(cfg.APIKey).empty()) return qv::New("doubao: api key is required");
  return std::make_unique<Client>(std::move(cfg));
}

std::unique_ptr<Synth> NewSynth(std::shared_ptr<Client> client) {
  return std::make_unique<Synth>(std::move(client), "doubao: emit is required");
}

// Takes the exclusive lock while Voice() takes the shared one; each request reads the voice once
// as it builds its body, so a change applies from the next piece on.
qv::Error Client::SetVoice(std::string_view voice) {
  voice = TrimSpace(voice);
  if (voice.empty()) return qv::New("doubao: voice is required");
  std::unique_lock lock(voiceMu_);
  voice_ = std::string(voice);
  return nullptr;
}

std::string Client::Voice() const {
  std::shared_lock lock(voiceMu_);
  return voice_;
}

// Each piece is recorded before it is sent, so a piece that then fails is still counted; a piece
// that ends without handing any audio to `emit` fails with NoAudio.
qv::Error Client::Stream(const Context& ctx, std::string_view text, const speech::EmitFunc& emit) {
  if (!emit) return qv::New("doubao: emit is required");
  std::vector<std::string> pieces = splitText(text, textLimitBytes);
  if (pieces.empty()) return qv::New("doubao: no text to speak");
  for (size_t i = 0; i < pieces.size(); ++i) {
    std::string piece = redact_ ? redact_(pieces[i]) : pieces[i];
    RecordChars(usage_.get(), SpeechProvider(), SpeechModel(),
                static_cast<double>(RuneCount(piece)));
    bool heard = false;
    auto noting = [&](const core::PCM& pcm) {
      heard = true;
      return emit(pcm);
    };
    // Only the first piece holds back its opening audio for the start buffer.
    if (qv::Error err = streamOnce(ctx, piece, i == 0, noting)) return err;
    if (!heard) {
      ErrorFields f;
      f.NoAudio = true;
      f.Message = "the provider returned no audio";
      return fail(std::move(f));
    }
  }
  return nullptr;
}

qv::Error Client::streamOnce(const Context& ctx, const std::string& piece, bool first,
                             const speech::EmitFunc& emit) {
  json::OrderedValue body{
      {"user", json::OrderedValue{{"uid", "quenlith-voice"}}},
      {"req_params",
       json::OrderedValue{
           {"text", piece},
           {"speaker", Voice()},
           {"audio_params", json::OrderedValue{{"format", "pcm"}, {"sample_rate", sampleRate}}}}}};
  auto encoded = json::Marshal(body);
  if (!encoded) return encoded.error();

  // `req` is cancelled when streamOnce returns, through the Cancel guard, or earlier by the
  // watchdog; the guard is declared first, so it runs last, after the watchdog has been disarmed.
  auto [req, cancel] = WithCancel(ctx);
  struct Cancel {
    CancelFunc f;
    ~Cancel() { f(); }
  } done{cancel};
  Watchdog watchdog(clock_, cancel);
  // The caller's own cancellation is returned unchanged; any other loss is retryable, marked
  // Timeout when the watchdog fired, else carrying `what`.
  auto lost = [&](std::string_view what) -> qv::Error {
    if (qv::Error err = ctx.Err()) return err;
    ErrorFields f;
    f.retryable = true;
    if (watchdog.Fired()) {
      f.Timeout = true;
    } else {
      f.Message = std::string(what);
    }
    return fail(std::move(f));
  };

  std::string id = RandomHex(16);
  net::Request r;
  r.Method = "POST";
  r.URL = endpoint_;
  r.Headers = {{"Content-Type", "application/json"},
               {"X-Api-Key", apiKey_},
               {"X-Api-Resource-Id", "seed-tts-2.0"},
               {"X-Api-Request-Id", id.empty() ? "quenlith-voice" : id}};
  r.Body = std::move(*encoded);
  // This budget covers the send and every read up to the first non-empty line.
  watchdog.Arm(firstByteTimeout);
  auto res = http_->Do(req, r);
  if (!res) return lost("");
  net::BodyReader& reader = *(*res)->Body;
  struct CloseBody {
    net::BodyReader& b;
    ~CloseBody() { b.Close(); }
  } closeBody{reader};
  if ((*res)->Status != 200) {
    // One byte over the limit is asked for, so a body that was cut can be told from one that fit
    // exactly.
    auto got = net::ReadAtMost(reader, maxErrorBytes + 1);
    if (got && got->size() > maxErrorBytes) {
      // Cut by the read limit: scrubbed before its last bytes go, which could begin the key in
      // some written form that no scrub recognises without its end.
      got->resize(maxErrorBytes);
      *got = security::ScrubKeyFromCutText(*got, apiKey_);
    }
    ErrorFields f;
    f.HTTP = (*res)->Status;
    f.Message = sanitize(got ? *got : std::string(), apiKey_);
    // Only 5xx refusals are retryable.
    f.retryable = f.HTTP >= 500;
    return fail(std::move(f));
  }

  // The number of samples the first piece gathers before its first emit; a 500 ms start buffer
  // would give 22,050. Later pieces use 0, so their audio goes out at once.
  const size_t startLimit = first ? static_cast<size_t>(sampleRate * startBuffer / seconds(1)) : 0;
  std::vector<float> pending;
  bool started = false, finished = false;
  PCMDecoder decoder;
  LineReader lines(reader, readBufferBytes, maxLineBytes);
  for (;;) {
    LineReader::Line line = lines.Next();
    if (line.oversized) return failMessage("a response line is oversized", true);
    std::string_view text = TrimSpace(line.text);
    if (!text.empty()) {
      // Only a non-empty line resets the budget; a caller who cancelled meanwhile is answered with
      // its own error.
      watchdog.Disarm();  // the line counts as progress
      if (qv::Error err = ctx.Err()) return err;
      auto v = json::Parse(text);
      if (!v || !v->is_object()) return failMessage("a response line is not JSON", true);
      auto code = v->find("code");
      if (code == v->end() || !code->is_number_integer()) {
        return failMessage("a response line has no status code", true);
      }
      int64_t c = code->get<int64_t>();
      // The completion line may still carry data, which is decoded below and flushed because
      // `finished` is set.
      if (c == doneCode) {
        finished = true;
      } else if (c != 0) {
        ErrorFields f;
        f.Code = c;
        std::string message;
        (void)json::GetString(*v, "message", &message);
        f.Message = sanitize(message, apiKey_);
        // Codes from 40,000,000 to 49,999,999 are final; every other non-zero code is retryable.
        f.retryable = !(c >= 40'000'000 && c <= 49'999'999);
        return fail(std::move(f));
      }
      std::string data;
      (void)json::GetString(*v, "data", &data);
      if (!data.empty()) {
        auto raw = Base64Decode(data);
        if (!raw) return failMessage("an audio chunk is not base64", true);
        // An odd byte at the end of one chunk is kept for the next chunk's first byte.
        std::vector<float> samples = decoder.Append(*raw);
        pending.insert(pending.end(), samples.begin(), samples.end());
      }
      // Once `started` is set, every later chunk is emitted at once; before that, audio waits
      // until it reaches startLimit or the answer finishes.
      if (!pending.empty() && (started || finished || pending.size() >= startLimit)) {
        if (qv::Error err = emit(core::PCM{sampleRate, std::move(pending)})) return err;
        pending.clear();
        started = true;
      }
      // Armed after `emit`, so time spent in playback never counts as a stall.
      watchdog.Arm(idleTimeout);
      if (finished) {
        // Up to 4096 bytes after the completion line are read and dropped, whatever the read
        // returns.
        std::string rest(maxDrainBytes, '\0');
        (void)reader.Read(rest.data(), rest.size());  // lets the connection be reused
        return nullptr;
      }
    }
    // An end or a failed read before the completion code counts as a loss, or as the caller's
    // error if the caller cancelled.
    if (line.end) return lost("the stream ended before the completion code");
  }
}

}  // namespace qv::tts::doubao
