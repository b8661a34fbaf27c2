/*
 * Encodes and decodes the doubao wire format and turns replies and failures into results and
 * `Error`s. Every frame is a four-byte header, a big-endian payload length and the payload;
 * `configFrame` and `audioFrame` build the client's two kinds on `frame`, which gzips, and
 * `readFrame` splits the service's frames and inflates them within `maxResponseBytes`.
 * `parseResponse` and `parseError` read the JSON inside with names matched case-insensitively and
 * types checked, scrubbing the key from anything the service says. `classifyDial` and `dial` cover
 * the WebSocket handshake and decide which failures may be retried.
 */
#include "internal/asr/doubao/protocol.h"

#include <zlib.h>

#include <cmath>
#include <cstdlib>

#include "internal/asr/doubao/errors.h"
#include "internal/base/random.h"
#include "internal/base/strings.h"
#include "internal/core/speech.h"
#include "internal/security/key_scrub.h"

namespace qv::asr::doubao {
namespace {

// Compresses `in` as one gzip member in a single deflate call; on failure it sets `*err`, which
// callers check before using the bytes.
std::string gzipBytes(std::string_view in, qv::Error* err) {
  z_stream zs{};
  // 15 + 16 asks zlib for a gzip wrapper around a full 32 KB window.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    *err = qv::New("doubao: gzip: cannot start the compressor");
    return {};
  }
  // deflateBound plus slack leaves room for the whole output, so one Z_FINISH call can finish; if
  // it cannot, rc is not Z_STREAM_END and the error below is set.
  std::string out(deflateBound(&zs, static_cast<uLong>(in.size())) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) *err = qv::New("doubao: gzip: compression failed");
  return out;
}

// The two gzip magic bytes followed by deflate's method byte, 8.
bool gzipMagic(std::string_view in) {
  return in.size() >= 3 && static_cast<uint8_t>(in[0]) == 0x1f &&
         static_cast<uint8_t>(in[1]) == 0x8b && in[2] == 8;
}

// Inflates a gzip stream (one member or several), keeping at most `limit` bytes: whatever a
// peer declares or compresses, no more than that is ever produced.
Result<std::string> gunzip(std::string_view in, size_t limit) {
  // 10 bytes is the shortest possible gzip header.
  if (in.size() < 10) return qv::New("doubao: payload is not gzip: unexpected EOF");
  if (!gzipMagic(in)) return qv::New("doubao: payload is not gzip: gzip: invalid header");
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return qv::New("doubao: gunzip: cannot start");
  struct End {
    z_stream* zs;
    ~End() { inflateEnd(zs); }
  } end{&zs};
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[16384];
  // Each pass asks for no more than the room left under `limit`; reaching the limit ends the loop
  // and returns what was inflated so far, without an error.
  while (out.size() < limit) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = static_cast<uInt>(std::min(sizeof buf, limit - out.size()));
    int rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, reinterpret_cast<char*>(zs.next_out) - buf);
    // The member ended: any bytes after it must begin another gzip member, otherwise the payload
    // is refused.
    if (rc == Z_STREAM_END) {
      if (zs.avail_in == 0) return out;
      std::string_view rest(reinterpret_cast<const char*>(zs.next_in), zs.avail_in);
      if (!gzipMagic(rest)) return qv::New("doubao: gunzip: gzip: invalid header");
      inflateReset(&zs);  // another member follows
      continue;
    }
    // Input ran out in the middle of a member: the payload was cut short.
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) return qv::New("doubao: gunzip: unexpected EOF");
    if (rc != Z_OK) {
      return qv::New(std::string("doubao: gunzip: ") + (zs.msg != nullptr ? zs.msg : "corrupt"));
    }
  }
  return out;  // cut at the limit
}

// A member of an object by name: the exact name first, else one that differs only in case.
const json::Value* member(const json::Value& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(std::string(name));
  // An exact match wins even when a case-insensitive one comes earlier; a null member counts as
  // absent, here and in the loop below.
  if (it != obj.end()) return it->is_null() ? nullptr : &*it;
  for (auto i = obj.begin(); i != obj.end(); ++i) {
    // The first case-insensitive match in the object's iteration order is taken.
    if (LowerASCII(i.key()) == LowerASCII(name)) return i->is_null() ? nullptr : &*i;
  }
  return nullptr;
}

qv::Error typeError(std::string_view what) {
  return qv::New("json: cannot read " + std::string(what));
}

qv::Error readInt(const json::Value& obj, std::string_view name, int* out) {
  const json::Value* v = member(obj, name);
  // Absent or null leaves `*out` untouched and succeeds, so the caller's default stands; a float,
  // a string or a value outside int32 is a type error.
  if (v == nullptr) return nullptr;
  if (!v->is_number_integer() || v->get<int64_t>() > INT32_MAX || v->get<int64_t>() < INT32_MIN) {
    return typeError(std::string(name) + " as an integer");
  }
  *out = static_cast<int>(v->get<int64_t>());
  return nullptr;
}

qv::Error readString(const json::Value& obj, std::string_view name, std::string* out) {
  const json::Value* v = member(obj, name);
  if (v == nullptr) return nullptr;
  if (!v->is_string()) return typeError(std::string(name) + " as a string");
  *out = v->get<std::string>();
  return nullptr;
}

qv::Error readBool(const json::Value& obj, std::string_view name, bool* out) {
  const json::Value* v = member(obj, name);
  if (v == nullptr) return nullptr;
  if (!v->is_boolean()) return typeError(std::string(name) + " as a boolean");
  *out = v->get<bool>();
  return nullptr;
}

// A "result" object: its text and utterances, checked for their types.
qv::Error readResult(const json::Value* result, std::string* text, const json::Value** utterances) {
  *utterances = nullptr;
  if (result == nullptr) return nullptr;
  if (!result->is_object()) return typeError("result as an object");
  if (qv::Error err = readString(*result, "text", text)) return err;
  const json::Value* u = member(*result, "utterances");
  if (u == nullptr) return nullptr;
  if (!u->is_array()) return typeError("utterances as a list");
  // Each utterance is checked only for the types of `definite` and `emotion`, so a mistyped one
  // makes the whole reply unreadable rather than being passed over by `lastEmotion`; null entries
  // are skipped.
  for (const json::Value& one : *u) {
    if (one.is_null()) continue;
    if (!one.is_object()) return typeError("an utterance as an object");
    bool definite = false;
    if (qv::Error err = readBool(one, "definite", &definite)) return err;
    const json::Value* add = member(one, "additions");
    if (add == nullptr) continue;
    if (!add->is_object()) return typeError("additions as an object");
    std::string emotion;
    if (qv::Error err = readString(*add, "emotion", &emotion)) return err;
  }
  *utterances = u;
  return nullptr;
}

}  // namespace

Result<std::string> frame(const unsigned char header[4], std::string_view payload) {
  qv::Error err;
  std::string z = gzipBytes(payload, &err);
  if (err) return err;
  std::string out(reinterpret_cast<const char*>(header), 4);
  // The length of the compressed payload, written big-endian after the header.
  auto n = static_cast<uint32_t>(z.size());
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<char>((n >> shift) & 0xFF));
  out += z;
  return out;
}

// Trims each word and drops empty ones and exact duplicates, keeping first-seen order: {" 豆包 ",
// "豆包"} gives {"豆包"}.
std::vector<std::string> trimmedWords(const std::vector<std::string>& words) {
  std::vector<std::string> out;
  for (const std::string& w : words) {
    std::string t(TrimSpace(w));
    if (t.empty()) continue;
    bool seen = false;
    for (const std::string& o : out) seen = seen || o == t;
    if (!seen) out.push_back(std::move(t));
  }
  return out;
}

Result<std::string> buildContext(const std::vector<std::string>& words) {
  json::OrderedValue list = json::OrderedValue::array();
  for (const std::string& w : words) list.push_back(json::OrderedValue{{"word", w}});
  // The result is JSON text that `configFrame` stores as a string under corpus.context, so the
  // service receives JSON inside JSON.
  return json::Marshal(json::OrderedValue{{"hotwords", list}});
}

Result<std::string> configFrame(const std::function<std::vector<std::string>()>& hotwords,
                                bool streaming) {
  // The vocabulary callback runs for every configuration frame, so a change to it applies from the
  // next utterance or session; no callback means no vocabulary.
  std::vector<std::string> words = hotwords ? trimmedWords(hotwords()) : std::vector<std::string>{};
  json::OrderedValue request = json::OrderedValue::object();
  request["model_name"] = "bigmodel";
  // With no words the corpus member is left out entirely.
  if (!words.empty()) {
    auto context = buildContext(words);
    if (!context) return context.error();
    request["corpus"] = json::OrderedValue{{"context", *context}};
  }
  request["show_utterances"] = true;
  request["enable_emotion_detection"] = true;
  if (streaming) request["enable_nonstream"] = true;
  json::OrderedValue body = json::OrderedValue::object();
  body["user"] = json::OrderedValue{{"uid", "quenlith-voice"}};
  json::OrderedValue audio = json::OrderedValue::object();
  audio["format"] = "pcm";
  audio["codec"] = "raw";
  audio["rate"] = 16000;
  audio["bits"] = 16;
  audio["channel"] = 1;
  body["audio"] = audio;
  body["request"] = request;
  auto text = json::Marshal(body);
  if (!text) return text.error();
  static constexpr unsigned char header[4] = {0x11, 0x10, 0x11, 0x00};
  return frame(header, *text);
}

Result<std::string> audioFrame(std::string_view pcm16, bool last) {
  // `pcm16` is already encoded sample bytes; the last packet differs only by 0x02 in the second
  // byte, the bit `readFrame` reads as `last`.
  const unsigned char header[4] = {0x11, static_cast<unsigned char>(last ? 0x22 : 0x20), 0x01,
                                   0x00};
  return frame(header, pcm16);
}

Result<ServerFrame> readFrame(std::string_view msg) {
  // Eight bytes is the smallest frame: header plus length.
  if (msg.size() < 8)
    return qv::New("doubao: short frame: " + std::to_string(msg.size()) + " bytes");
  auto b1 = static_cast<uint8_t>(msg[1]);
  ServerFrame f;
  f.type = b1 >> 4;
  int flags = b1 & 0x0F;
  f.last = (flags & 0x02) != 0;
  // With flag bit 0x01 set, four more bytes precede the length, which moves from offset 4 to
  // offset 8.
  size_t sizeAt = (flags & 0x01) != 0 ? 8 : 4;
  if (msg.size() < sizeAt + 4) {
    return qv::New("doubao: frame is " + std::to_string(msg.size()) +
                   " bytes, too short for its length field");
  }
  uint32_t size = 0;
  for (size_t i = 0; i < 4; ++i) size = (size << 8) | static_cast<uint8_t>(msg[sizeAt + i]);
  size_t present = msg.size() - sizeAt - 4;
  // A length larger than what arrived is refused; bytes past the declared length are ignored.
  if (size > present) {
    return qv::New("doubao: frame declares " + std::to_string(size) + " payload bytes, " +
                   std::to_string(present) + " present");
  }
  std::string_view payload = msg.substr(sizeAt + 4, size);
  // Only the low nibble of the third byte selects gzip; anything else is taken as plain bytes.
  if ((static_cast<uint8_t>(msg[2]) & 0x0F) == compressionGzip) {
    // Capped at maxResponseBytes, so a small compressed payload cannot expand without bound.
    auto plain = gunzip(payload, maxResponseBytes);
    if (!plain) return plain.error();
    f.payload = std::move(*plain);
  } else {
    f.payload = std::string(payload);
  }
  return f;
}

// Takes a number or a quoted number, as both arrive through `dump()`: "0.8" with its quotes and
// 0.8 alike give 0.8; trailing text, NaN, infinity or a value outside 0..1 gives 0.
double parseScore(std::string_view raw) {
  std::string_view t = TrimSpace(raw);
  while (!t.empty() && t.front() == '"') t.remove_prefix(1);
  while (!t.empty() && t.back() == '"') t.remove_suffix(1);
  if (t.empty()) return 0;
  std::string s(t);
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size() || !std::isfinite(v) || v < 0 || v > 1) return 0;
  return v;
}

void lastEmotion(const json::Value* utterances, std::string* label, double* score) {
  label->clear();
  *score = 0;
  if (utterances == nullptr || !utterances->is_array()) return;
  // Every definite utterance with a recognised label overwrites the one before, so the last such
  // utterance wins; indefinite ones and labels that normalise to empty are passed over.
  for (const json::Value& u : *utterances) {
    if (!u.is_object()) continue;
    const json::Value* definite = member(u, "definite");
    if (definite == nullptr || !definite->is_boolean() || !definite->get<bool>()) continue;
    const json::Value* add = member(u, "additions");
    if (add == nullptr || !add->is_object()) continue;
    const json::Value* emotion = member(*add, "emotion");
    if (emotion == nullptr || !emotion->is_string()) continue;
    std::string l = core::NormalizeEmotionLabel(emotion->get<std::string>());
    if (l.empty()) continue;
    *label = l;
    const json::Value* s = member(*add, "emotion_score");
    *score = s == nullptr ? 0 : parseScore(s->dump());
  }
}

namespace {

// What the service said, as an error message: whole, without the key, and on one line (a line
// break or another control character becomes a blank, so the message reads as one line in a
// notice and in the log). Blanks stay as the service wrote them: a message of blanks only is
// still a message.
std::string serviceMessage(std::string_view said, std::string_view key) {
  std::string kept = security::ScrubKey(said, key);
  for (char& c : kept) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  }
  return kept;
}

}  // namespace

Result<Reply> parseResponse(std::string_view payload, std::string_view key) {
  auto v = json::Parse(TrimSpace(payload));
  auto unreadable = [](const qv::Error& cause) {
    return WrapText("doubao: unreadable response: " + cause.Text(), cause);
  };
  if (!v) return unreadable(v.error());
  if (!v->is_object()) return unreadable(typeError("the response as an object"));
  int code = 0;
  std::string message;
  Reply r;
  std::string text, payloadText;
  const json::Value *utterances = nullptr, *payloadUtterances = nullptr;
  // Some replies wrap the result in `payload_msg`; its text and emotion take precedence over the
  // top-level ones.
  const json::Value* envelope = member(*v, "payload_msg");
  if (envelope != nullptr && !envelope->is_object()) {
    return unreadable(typeError("payload_msg as an object"));
  }
  // Every member is read and type-checked before the code is looked at, so a mistyped field makes
  // the reply unreadable even when it also carries an error code.
  for (qv::Error err : {readInt(*v, "code", &code), readString(*v, "message", &message),
                        readBool(*v, "is_last_package", &r.last),
                        readResult(member(*v, "result"), &text, &utterances),
                        envelope == nullptr ? qv::Error()
                                            : readResult(member(*envelope, "result"), &payloadText,
                                                         &payloadUtterances)}) {
    if (err) return unreadable(err);
  }
  if (code != 0) {
    // A service code is never retried; its message is kept only after the key is scrubbed.
    return MakeError<Error>(Error::Fields{0, code, serviceMessage(message, key), false, false});
  }
  // The top-level text is used only when the envelope's is empty; either is trimmed, so " 你好 "
  // becomes "你好".
  r.text = std::string(TrimSpace(!payloadText.empty() ? payloadText : text));
  lastEmotion(payloadUtterances, &r.emotion, &r.score);
  // The top-level utterances are consulted only when the envelope gave no label.
  if (r.emotion.empty()) lastEmotion(utterances, &r.emotion, &r.score);
  return r;
}

qv::Error parseError(std::string_view payload, std::string_view key) {
  Error::Fields f;
  auto v = json::Parse(TrimSpace(payload));
  if (v && v->is_object()) {
    int code = 0;
    std::string message;
    // Each field is taken only when it reads cleanly; unreadable JSON or fields leave code 0 and
    // no message, which `Text` renders as a connection failure before any audio, and the error is
    // not retryable.
    if (!readInt(*v, "code", &code)) f.Code = code;
    if (!readString(*v, "message", &message)) f.Message = serviceMessage(message, key);
  }
  return MakeError<Error>(std::move(f));
}

std::string requestID() {
  std::string id = NewUUID();
  // Falls back to a fixed ID when no UUID could be made.
  return id.empty() ? "quenlith-voice" : id;
}

qv::Error classifyDial(const qv::Error& err) {
  if (const auto* up = As<net::UpgradeError>(err)) {
    // A refused handshake keeps its HTTP status and is retryable only from 500 up, so a 502 is
    // dialled again and a 403 is not.
    return MakeError<Error>(Error::Fields{up->Status, 0, "", false, up->Status >= 500});
  }
  // Any other dial failure is retryable; a passed deadline also marks it as a timeout.
  return MakeError<Error>(Error::Fields{0, 0, "", Is(err, ErrDeadlineExceeded), true});
}

Result<std::unique_ptr<net::Conn>> dial(const Context& ctx, const std::string& url,
                                        const std::string& apiKey, const std::string& resourceID,
                                        const net::DialOptions& base) {
  net::DialOptions opts = base;
  // Replaces any headers in `base` with the three the service needs, with a fresh connection ID
  // for each dial.
  opts.Headers = {
      {"X-Api-Key", apiKey}, {"X-Api-Resource-Id", resourceID}, {"X-Api-Connect-Id", requestID()}};
  // Caps the size of each incoming message.
  opts.ReadLimit = maxMessageBytes;
  return net::DialWebSocket(ctx, url, opts);
}

}  // namespace qv::asr::doubao
