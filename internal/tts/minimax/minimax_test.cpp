/*
 * Runs the minimax client against a local HTTP server that replays server-sent chunks, with a fake
 * clock driving the stall limits. One test checks the request and how each kind of line is read.
 * Another walks a table of failures, checking the error text, retryability, explanation, and that
 * no usage was recorded. A third holds the server back to trip both stall limits. Each case builds
 * its own fixture, so ledgers and recorded requests never mix.
 */
#include "internal/tts/minimax/minimax.h"

#include <gtest/gtest.h>

#include <future>

#include "internal/base/sync.h"
#include "internal/i18n/messages.h"
#include "internal/testing/fake_clock.h"
#include "internal/testing/http_server.h"
#include "internal/tts/common/voice_testing.h"

namespace qv::tts::minimax {
namespace {

using qv::testing::FakeClock;
using qv::testing::HTTPReply;
using qv::testing::HTTPServer;
using tts::testing::Heard;
using tts::testing::Ledger;

const char* const path = "/v1/t2a_v2";

// Builds one server-sent event: a data line with hex audio, a status that ends the read when it is
// 2, and a zero status code, closed by a blank line.
std::string audio(std::string_view hex, int status = 1) {
  return R"(data: {"data":{"audio":")" + std::string(hex) + R"(","status":)" +
         std::to_string(status) + R"(},"base_resp":{"status_code":0}})" + "\n\n";
}

HTTPReply sse(std::vector<std::string> chunks) {
  HTTPReply r;
  r.content_type = "text/event-stream";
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
    cfg.APIKey = "mm-key";
    // The spaces and ampersand in the group id check that it is trimmed and then escaped into the
    // query.
    cfg.GroupID = " g 1&x ";
    cfg.Voice = "female-1";
    cfg.Endpoint = srv.URL("/");
    cfg.Usage = ledger;
    if (fakeClock) cfg.Clock = &clock;
    auto c = New(std::move(cfg));
    EXPECT_TRUE(c) << c.error().Text();
    return std::shared_ptr<Client>(std::move(*c));
  }
};

TEST(MiniMaxTTSTest, ReadsTheDataLines) {
  Fixture f;
  f.srv.Reply("POST", path,
              sse({": a comment\n", "event: audio\n", audio("0080"),
                   "data:" + audio("00400040").substr(5),  // no space after "data:"
                   audio("", 2), audio("0100")}));         // after status 2: not read
  Heard heard;
  ASSERT_FALSE(NewSynth(f.client())->Generate(Background(), "你好 ab", heard.emit()));
  auto reqs = f.srv.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/v1/t2a_v2?GroupId=g%201%26x");
  // The keys come out in sorted order from a plain JSON value, and this exact body depends on that
  // order.
  EXPECT_EQ(reqs[0].body,
            R"({"audio_setting":{"channel":1,"format":"pcm","sample_rate":32000},)"
            R"("model":"speech-02-hd","output_format":"hex","stream":true,"text":"你好 ab",)"
            R"("voice_setting":{"voice_id":"female-1"}})");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer mm-key");
  auto pieces = heard.Pieces();
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0].Rate, 32000);
  EXPECT_EQ(pieces[0].Samples, std::vector<float>{-1.0f});
  EXPECT_EQ(pieces[1].Samples, (std::vector<float>{0.5f, 0.5f}));
  auto usage = f.ledger->Speech();
  ASSERT_EQ(usage.size(), 1u);
  EXPECT_EQ(usage[0].Provider, "minimax");
  EXPECT_EQ(usage[0].Model, "speech-02-hd");
  // The five characters are two Han characters, a space and two letters, although the text has
  // nine bytes.
  EXPECT_EQ(usage[0].Quantity, 5);

  // A body that ends after audio without status 2 is complete too.
  Fixture g;
  // With no status-2 line, the end of the body completes the call and usage is recorded.
  g.srv.Reply("POST", path, sse({audio("0040")}));
  ASSERT_FALSE(g.client()->Stream(Background(), "x", heard.emit()));
  EXPECT_EQ(g.ledger->Speech().size(), 1u);

  Config none;
  none.APIKey = "k";
  EXPECT_EQ(New(none).error().Text(), "minimax tts: api key and group id are required");
  none.GroupID = "g";
  EXPECT_EQ(New(none).error().Text(), "minimax tts: a voice is required");
  EXPECT_EQ(NewSynth(f.client())->Generate(Background(), "x", nullptr).Text(),
            "minimax tts: emit is required");
}

TEST(MiniMaxTTSTest, Failures) {
  struct Case {
    const char* name;
    HTTPReply reply;
    std::string text;
    bool retryable;
    std::string explain;  // the same Chinese text in every window
  };
  auto status = [](int s) {
    HTTPReply r;
    r.status = s;
    return r;
  };
  // Lines just under the 1 MiB line limit: eight of them stay under the 4 MiB audio cap.
  const std::string big = audio(std::string((1 << 20) - 100, '0'));
  const Case cases[] = {
      {"refused by code",
       sse({R"(data: {"base_resp":{"status_code":1004,"status_msg":"auth"}})"
            "\n"}),
       "minimax tts: the provider refused the request (1004)", false, ""},
      {"odd chunk", sse({audio("000102")}), "minimax tts: unexpected reply", false, ""},
      {"not hex", sse({audio("zz00")}), "minimax tts: unexpected reply", false, ""},
      {"not JSON", sse({"data: {oops\n"}), "minimax tts: unexpected reply", false, ""},
      {"only status lines", sse({audio("", 1), audio("", 2)}),
       "minimax tts: the provider sent no audio", true, ""},
      {"line over 1 MiB", sse({"data: " + std::string((1 << 20) + 10, 'x') + "\n"}),
       "minimax tts: request failed", true, ""},
      {"over 4 MiB of audio", sse({big, big, big, big, big, big, big, big, big}),
       "minimax tts: the answer was too large", false, ""},
      {"credential", status(401), "minimax tts: the provider refused the credential", false,
       "该账户不接受这把 Key 或 Group ID。"},
      {"rate limited", status(429), "minimax tts: HTTP 429", true, ""},
      {"server error", status(500), "minimax tts: HTTP 500", true, ""},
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
    // Every case here fails before usage is recorded, including the one that handed audio on
    // first.
    EXPECT_TRUE(f.ledger->Speech().empty());
    if (std::string(c.name) == "over 4 MiB of audio") {
      // The eight lines under the cap were heard; the ninth, which crosses it, was not.
      EXPECT_EQ(heard.Pieces().size(), 8u) << "the audio before the cap was handed on";
    }
  }
}

// 3 s until the first line, 5 s between lines.
TEST(MiniMaxTTSTest, StallsAreTimeouts) {
  for (bool betweenLines : {false, true}) {
    SCOPED_TRACE(betweenLines ? "gap between lines" : "no first line");
    Event release;  // outlives the server, whose handler waits on it
    Fixture f;
    HTTPReply r = sse({audio("0040"), audio("0040", 2)});
    r.before_chunk = [&](size_t i) {
      // Holding chunk 0 stalls before the first line, against the 3 s limit. Holding chunk 1
      // stalls after one line, against the 5 s limit.
      if (i == (betweenLines ? 1u : 0u)) release.WaitFor(seconds(20));
    };
    f.srv.Reply("POST", path, r);
    auto client = f.client(true);
    qv::Error err = tts::testing::StreamUntilStalled(
        f.clock, betweenLines, release,
        [&](speech::EmitFunc emit) { return client->Stream(Background(), "hello", emit); });
    ASSERT_TRUE(err);
    // A stall in either place gives the same retryable error, explained alike in both catalogs.
    EXPECT_EQ(err.Text(), "minimax tts: the provider stalled");
    EXPECT_TRUE(core::Retryable(err));
    EXPECT_EQ(core::ExplainError(err, i18n::En()), "服务商没有及时回应。");
    EXPECT_EQ(core::ExplainError(err, i18n::Zh()), "服务商没有及时回应。");
  }
}

}  // namespace
}  // namespace qv::tts::minimax
