// The openai voice, and with it what every raw-PCM voice shares (bodies, caps, stalls).
#include "internal/tts/openai/openai.h"

#include <gtest/gtest.h>

#include <future>

#include "internal/base/sync.h"
#include "internal/i18n/messages.h"
#include "internal/testing/fake_clock.h"
#include "internal/testing/http_server.h"
#include "internal/tts/common/voice_testing.h"

namespace qv::tts::openai {
namespace {

using qv::testing::FakeClock;
using qv::testing::HTTPReply;
using qv::testing::HTTPServer;
using tts::testing::Heard;
using tts::testing::Ledger;

// The default base ends in "/v1", and the builder appends "/audio/speech".
const char* const path = "/v1/audio/speech";

// A 200 reply whose body is the given bytes, sent as raw audio.
HTTPReply pcm(std::string bytes) {
  HTTPReply r;
  r.content_type = "application/octet-stream";
  r.body = std::move(bytes);
  return r;
}

struct Fixture {
  HTTPServer srv;
  std::shared_ptr<Ledger> ledger = std::make_shared<Ledger>();
  FakeClock clock;

  // The stall timers run on the fake clock, which moves only when a test moves it: a slow
  // machine is never a stalled provider.
  std::shared_ptr<Client> client(bool fakeClock = true) {
    // The settings are padded and marked so each test can see them trimmed, redacted and routed.
    Config cfg;
    cfg.APIKey = " sk-1 ";
    cfg.Voice = " alloy ";
    // The endpoint has a trailing slash, yet requests land on `path` with a single slash, so the
    // client drops it.
    cfg.Endpoint = srv.URL("/v1/");
    // The redactor appends "!", so the body shows whether redaction ran before the request was
    // built.
    cfg.Redact = [](std::string_view t) { return std::string(t) + "!"; };
    cfg.Usage = ledger;
    if (fakeClock) cfg.Clock = &clock;
    auto c = New(std::move(cfg));
    EXPECT_TRUE(c) << c.error().Text();
    return std::shared_ptr<Client>(std::move(*c));
  }
};

TEST(OpenAITTSTest, SpeaksTheWholeText) {
  Fixture f;
  // Three bytes: one whole 16-bit sample and an odd byte left over at the end.
  f.srv.Reply("POST", path, pcm(std::string("\x00\x40\x07", 3)));
  Heard heard;
  ASSERT_FALSE(NewSynth(f.client())->Generate(Background(), "你好\nworld", heard.emit()));
  auto reqs = f.srv.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The redacted text keeps its newline; the whole text goes in one body, not one request per
  // line.
  EXPECT_EQ(reqs[0].body,
            R"({"input":"你好\nworld!","model":"gpt-4o-mini-tts","response_format":"pcm",)"
            R"("voice":"alloy"})");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer sk-1");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  auto pieces = heard.Pieces();
  ASSERT_EQ(pieces.size(), 1u) << "the odd byte at the end is dropped";
  EXPECT_EQ(pieces[0].Rate, 24000);
  EXPECT_EQ(pieces[0].Samples, std::vector<float>{0.5f});
  auto usage = f.ledger->Speech();
  ASSERT_EQ(usage.size(), 1u);
  EXPECT_EQ(usage[0].Provider, "openai");
  EXPECT_EQ(usage[0].Model, "gpt-4o-mini-tts");
  // The redacted "你好\nworld!" has 9 code points, and this voice bills each Han character as one.
  EXPECT_EQ(usage[0].Quantity, 9);

  // The settings are checked in order: the key first, then the voice.
  Config none;
  EXPECT_EQ(New(none).error().Text(), "openai tts: api key is required");
  none.APIKey = "k";
  EXPECT_EQ(New(none).error().Text(), "openai tts: a voice is required");
  EXPECT_EQ(NewSynth(f.client())->Generate(Background(), "x", nullptr).Text(),
            "openai tts: emit is required");
}

TEST(OpenAITTSTest, Failures) {
  struct Case {
    const char* name;
    HTTPReply reply;
    std::string text;
    bool retryable;
    std::string explain;  // the same Chinese text in every window
    size_t heard;         // samples handed on before the failure
  };
  // An error status with a 10,000-byte body.
  auto status = [](int s) {
    HTTPReply r;
    r.status = s;
    r.body = std::string(10'000, 'e');
    return r;
  };
  HTTPReply huge;
  // Two bytes over 4 MiB (4194306). Audio read before the cap is still handed on.
  huge.stream_size = (4 << 20) + 2;
  HTTPReply cut = pcm(std::string(4000, '\x01'));
  // The connection drops partway through the body, after some audio has been handed on.
  cut.drop_after = 0;
  // A single byte is no whole sample, so it counts as no audio, which is retryable.
  const Case cases[] = {
      {"one byte", pcm("x"), "openai tts: the provider sent no audio", true, "", 0},
      {"credential", status(401), "openai tts: the provider refused the credential", false,
       "该账户不接受这把 Key。", 0},
      {"forbidden", status(403), "openai tts: the provider refused the credential", false,
       "该账户不接受这把 Key。", 0},
      {"no such path", status(404), "openai tts: HTTP 404", false, "", 0},
      {"rate limited", status(429), "openai tts: the provider is rate limiting", true,
       "服务商正在限流，稍后再试。", 0},
      {"server error", status(503), "openai tts: HTTP 503", true, "", 0},
      {"over 4 MiB", huge, "openai tts: the answer was too large", false, "", 1},
      {"connection dropped", cut, "openai tts: request failed", true, "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.srv.Reply("POST", path, c.reply);
    Heard heard;
    // Calls the client directly, bypassing the synth.
    qv::Error err = f.client()->Stream(Background(), "hello", heard.emit());
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), c.text);
    EXPECT_EQ(core::Retryable(err), c.retryable);
    EXPECT_EQ(core::ExplainError(err, i18n::En()), c.explain);
    EXPECT_EQ(core::ExplainError(err, i18n::Zh()), c.explain);
    if (c.heard > 0) {
      EXPECT_FALSE(heard.Samples().empty()) << "audio before the failure was handed on";
    } else {
      EXPECT_TRUE(heard.Samples().empty());
    }
    // A failed request bills nothing, even when audio was handed on.
    EXPECT_TRUE(f.ledger->Speech().empty());
  }
}

TEST(OpenAITTSTest, EmitFailureAndCancellation) {
  Fixture f;
  f.srv.Reply("POST", path, pcm(std::string(64, '\x01')));
  Heard heard;
  qv::Error mine = qv::New("sink refused");
  // Every piece is refused with the same error object.
  heard.onPiece = [&](const core::PCM&) { return mine; };
  qv::Error err = f.client()->Stream(Background(), "hello", heard.emit());
  // The emit error comes back as the very object emit returned, and nothing is billed.
  EXPECT_EQ(err.get(), mine.get()) << err.Text();
  EXPECT_TRUE(f.ledger->Speech().empty());

  // The caller's cancellation reads as a stall.
  auto [ctx, cancel] = WithCancel(Background());
  // Cancelled before the call begins.
  cancel();
  Heard none;
  err = f.client()->Stream(ctx, "hello", none.emit());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "openai tts: the provider stalled");
}

// 3 s until the first body bytes, 5 s between reads, on the injected clock.
TEST(OpenAITTSTest, StallsAreTimeouts) {
  // Runs twice: once stalling before the first chunk and once between the two chunks.
  for (bool inBody : {false, true}) {
    SCOPED_TRACE(inBody ? "gap between reads" : "no first bytes");
    Event release;  // outlives the server, whose handler waits on it
    Fixture f;
    HTTPReply r;
    r.chunks = {std::string(4, '\x01'), std::string(4, '\x01')};
    // Holds the server back before chunk 0 or chunk 1 until the test releases it, or for at most
    // 20 s.
    r.before_chunk = [&](size_t i) {
      if (i == (inBody ? 1u : 0u)) release.WaitFor(seconds(20));
    };
    f.srv.Reply("POST", path, r);
    auto client = f.client(true);
    // The helper gets the fake clock, which phase stalls and the release event, so the timeout
    // comes from the injected clock alone.
    qv::Error err = tts::testing::StreamUntilStalled(
        f.clock, inBody, release,
        [&](speech::EmitFunc emit) { return client->Stream(Background(), "hello", emit); });
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), "openai tts: the provider stalled");
    EXPECT_TRUE(core::Retryable(err));
    // Both catalogs give the same Chinese explanation.
    EXPECT_EQ(core::ExplainError(err, i18n::En()), "服务商没有及时回应。");
    EXPECT_EQ(core::ExplainError(err, i18n::Zh()), "服务商没有及时回应。");
  }
}

}  // namespace
}  // namespace qv::tts::openai
