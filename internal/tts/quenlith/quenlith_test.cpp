/*
 * Tests the quenlith client and synth against a local HTTP server. Each test builds a Fixture
 * whose client trims padded settings, redacts "sk-secret" to "[key]", counts OnUnauthorized calls,
 * records usage in a Ledger and runs its stall timers on a FakeClock. The tests cover per-line
 * segmentation and billing, an odd byte carried between reads, every failure's text and retry
 * flag, emit errors passed through, stalls as timeouts and the one-request gate.
 */
#include "internal/tts/quenlith/quenlith.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "internal/base/json.h"
#include "internal/base/sync.h"
#include "internal/base/utf8.h"
#include "internal/i18n/messages.h"
#include "internal/testing/fake_clock.h"
#include "internal/testing/http_server.h"
#include "internal/tts/common/voice_testing.h"

namespace qv::tts::quenlith {
namespace {

using qv::testing::FakeClock;
using qv::testing::HTTPReply;
using qv::testing::HTTPRequest;
using qv::testing::HTTPServer;
using tts::testing::Heard;
using tts::testing::Ledger;

// The client appends this to the trimmed base URL.
const char* const path = "/api/speech/synthesize";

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
  // Shared, so the OnUnauthorized callback holds its own reference to the counter.
  std::shared_ptr<std::atomic<int>> unauthorized = std::make_shared<std::atomic<int>>(0);
  FakeClock clock;

  // The stall timers run on the fake clock, which moves only when a test moves it: a slow
  // machine is never a stalled provider.
  std::shared_ptr<Client> client(std::string token = "tok", bool fakeClock = true) {
    Config cfg;
    // The leading space and trailing slash test the base URL trimming.
    cfg.BaseURL = " " + srv.URL("/");
    // Pads the token on both sides; requests must still carry "Bearer tok". An empty `token`
    // becomes blank after trimming.
    cfg.Token = [token] { return " " + token + " "; };
    // The voice is padded; the body must still show "Cherry".
    cfg.Voice = " Cherry ";
    cfg.Redact = [](std::string_view t) {
      std::string s(t);
      // Replaces every "sk-secret" (9 characters) with "[key]".
      for (size_t at; (at = s.find("sk-secret")) != std::string::npos;) s.replace(at, 9, "[key]");
      return s;
    };
    cfg.Usage = ledger;
    auto counter = unauthorized;
    cfg.OnUnauthorized = [counter] { ++*counter; };
    // Without the fake clock, the stall timers run on the real clock.
    if (fakeClock) cfg.Clock = &clock;
    auto c = New(std::move(cfg));
    EXPECT_TRUE(c) << c.error().Text();
    return std::shared_ptr<Client>(std::move(*c));
  }
};

// Parses a request body and returns its "text" field, or an empty string when the body is not
// JSON.
std::string textOf(const HTTPRequest& r) {
  auto v = json::Parse(r.body);
  EXPECT_TRUE(v) << r.body;
  return v ? (*v)["text"].get<std::string>() : "";
}

TEST(QuenlithTTSTest, SpeaksEachLineInOneRequest) {
  Fixture f;
  // Four bytes make two whole samples, so each request hands on one piece of two samples.
  f.srv.Reply("POST", path, pcm(std::string("\x00\x40\x00\xc0", 4)));
  auto synth = NewSynth(f.client());
  Heard heard;
  // Five lines: two are blank or whitespace and are skipped, and the other three are trimmed,
  // giving three requests.
  ASSERT_FALSE(synth->Generate(Background(), " 你好 sk-secret\n\n  \n two \nthree", heard.emit()));
  auto reqs = f.srv.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  // The secret is redacted inside the first segment, and keys keep their text-then-voice order.
  EXPECT_EQ(reqs[0].body, R"({"text":"你好 [key]","voice":"Cherry"})");
  EXPECT_EQ(textOf(reqs[1]), "two");
  EXPECT_EQ(textOf(reqs[2]), "three");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer tok");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  auto pieces = heard.Pieces();
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[0].Rate, 24000);
  EXPECT_EQ(pieces[0].Samples, (std::vector<float>{0.5f, -0.5f}));
  auto usage = f.ledger->Speech();
  ASSERT_EQ(usage.size(), 3u);
  EXPECT_EQ(usage[0].Kind, "tts");
  EXPECT_EQ(usage[0].Provider, "quenlith");
  EXPECT_EQ(usage[0].Model, "qwen3-tts-flash");
  EXPECT_EQ(usage[0].Quantity, 10) << "two Han characters count two each: 4 + 1 + 5";
  // Two Han characters at two each, plus a space and two letters at one each.
  EXPECT_EQ(billedChars("你好 ab"), 7u);

  // Blank lines make no request; a long line is cut into pieces of 600 code points.
  ASSERT_FALSE(synth->Generate(Background(), "\n  \n", heard.emit()));
  // The blank-only text added no requests; the count is still 3.
  EXPECT_EQ(f.srv.RequestCount(), 3u);
  std::string line;
  // 1500 code points alternating "a" and a Han character, one line with no newline.
  for (int i = 0; i < 1500; ++i) line += i % 2 ? "字" : "a";
  ASSERT_FALSE(synth->Generate(Background(), line, heard.emit()));
  reqs = f.srv.Requests();
  ASSERT_EQ(reqs.size(), 6u);
  EXPECT_EQ(RuneCount(textOf(reqs[3])), 600u);
  EXPECT_EQ(RuneCount(textOf(reqs[4])), 600u);
  EXPECT_EQ(RuneCount(textOf(reqs[5])), 300u);
  // The three pieces join back into the original line, so nothing is lost or doubled at the cuts.
  EXPECT_EQ(textOf(reqs[3]) + textOf(reqs[4]) + textOf(reqs[5]), line);

  // Stream speaks the whole text at once, redacted.
  ASSERT_FALSE(f.client()->Stream(Background(), "a\nb sk-secret", heard.emit()));
  // Stream keeps the newline and sends the whole text as one request.
  EXPECT_EQ(textOf(f.srv.Requests().back()), "a\nb [key]");
}

// The first chunk has one sample and an odd byte. That byte joins the start of the second chunk to
// form its first sample, and the second chunk's last byte is left over at the end.
TEST(QuenlithTTSTest, CarriesAnOddByteAcrossReads) {
  Event firstHeard;  // outlives the server, whose handler waits on it
  Fixture f;
  Heard heard;
  // Signals that the first piece was emitted, so the server sends the second chunk only after the
  // first read.
  heard.onPiece = [&](const core::PCM&) -> qv::Error {
    firstHeard.Set();
    return nullptr;
  };
  HTTPReply r;
  r.chunks = {std::string("\x00\x40\x01", 3), std::string("\x00\x00\xc0\x07", 4)};
  r.before_chunk = [&](size_t i) {
    // Holds the second chunk until the first piece arrives, so the two chunks come in separate
    // reads.
    if (i == 1) firstHeard.WaitFor(seconds(10));
  };
  f.srv.Reply("POST", path, r);
  qv::Error err = NewSynth(f.client())->Generate(Background(), "hi", heard.emit());
  auto pieces = heard.Pieces();
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0].Samples, (std::vector<float>{0.5f}));
  EXPECT_EQ(pieces[1].Samples, (std::vector<float>{1.0f / 32768, -0.5f}));
  ASSERT_TRUE(err);
  // The final odd byte fails the segment as "protocol" after both pieces were handed on.
  EXPECT_EQ(err.Text(), "quenlith tts: the audio was not understood");
  EXPECT_FALSE(core::Retryable(err));
  EXPECT_TRUE(f.ledger->Speech().empty()) << "a failed segment is not billed";
}

// For each reply, checks the error text, retry flag, Chinese explanation and callback count, and
// that nothing is billed.
TEST(QuenlithTTSTest, Failures) {
  struct Case {
    const char* name;
    HTTPReply reply;
    std::string text;
    bool retryable;
    std::string explain;
    int unauthorized;
  };
  auto status = [](int s) {
    HTTPReply r;
    r.status = s;
    r.body = std::string(100'000, 'x');  // more than is read of an error body
    return r;
  };
  HTTPReply huge;
  // Two bytes over the 8 MiB cap.
  huge.stream_size = (8 << 20) + 2;
  std::vector<Case> cases = {
      {"signed out", status(401), "quenlith tts: the session is not signed in", false, "登录已过期",
       1},
      {"no credit", status(402), "quenlith tts: insufficient balance", false, "余额不足", 0},
      {"rate limited", status(429), "quenlith tts: HTTP 429", true, "", 0},
      {"server error", status(503), "quenlith tts: HTTP 503", true, "", 0},
      {"empty body", pcm(""), "quenlith tts: the service sent no audio", true, "", 0},
      {"over 8 MiB", huge, "quenlith tts: the answer was too large", false, "", 0},
  };
  HTTPReply cut = pcm(std::string(4000, '\x01'));
  cut.drop_after = 0;
  // The connection drops partway through the body; this is "network", which is retryable.
  cases.push_back({"connection dropped", cut, "quenlith tts: request failed", true, "", 0});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.srv.Reply("POST", path, c.reply);
    Heard heard;
    qv::Error err = NewSynth(f.client())->Generate(Background(), "hello", heard.emit());
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), c.text);
    EXPECT_EQ(core::Retryable(err), c.retryable);
    EXPECT_EQ(core::ExplainError(err, i18n::Zh()), c.explain);
    // Only the 401 case calls OnUnauthorized, and only once.
    EXPECT_EQ(*f.unauthorized, c.unauthorized);
    EXPECT_TRUE(f.ledger->Speech().empty());
  }

  // No token: 401 at once, without a request and without the callback.
  Fixture f;
  Heard heard;
  // A blank token fails before the gate's HTTP call, so the server sees nothing.
  qv::Error err = NewSynth(f.client(""))->Generate(Background(), "hello", heard.emit());
  ASSERT_TRUE(err);
  EXPECT_EQ(As<Error>(err)->Status, 401);
  EXPECT_EQ(f.srv.RequestCount(), 0u);
  EXPECT_EQ(*f.unauthorized, 0);

  // The explanation is said in the language of the catalog it is asked with.
  EXPECT_EQ(Error(401, "").Explain(i18n::En()), "signed out");
  EXPECT_EQ(Error(402, "").Explain(i18n::En()), "out of credit");

  // Settings are checked in order; emit is required.
  Config none;
  // An empty Config fails on the token first, even though its voice is missing too.
  EXPECT_EQ(New(none).error().Text(), "quenlith tts: a token source is required");
  none.Token = [] { return "t"; };
  none.Voice = "  ";
  EXPECT_EQ(New(none).error().Text(), "quenlith tts: a voice is required");
  // A null emit is refused before any segment is made.
  EXPECT_EQ(NewSynth(f.client())->Generate(Background(), "x", nullptr).Text(),
            "quenlith tts: emit is required");
}

TEST(QuenlithTTSTest, EmitFailureComesBackUnchanged) {
  Fixture f;
  f.srv.Reply("POST", path, pcm(std::string(64, '\x01')));
  Heard heard;
  qv::Error mine = qv::New("sink refused");
  heard.onPiece = [&](const core::PCM&) { return mine; };
  // Two lines, so the emit error must stop the second request.
  qv::Error err = NewSynth(f.client())->Generate(Background(), "one\ntwo", heard.emit());
  EXPECT_EQ(err.get(), mine.get()) << err.Text();
  EXPECT_EQ(f.srv.RequestCount(), 1u) << "the next segment is not spoken";
  EXPECT_TRUE(f.ledger->Speech().empty());
}

// The stall limits run on the injected clock: the test holds the server back, waits until the
// client has armed its budget and moves the clock past it.
TEST(QuenlithTTSTest, StallsAreTimeouts) {
  // Runs twice: once stalling before the headers (startup budget) and once between two body reads
  // (idle budget).
  for (bool inBody : {false, true}) {
    SCOPED_TRACE(inBody ? "pause between body reads" : "no response headers");
    Event release;  // outlives the server, whose handler waits on it
    Fixture f;
    if (inBody) {
      HTTPReply r;
      r.chunks = {std::string(4, '\x01'), std::string(4, '\x01')};
      r.before_chunk = [&](size_t i) {
        if (i == 1) release.WaitFor(seconds(20));
      };
      f.srv.Reply("POST", path, r);
    } else {
      // Holds back the whole answer, headers included, until the test releases it.
      f.srv.Handle("POST", path, [&](const HTTPRequest&) {
        release.WaitFor(seconds(20));
        return pcm("xx");
      });
    }
    auto client = f.client("tok", true);
    Heard heard;
    auto done = std::async(std::launch::async, [&] {
      return NewSynth(client)->Generate(Background(), "hello", heard.emit());
    });
    // Waits until the watchdog has armed its budget, so moving the clock cannot come too early.
    ASSERT_TRUE(f.clock.WaitForTimers(1));
    if (inBody) {
      // The first read's budget ends with its bytes; wait for the second read's.
      ASSERT_TRUE(tts::testing::Eventually([&] { return !heard.Pieces().empty(); }));
      ASSERT_TRUE(f.clock.WaitForTimers(1));
    }
    // With the 5 s budget, the helper moves the clock past it, releases the server and gives the
    // result of `done`.
    qv::Error err = tts::testing::RunPastBudget(f.clock, done, seconds(5), release);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), "quenlith tts: the service stalled");
    EXPECT_TRUE(core::Retryable(err));
  }
}

// Two synths share one client, so their calls queue on its one-slot gate, and a third caller is
// cancelled while it waits.
TEST(QuenlithTTSTest, CancellationAndTheGate) {
  std::atomic<int> inFlight{0}, most{0};
  Event release;  // outlives the server, whose handler waits on it
  Fixture f;
  // Counts requests in flight and records the highest count ever seen; the gate must keep it at 1.
  f.srv.Handle("POST", path, [&](const HTTPRequest&) {
    int now = ++inFlight;
    most = std::max(most.load(), now);
    release.WaitFor(seconds(20));
    --inFlight;
    return pcm("\x01\x02");
  });
  auto client = f.client();
  Heard a, b;
  auto first = std::async(std::launch::async,
                          [&] { return NewSynth(client)->Generate(Background(), "a", a.emit()); });
  auto second = std::async(std::launch::async,
                           [&] { return NewSynth(client)->Generate(Background(), "b", b.emit()); });
  // Once the first request reaches the server, the other callers can only be waiting for the gate.
  ASSERT_TRUE(tts::testing::Eventually([&] { return f.srv.RequestCount() >= 1; }));
  // A caller waiting for the gate gives way to its cancellation with the context's own error.
  auto [ctx, cancel] = WithCancel(Background());
  Heard c;
  auto third = std::async(std::launch::async,
                          [&] { return NewSynth(client)->Generate(ctx, "c", c.emit()); });
  cancel();
  // The cancelled caller returns the context's cancellation, not a service Error, and never
  // reaches the server.
  EXPECT_TRUE(Is(third.get(), ErrCanceled));
  release.Set();
  EXPECT_FALSE(first.get());
  EXPECT_FALSE(second.get());
  EXPECT_EQ(most.load(), 1) << "one request at a time";
  // Only the first two callers made requests; the cancelled third made none.
  EXPECT_EQ(f.srv.RequestCount(), 2u);
}

}  // namespace
}  // namespace qv::tts::quenlith
