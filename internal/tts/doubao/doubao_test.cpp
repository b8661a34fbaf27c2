#include "internal/tts/doubao/doubao.h"

#include <gtest/gtest.h>

#include <future>

#include "internal/base/base64.h"
#include "internal/base/json.h"
#include "internal/base/sync.h"
#include "internal/base/utf8.h"
#include "internal/i18n/messages.h"
#include "internal/security/key_scrub_testing.h"
#include "internal/testing/fake_clock.h"
#include "internal/testing/http_server.h"
#include "internal/tts/common/voice_testing.h"

namespace qv::tts::doubao {
namespace {

using qv::testing::FakeClock;
using qv::testing::HTTPReply;
using qv::testing::HTTPRequest;
using qv::testing::HTTPServer;
using tts::testing::Heard;
using tts::testing::Ledger;

const char* const path = "/api/v3/tts/unidirectional";

// `n` samples of value 256 as little-endian bytes.
std::string samples(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += std::string("\x00\x01", 2);
  return out;
}

std::string audioLine(std::string_view pcm) {
  return R"({"code":0,"message":"","data":")" + Base64Encode(pcm) + "\"}\n";
}
const std::string doneLine = "{\"code\":20000000,\"message\":\"ok\",\"data\":\"\"}\n";

HTTPReply lines(std::vector<std::string> chunks) {
  HTTPReply r;
  r.content_type = "application/json";
  r.chunks = std::move(chunks);
  return r;
}

struct Fixture {
  HTTPServer srv;
  std::shared_ptr<Ledger> ledger = std::make_shared<Ledger>();
  FakeClock clock;

  // The stall timers run on the fake clock, which moves only when a test moves it: a slow
  // machine is never a stalled provider.
  std::shared_ptr<Client> client(bool fakeClock = true) {
    Config cfg;
    cfg.APIKey = " key-123 ";
    cfg.Endpoint = srv.URL(path);
    cfg.Redact = [](std::string_view t) {
      std::string s(t);
      for (size_t at; (at = s.find("key-123")) != std::string::npos;) s.replace(at, 7, "[k]");
      return s;
    };
    cfg.Usage = ledger;
    if (fakeClock) cfg.Clock = &clock;
    auto c = New(std::move(cfg));
    EXPECT_TRUE(c) << c.error().Text();
    return std::shared_ptr<Client>(std::move(*c));
  }
};

TEST(DoubaoTTSTest, SplitsAtSentenceEnds) {
  // About 90 bytes a sentence: 29 Han characters and "。".
  std::string sentence;
  for (int i = 0; i < 29; ++i) sentence += "字";
  sentence += "。";
  std::string chinese;
  while (chinese.size() < 2500) chinese += sentence;
  auto pieces = splitText(chinese, 1000);
  ASSERT_EQ(pieces.size(), 3u);
  std::string joined;
  for (const std::string& p : pieces) {
    EXPECT_LE(p.size(), 1000u);
    EXPECT_TRUE(p.ends_with("。"));
    joined += p;
  }
  EXPECT_EQ(joined, chinese);

  std::string noEnds;
  for (int i = 0; i < 500; ++i) noEnds += "字";
  pieces = splitText(noEnds, 1000);
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0].size(), 999u) << "the last character start not above the limit";

  // The only sentence end starts at the limit but ends past it: a hard cut.
  pieces = splitText(std::string(1000, 'a') + ".", 1000);
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0], std::string(1000, 'a'));
  EXPECT_EQ(pieces[1], ".");

  // Pieces keep the spaces after a cut; a blank rest is dropped.
  pieces = splitText(std::string(600, 'a') + ". " + std::string(500, 'b') + ".   ", 1000);
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[1], " " + std::string(500, 'b') + ".   ");
  EXPECT_TRUE(splitText("  \n ", 1000).empty());
}

TEST(DoubaoTTSTest, SpeaksEachPieceAndHoldsBackTheStart) {
  std::atomic<int> n{0};
  Fixture f;
  f.srv.Handle("POST", path, [&](const HTTPRequest&) {
    // Two lines of 100 ms each, then the completion.
    if (n++ == 0) return lines({audioLine(samples(4410)), audioLine(samples(4410)), doneLine});
    return lines({audioLine(samples(10)), "\n", audioLine(samples(3) + std::string(1, '\0')),
                  audioLine("\x01") + doneLine});
  });
  auto client = f.client();
  Heard heard;
  std::string text = std::string(990, 'a') + ". key-123 b";
  ASSERT_FALSE(NewSynth(client)->Generate(Background(), text, heard.emit()));

  auto reqs = f.srv.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(
      reqs[1].body,
      R"({"user":{"uid":"quenlith-voice"},"req_params":{"text":" [k] b","speaker":)"
      R"("zh_female_vv_uranus_bigtts","audio_params":{"format":"pcm","sample_rate":44100}}})");
  EXPECT_EQ(reqs[0].Header("X-Api-Key"), "key-123");
  EXPECT_EQ(reqs[0].Header("X-Api-Resource-Id"), "seed-tts-2.0");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].Header("X-Api-Request-Id").size(), 32u);
  EXPECT_NE(reqs[0].Header("X-Api-Request-Id"), reqs[1].Header("X-Api-Request-Id"));

  auto pieces = heard.Pieces();
  ASSERT_EQ(pieces.size(), 4u);
  EXPECT_EQ(pieces[0].Rate, 44100);
  EXPECT_EQ(pieces[0].Samples.size(), 8820u) << "the first piece waits for 200 ms of audio";
  EXPECT_EQ(pieces[1].Samples.size(), 10u) << "later pieces hand each line on at once";
  EXPECT_EQ(pieces[2].Samples.size(), 3u) << "an odd byte waits for the next chunk";
  EXPECT_EQ(pieces[3].Samples.size(), 1u);
  EXPECT_EQ(pieces[3].Samples[0], 256.0f / 32768);

  auto usage = f.ledger->Speech();
  ASSERT_EQ(usage.size(), 2u);
  EXPECT_EQ(usage[0].Quantity, 991);
  EXPECT_EQ(usage[1].Quantity, 6);
  EXPECT_EQ(usage[1].Provider, "doubao");
  EXPECT_EQ(usage[1].Model, "seed-tts-2.0");

  // The voice can be replaced; a blank one is refused.
  EXPECT_EQ(client->SetVoice("  ").Text(), "doubao: voice is required");
  ASSERT_FALSE(client->SetVoice(" other "));
  EXPECT_EQ(client->Voice(), "other");
  ASSERT_FALSE(client->Stream(Background(), "hi", heard.emit()));
  EXPECT_NE(f.srv.Requests().back().body.find(R"("speaker":"other")"), std::string::npos);

  // A short first answer is handed on at its completion.
  Fixture g;
  g.srv.Reply("POST", path, lines({audioLine(samples(100)), doneLine}));
  Heard short_;
  ASSERT_FALSE(g.client()->Stream(Background(), "hi", short_.emit()));
  ASSERT_EQ(short_.Pieces().size(), 1u);
  EXPECT_EQ(short_.Pieces()[0].Samples.size(), 100u);
}

TEST(DoubaoTTSTest, Failures) {
  struct Case {
    const char* name;
    HTTPReply reply;
    std::string text;
    bool retryable;
    std::string explain;  // the same Chinese text in every window
  };
  auto status = [](int s, std::string body = "denied") {
    HTTPReply r;
    r.status = s;
    r.body = std::move(body);
    return r;
  };
  auto code = [](int64_t c) {
    return lines({R"({"code":)" + std::to_string(c) + R"(,"message":"bad\nthing"})" + "\n"});
  };
  std::string longBody;
  for (int i = 0; i < 20; ++i) longBody += "错误说明\r\n";  // 14 bytes each
  const Case cases[] = {
      {"no audio", lines({doneLine}), "doubao: the provider returned no audio", false,
       "该音色没有输出，可能不支持这句文本的语言"},
      {"ended early", lines({audioLine(samples(10))}),
       "doubao: provider error 0: the stream ended before the completion code", true, ""},
      {"unauthorised", status(401), "doubao: provider request failed with HTTP 401", false,
       "凭据无效"},
      {"rate limited", status(429), "doubao: provider request failed with HTTP 429", false,
       "请求被拒绝"},
      {"server error", status(503), "doubao: provider request failed with HTTP 503", true,
       "服务端错误"},
      {"voice not granted", code(45'000'000), "doubao: provider error 45000000: badthing", false,
       "音色未授权或与模型不匹配"},
      {"text too long", code(40'402'003), "doubao: provider error 40402003: badthing", false,
       "文本超出单次上限"},
      {"busy", code(55'000'000), "doubao: provider error 55000000: badthing", true,
       "服务端错误或限流"},
      {"not JSON", lines({"hello\n"}), "doubao: provider error 0: a response line is not JSON",
       true, ""},
      {"no code", lines({"{\"data\":\"\"}\n"}),
       "doubao: provider error 0: a response line has no status code", true, ""},
      {"bad base64", lines({R"({"code":0,"data":"!!"})"}),
       "doubao: provider error 0: an audio chunk is not base64", true, ""},
      {"oversized line", lines({std::string((4 << 20) + 10, 'x')}),
       "doubao: provider error 0: a response line is oversized", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.srv.Reply("POST", path, c.reply);
    Heard heard;
    qv::Error err = f.client()->Stream(Background(), "hello", heard.emit());
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), c.text);
    EXPECT_EQ(core::Retryable(err), c.retryable);
    EXPECT_EQ(core::ExplainError(err, i18n::En()), c.explain);
    EXPECT_EQ(core::ExplainError(err, i18n::Zh()), c.explain);
    EXPECT_EQ(f.ledger->Speech().size(), 1u) << "recorded before the request, whatever came";
  }

  // An error body becomes a short message without control characters.
  Fixture f;
  f.srv.Reply("POST", path, status(400, longBody));
  Heard heard;
  qv::Error err = f.client()->Stream(Background(), "hello", heard.emit());
  const Error* e = As<Error>(err);
  ASSERT_NE(e, nullptr);
  EXPECT_LE(e->Message.size(), 200u);
  EXPECT_EQ(e->Message.find_first_of("\r\n"), std::string::npos);
  EXPECT_TRUE(ValidUTF8(e->Message));
  EXPECT_EQ(e->Message.substr(0, 12), "错误说明");

  // Nothing to say, and the settings.
  EXPECT_EQ(f.client()->Stream(Background(), "   ", heard.emit()).Text(),
            "doubao: no text to speak");
  EXPECT_EQ(f.ledger->Speech().size(), 1u);
  EXPECT_EQ(New(Config{}).error().Text(), "doubao: api key is required");
  EXPECT_EQ(NewSynth(f.client())->Generate(Background(), "x", nullptr).Text(),
            "doubao: emit is required");
}

// What the service says is cut to 200 bytes; the key is scrubbed from all of it first, so a key
// across the cut leaves nothing of itself there.
TEST(DoubaoTTSTest, AKeyAcrossTheMessageCutLeavesNothing) {
  const std::string before(200 - 3, 'x'), after(40, 'y');
  auto body = [](std::string said) {
    HTTPReply r;
    r.status = 400;
    r.body = std::move(said);
    return r;
  };
  struct Case {
    const char* name;
    HTTPReply reply;
  };
  const Case cases[] = {
      {"error body, as written", body(before + "key-123" + after)},
      {"error body, JSON-escaped", body(before + R"(key\u002d123)" + after)},
      {"error line",
       lines({R"({"code":45000000,"message":")" + before + "key-123" + after + "\"}\n"})},
  };
  Fixture f;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    f.srv.Reply("POST", path, c.reply);
    Heard heard;
    qv::Error err = f.client()->Stream(Background(), "hello", heard.emit());
    const Error* e = As<Error>(err);
    ASSERT_NE(e, nullptr) << err.Text();
    EXPECT_EQ(e->Message, (before + "[redacted-credential]" + after).substr(0, 200));
  }

  // An error body longer than the read limit (4 KiB), blanks that are trimmed around the key:
  // whether the read ends inside the key or the key ends in the last bytes read (which could
  // have begun another key and are dropped once the body is scrubbed, 6 bytes for each of the
  // key's), nothing of it is left; a key that ends before that tail shows as the marker. The
  // tests of the scrub go through every offset.
  constexpr size_t readLimit = 4096;
  const std::string key = "key-123";
  for (const std::string& form : {key, std::string(R"(key\u002d123)")}) {
    for (const auto& p : security::testing::KeyPlacesAroundTheReadLimit(readLimit, key, form)) {
      SCOPED_TRACE(form + " " + p.name);
      f.srv.Reply("POST", path,
                  body(std::string(p.at, ' ') + form + std::string(readLimit, ' ') + "more"));
      Heard heard;
      qv::Error err = f.client()->Stream(Background(), "hello", heard.emit());
      const Error* e = As<Error>(err);
      ASSERT_NE(e, nullptr) << err.Text();
      EXPECT_EQ(e->Message, p.shown ? "[redacted-credential]" : "");
    }
  }
}

TEST(DoubaoTTSTest, EmitFailureComesBackUnchanged) {
  Fixture f;
  f.srv.Reply("POST", path, lines({audioLine(samples(9000)), doneLine}));
  Heard heard;
  qv::Error mine = qv::New("sink refused");
  heard.onPiece = [&](const core::PCM&) { return mine; };
  qv::Error err = f.client()->Stream(Background(), "one. two", heard.emit());
  EXPECT_EQ(err.get(), mine.get()) << err.Text();
}

// The watchdog runs on the injected clock; the server is held back by an event. The first
// line has 3 s, every later one 5 s from the end of the line before.
TEST(DoubaoTTSTest, StallsEndThePiece) {
  for (bool betweenLines : {false, true}) {
    SCOPED_TRACE(betweenLines ? "pause between lines" : "no first line");
    Event release;  // outlives the server, whose handler waits on it
    Fixture f;
    HTTPReply r = lines({audioLine(samples(9000)), doneLine});
    const size_t holdBefore = betweenLines ? 1 : 0;
    r.before_chunk = [&](size_t i) {
      if (i == holdBefore) release.WaitFor(seconds(20));
    };
    f.srv.Reply("POST", path, r);
    auto client = f.client(true);
    qv::Error err = tts::testing::StreamUntilStalled(
        f.clock, betweenLines, release,
        [&](speech::EmitFunc emit) { return client->Stream(Background(), "hi", emit); });
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), "doubao: the provider stopped sending audio");
    EXPECT_TRUE(core::Retryable(err));
    EXPECT_EQ(core::ExplainError(err, i18n::En()), "网络无响应");
    EXPECT_EQ(core::ExplainError(err, i18n::Zh()), "网络无响应");
  }
}

}  // namespace
}  // namespace qv::tts::doubao
