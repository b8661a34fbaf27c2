/*
 * Tests of the doubao wire protocol, driven through its public functions only. Helper builders
 * produce raw frames byte by byte (a big-endian size, a gzip body taken from `frame`, a highly
 * compressible gzip stream), which `readFrame` must read or reject with an exact message. The
 * client frames are read back through `readFrame` itself, so writer and reader are checked against
 * each other. Further tables pin the reply fields, the service-error texts with the key removed,
 * the error texts and explanations, word trimming, connection ids and the sorting of dial
 * failures.
 */
#include "internal/asr/doubao/protocol.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include "internal/asr/doubao/errors.h"
#include "internal/i18n/messages.h"

namespace qv::asr::doubao {
namespace {

// Header 0x11 0x90 0x11 asks `frame` for gzip; dropping the first 8 bytes (4 header bytes, 4 size
// bytes) leaves the bare gzip stream to embed in hand-built frames.
std::string gz(std::string_view plain) {
  static constexpr unsigned char header[4] = {0x11, 0x90, 0x11, 0x00};
  auto f = frame(header, plain);
  EXPECT_TRUE(f);
  return f->substr(8);
}

// Big-endian 32-bit size field, e.g. 5 gives 00 00 00 05 and 0xFFFFFFFF gives four 0xFF bytes.
std::string be32(uint32_t n) {
  std::string s;
  for (int shift = 24; shift >= 0; shift -= 8) s.push_back(static_cast<char>((n >> shift) & 0xFF));
  return s;
}

// Values above 127 narrow to a negative char, but the stored byte is the same.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

// A gzip stream of `n` zero bytes, compressed as far as it goes (about a thousandth).
std::string gzipBomb(size_t n) {
  z_stream zs{};
  // Window bits 15 + 16 select zlib's gzip wrapper rather than zlib's own, so the result is a gzip
  // stream like the service's.
  deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
  std::string zeros(1 << 20, '\0');
  std::string out;
  char buf[65536];
  // Zeros are fed at most 1 MiB at a time; only the chunk that reaches `n` is flushed with
  // Z_FINISH, which ends the stream.
  for (size_t fed = 0; fed < n;) {
    size_t k = std::min(zeros.size(), n - fed);
    fed += k;
    zs.next_in = reinterpret_cast<Bytef*>(zeros.data());
    zs.avail_in = static_cast<uInt>(k);
    int flush = fed == n ? Z_FINISH : Z_NO_FLUSH;
    // An output buffer filled to the brim may mean more output is pending, so deflate is called
    // again until it leaves room.
    do {
      zs.next_out = reinterpret_cast<Bytef*>(buf);
      zs.avail_out = sizeof buf;
      deflate(&zs, flush);
      out.append(buf, sizeof buf - zs.avail_out);
    } while (zs.avail_out == 0);
  }
  deflateEnd(&zs);
  return out;
}

// Byte 1 holds type and flags: 0x91 is type 9 with flag bit 0, so 4 sequence bytes (here 7) come
// before the size; 0x93 also sets flag 2, the last packet; 0xF0 is type 15. Byte 2 0x10 is JSON
// without compression, 0x11 is JSON with gzip. The error cases cover fewer than 8 bytes, a
// sequence number leaving no room for the size, and sizes larger than what is present, 4 GiB
// included. They also cover a body that is not gzip and a gzip stream cut 4 bytes short.
TEST(DoubaoFrameTest, ReadsWhatTheServiceSends) {
  struct Case {
    const char* name;
    std::string msg;
    int type;
    std::string payload;
    bool last;
    const char* err;  // nullptr: read
  };
  const std::string hello = "hello";
  const Case cases[] = {
      {"with a sequence number", bytes({0x11, 0x91, 0x10, 0x00}) + be32(7) + be32(5) + hello, 9,
       hello, false, nullptr},
      {"without one", bytes({0x11, 0x90, 0x10, 0x00}) + be32(5) + hello, 9, hello, false, nullptr},
      {"last flag", bytes({0x11, 0x93, 0x10, 0x00}) + be32(1) + be32(5) + hello, 9, hello, true,
       nullptr},
      {"bytes past the size are ignored", bytes({0x11, 0x90, 0x10, 0x00}) + be32(2) + hello, 9,
       "he", false, nullptr},
      {"eight bytes, empty payload", bytes({0x11, 0xF0, 0x10, 0x00}) + be32(0), 15, "", false,
       nullptr},
      {"gzip payload",
       bytes({0x11, 0x90, 0x11, 0x00}) + be32(static_cast<uint32_t>(gz("{\"a\":1}").size())) +
           gz("{\"a\":1}"),
       9, "{\"a\":1}", false, nullptr},
      {"seven bytes", bytes({0x11, 0x90, 0x10, 0x00, 0, 0, 0}), 0, "", false,
       "doubao: short frame: 7 bytes"},
      {"no room for the size after the sequence", bytes({0x11, 0x91, 0x10, 0x00}) + be32(1), 0, "",
       false, "doubao: frame is 8 bytes, too short for its length field"},
      {"declares more than present",
       bytes({0x11, 0x90, 0x10, 0x00}) + be32(100) + std::string(40, 'x'), 0, "", false,
       "doubao: frame declares 100 payload bytes, 40 present"},
      {"declares 4 GiB", bytes({0x11, 0x90, 0x10, 0x00}) + be32(0xFFFFFFFF) + hello, 0, "", false,
       "doubao: frame declares 4294967295 payload bytes, 5 present"},
      {"not gzip", bytes({0x11, 0x90, 0x11, 0x00}) + be32(12) + "plain text!!", 0, "", false,
       "doubao: payload is not gzip: gzip: invalid header"},
      {"broken gzip",
       bytes({0x11, 0x90, 0x11, 0x00}) + be32(static_cast<uint32_t>(gz("hello there").size() - 4)) +
           gz("hello there").substr(0, gz("hello there").size() - 4),
       0, "", false, "doubao: gunzip: unexpected EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = readFrame(c.msg);
    if (c.err != nullptr) {
      ASSERT_FALSE(f);
      EXPECT_EQ(f.error().Text(), c.err);
      continue;
    }
    ASSERT_TRUE(f) << f.error().Text();
    EXPECT_EQ(f->type, c.type);
    EXPECT_EQ(f->payload, c.payload);
    EXPECT_EQ(f->last, c.last);
  }
}

// 64 MiB of zeros compresses below 1 MiB, yet the read succeeds with the payload cut at exactly
// `maxResponseBytes`, rather than failing.
TEST(DoubaoFrameTest, ACompressedPayloadNeverInflatesPastOneMebibyte) {
  std::string bomb = gzipBomb(size_t{64} << 20);
  ASSERT_LT(bomb.size(), size_t{1} << 20);  // small on the wire, 64 MiB inflated
  auto f =
      readFrame(bytes({0x11, 0x90, 0x11, 0x00}) + be32(static_cast<uint32_t>(bomb.size())) + bomb);
  ASSERT_TRUE(f) << f.error().Text();
  EXPECT_EQ(f->payload.size(), maxResponseBytes);
}

TEST(DoubaoFrameTest, ClientFrames) {
  // Audio header 0x11 0x20 0x01: type 2, no flags, raw serialisation, gzip; the last packet
  // differs only by flag 2 (0x22).
  auto audio = audioFrame(std::string("\x01\x02\x03\x04", 4), false);
  ASSERT_TRUE(audio);
  EXPECT_EQ(audio->substr(0, 4), bytes({0x11, 0x20, 0x01, 0x00}));
  auto lastAudio = audioFrame("", true);
  ASSERT_TRUE(lastAudio);
  EXPECT_EQ(lastAudio->substr(0, 4), bytes({0x11, 0x22, 0x01, 0x00}));
  // `readFrame` inflates a client frame too, so a round trip proves the gzip body holds the 4
  // sample bytes unchanged.
  auto decoded = readFrame(*audio);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->payload, std::string("\x01\x02\x03\x04", 4));
  // The size field counts the compressed bytes.
  EXPECT_EQ(audio->substr(4, 4), be32(static_cast<uint32_t>(audio->size() - 8)));

  struct Case {
    std::vector<std::string> words;
    bool streaming;
    std::string json;
  };
  // Prefix shared by every expected configuration; only the corpus and the nonstream field vary
  // after it.
  const std::string head =
      R"({"user":{"uid":"quenlith-voice"},"audio":{"format":"pcm","codec":"raw","rate":16000,)"
      R"("bits":16,"channel":1},"request":{"model_name":"bigmodel",)";
  const Case cases[] = {
      {{}, false, head + R"("show_utterances":true,"enable_emotion_detection":true}})"},
      {{"  ", ""},
       true,
       head +
           R"("show_utterances":true,"enable_emotion_detection":true,"enable_nonstream":true}})"},
      {{" 豆包 ", "A&B", "豆包", "x"},
       false,
       head + R"("corpus":{"context":"{\"hotwords\":[{\"word\":\"豆包\"},{\"word\":\"A\\u0026B\"},)"
              R"({\"word\":\"x\"}]}"},"show_utterances":true,"enable_emotion_detection":true}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto cfg = configFrame([&] { return c.words; }, c.streaming);
    ASSERT_TRUE(cfg) << cfg.error().Text();
    // Configuration header: type 1, no flags, JSON, gzip.
    EXPECT_EQ(cfg->substr(0, 4), bytes({0x11, 0x10, 0x11, 0x00}));
    auto f = readFrame(*cfg);
    ASSERT_TRUE(f) << f.error().Text();
    EXPECT_EQ(f->payload, c.json);
  }
}

TEST(DoubaoReplyTest, TextEmotionAndLastPackage) {
  struct Case {
    const char* name;
    std::string json;
    std::string text, emotion;
    double score;
    bool last;
  };
  // Text comes from `payload_msg.result` when it is non-empty, else from `result`, trimmed either
  // way, and key names match in any case. In the emotion case the last utterance is not definite
  // and "bored" is not a known label, so "happy" wins with its quoted score 0.8. A score of 1.5 or
  // "high" reads as 0, and an envelope emotion without a score keeps 0.
  const Case cases[] = {
      {"envelope preferred",
       R"({"payload_msg":{"result":{"text":" inner "}},"result":{"text":"outer"}})", "inner", "", 0,
       false},
      {"empty envelope text falls back",
       R"({"payload_msg":{"result":{"text":""}},"result":{"text":" outer "},"is_last_package":true})",
       "outer", "", 0, true},
      {"keys in any case", R"({"Result":{"TEXT":"hi"},"Is_Last_Package":true})", "hi", "", 0, true},
      {"last definite emotion wins",
       R"({"result":{"text":"t","utterances":[)"
       R"({"definite":true,"additions":{"emotion":"happy","emotion_score":"0.8"}},)"
       R"({"definite":true,"additions":{"emotion":"bored","emotion_score":0.9}},)"
       R"({"definite":false,"additions":{"emotion":"sad","emotion_score":0.7}}]}})",
       "t", "happy", 0.8, false},
      {"label in capitals, score a number",
       R"({"result":{"utterances":[{"definite":true,"additions":{"emotion":" ANGRY ","emotion_score":0.25}}]}})",
       "", "angry", 0.25, false},
      {"score above one",
       R"({"result":{"utterances":[{"definite":true,"additions":{"emotion":"sad","emotion_score":1.5}}]}})",
       "", "sad", 0, false},
      {"score not a number",
       R"({"result":{"utterances":[{"definite":true,"additions":{"emotion":"sad","emotion_score":"high"}}]}})",
       "", "sad", 0, false},
      {"envelope emotion preferred",
       R"({"payload_msg":{"result":{"utterances":[{"definite":true,"additions":{"emotion":"fearful"}}]}},)"
       R"("result":{"utterances":[{"definite":true,"additions":{"emotion":"happy","emotion_score":1}}]}})",
       "", "fearful", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parseResponse(c.json, "key-123");
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->text, c.text);
    EXPECT_EQ(r->emotion, c.emotion);
    EXPECT_DOUBLE_EQ(r->score, c.score);
    EXPECT_EQ(r->last, c.last);
  }
}

TEST(DoubaoReplyTest, ServiceErrorsAndUnreadableReplies) {
  // A reply carrying a code is an error, not a Reply; the typed Error holds the code, is not
  // retryable and explains itself in the same Chinese in either window.
  auto coded = parseResponse(R"({"code":45000001,"message":"bad request"})", "key-123");
  ASSERT_FALSE(coded);
  const Error* e = As<Error>(coded.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code, 45000001);
  EXPECT_FALSE(e->Retryable());
  EXPECT_EQ(coded.error().Text(), "doubao: provider error 45000001: bad request");
  EXPECT_EQ(e->Explain(i18n::En()), "请求不被接受");
  EXPECT_EQ(e->Explain(i18n::Zh()), "请求不被接受");

  // Not JSON, not an object, a field of the wrong type, or a code written as a string: each is a
  // plain error with this prefix, not the typed Error.
  for (const char* bad : {"not json", "[1,2]", R"({"result":{"text":5}})",
                          R"({"result":{"utterances":{}}})", R"({"code":"7"})"}) {
    SCOPED_TRACE(bad);
    auto r = parseResponse(bad, "key-123");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text().rfind("doubao: unreadable response: ", 0), 0u) << r.error().Text();
    EXPECT_EQ(As<Error>(r.error()), nullptr);  // a plain error: no retry, no explanation
  }

  // Blanks around the JSON are accepted; input that is not JSON falls back to the generic message
  // of a connection lost before audio.
  qv::Error fromFrame = parseError(R"( {"code":45000002,"message":"empty audio"} )", "key-123");
  EXPECT_EQ(fromFrame.Text(), "doubao: provider error 45000002: empty audio");
  EXPECT_EQ(core::ExplainError(fromFrame, i18n::En()), "空音频");
  EXPECT_EQ(core::ExplainError(fromFrame, i18n::Zh()), "空音频");
  EXPECT_EQ(parseError("garbage", "key-123").Text(),
            "doubao: the connection failed before any audio was sent");
}

// What the service says in an error (a reply with a code, an error frame) is the message of the
// error, whole and with its blanks as written, only without the key it may echo (as written or
// JSON-escaped, anywhere in the text) and on one line.
TEST(DoubaoReplyTest, TheServiceMessageWholeWithoutTheKey) {
  // The key holds '-', '/' and '>', which JSON may write escaped; `escapedKey` is one such form
  // and reads back as the same key, so both occurrences must come out as the marker.
  const std::string key = "sk-live/secret+99>8877=";
  const std::string escapedKey = R"(sk\u002dlive\/secret+99\u003e8877=)";
  const std::string marked = "[redacted-credential]";
  std::string longText;
  while (longText.size() < 1000) longText += "0123456789abcdefghijklmnopqrstuvwxyz ";
  const std::string before(600, 'x'), after(600, 'y');
  struct Case {
    std::string name;
    std::string said;  // the "message" as the JSON text writes it
    std::string want;  // the message of the error
  };
  const std::vector<Case> cases = {
      {"a long message", longText, longText},
      {"runs of blanks", "  server  busy,   try later  ", "  server  busy,   try later  "},
      {"blanks only", "   ", "   "},
      {"line breaks and controls", R"(bad\nrequest\r\n\u001b[2J\tnow)", "bad request   [2J now"},
      {"the key first", key + " was refused", marked + " was refused"},
      {"the key inside a long message", before + key + after, before + marked + after},
      {"the key escaped at the end", before + escapedKey, before + marked},
      {"the key twice on two lines", R"(key:\n)" + key + R"(\n)" + escapedKey,
       "key: " + marked + " " + marked},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string payload = R"({"code":55000031,"message":")" + c.said + "\"}";
    Result<Reply> reply = parseResponse(payload, key);
    ASSERT_FALSE(reply);
    // The error frame and the coded reply must yield identical errors for the same payload.
    for (const qv::Error& err : {parseError(payload, key), reply.error()}) {
      const Error* e = As<Error>(err);
      ASSERT_NE(e, nullptr) << err.Text();
      EXPECT_EQ(e->Message, c.want);
      EXPECT_EQ(err.Text(), "doubao: provider error 55000031: " + c.want);
      EXPECT_EQ(e->Explain(i18n::Zh()), "服务端拒绝");  // the row of a refusal with a message
    }
  }
}

TEST(DoubaoErrorTest, TextsAndExplanations) {
  struct Case {
    Error::Fields f;
    const char* text;
    const char* explain;  // the same Chinese text in every window
  };
  // The fields read, in order, as HTTP status, service code, message, time-out and retryable.
  // Codes 0 with a message and 55000000 without one have no explanation row, so `Explain` returns
  // empty.
  const Case cases[] = {
      {{0, 0, "", true, true}, "doubao: the provider did not answer in time", "网络无响应"},
      {{401, 0, "", false, false}, "doubao: provider request failed with HTTP 401", "凭据无效"},
      {{403, 0, "", false, false}, "doubao: provider request failed with HTTP 403", "凭据无效"},
      {{502, 0, "", false, true}, "doubao: provider request failed with HTTP 502", "服务端错误"},
      {{0, 0, "the upload failed", false, false},
       "doubao: provider error 0: the upload failed",
       ""},
      {{0, 0, "", false, true}, "doubao: the connection failed before any audio was sent", ""},
      {{0, 45000151, "", false, false}, "doubao: provider error 45000151", "请求不被接受"},
      {{0, 55000000, "busy", false, false}, "doubao: provider error 55000000: busy", "服务端拒绝"},
      {{0, 55000000, "", false, false}, "doubao: provider error 55000000", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Error e(c.f);
    EXPECT_EQ(e.Text(), c.text);
    EXPECT_EQ(e.Explain(i18n::En()), c.explain);
    EXPECT_EQ(e.Explain(i18n::Zh()), c.explain);
    EXPECT_EQ(e.Retryable(), c.f.retryable);
  }
}

TEST(DoubaoProtocolTest, WordsIdsAndDialFailures) {
  // Blank entries vanish and repeats are dropped after trimming, so "b " counts as a second "b".
  EXPECT_EQ(trimmedWords({" a ", "", "b", "a", "  ", "c", "b "}),
            (std::vector<std::string>{"a", "b", "c"}));

  std::string id = requestID();
  ASSERT_EQ(id.size(), 36u);
  for (size_t i = 0; i < id.size(); ++i) {
    // 36 characters: hyphens at 8, 13, 18 and 23, lowercase hex digits elsewhere.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(id[i], '-');
    } else {
      EXPECT_NE(std::string_view("0123456789abcdef").find(id[i]), std::string_view::npos);
    }
  }
  EXPECT_NE(requestID(), id);

  struct Case {
    qv::Error dialErr;
    int http;
    bool timeout, retryable;
  };
  // An HTTP answer keeps its status and is retryable only from 500 on; a deadline is a retryable
  // time-out; any other dial failure is retryable with status 0.
  const Case cases[] = {
      {MakeError<net::UpgradeError>(502, net::Header{}, ""), 502, false, true},
      {MakeError<net::UpgradeError>(403, net::Header{}, ""), 403, false, false},
      {Wrap(qv::Error(ErrDeadlineExceeded), "net: websocket"), 0, true, true},
      {qv::New("net: websocket dial: connection refused"), 0, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dialErr.Text());
    qv::Error err = classifyDial(c.dialErr);
    const Error* e = As<Error>(err);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->HTTP, c.http);
    EXPECT_EQ(e->Timeout, c.timeout);
    EXPECT_EQ(e->Retryable(), c.retryable);
  }
}

}  // namespace
}  // namespace qv::asr::doubao
