/*
 * Tests the Quenlith recogniser against an in-process HTTP server. They cover the request it
 * builds (path with an optional language, headers, raw sample bytes), the refusals made before
 * sending, and the 60 s upper bound. They check how each non-text answer maps to an error text,
 * retryability, a catalog explanation and OnUnauthorized calls, and how a stopped server and a
 * cancelled caller are reported. Fixture pairs a server with a counter that OnUnauthorized
 * increments.
 */
#include "internal/asr/quenlith/quenlith.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "internal/base/sync.h"
#include "internal/testing/http_server.h"

namespace qv::asr::quenlith {
namespace {

using qv::testing::HTTPReply;
using qv::testing::HTTPRequest;
using qv::testing::HTTPServer;

HTTPReply reply(int status, std::string body) {
  HTTPReply r;
  r.status = status;
  r.content_type = "application/json";
  r.body = std::move(body);
  return r;
}

core::PCM audio(size_t samples, int rate = 16000) {
  core::PCM p;
  p.Rate = rate;
  p.Samples.assign(samples, 0.5f);
  return p;
}

struct Fixture {
  HTTPServer srv;
  // The handler copies this shared counter, so the count can be read after the call whatever the
  // client's lifetime.
  std::shared_ptr<std::atomic<int>> unauthorized = std::make_shared<std::atomic<int>>(0);

  std::unique_ptr<Client> client(std::string token = "tok", std::string language = "zh") {
    Config cfg;
    cfg.BaseURL = srv.URL("/") + "  ";  // trailing "/" and blanks are dropped
    // The blanks around the token are trimmed by Recognize; "Bearer tok" below depends on that.
    cfg.Token = [token] { return "  " + token + " "; };
    cfg.Language = std::move(language);
    auto counter = unauthorized;
    cfg.OnUnauthorized = [counter] { ++*counter; };
    auto c = New(std::move(cfg));
    EXPECT_TRUE(c) << c.error().Text();
    return std::move(*c);
  }
};

TEST(QuenlithASRTest, SendsTheSamplesAndReadsTheText) {
  Fixture f;
  f.srv.Handle("POST", "/api/speech/transcribe", [](const HTTPRequest&) {
    HTTPReply r;
    r.body = R"({"text":"  你好，世界 \n"})";
    return r;
  });
  // "auto" and "" send no language query, as the last two targets show.
  for (const char* lang : {"zh", "en", "auto", ""}) {
    SCOPED_TRACE(lang);
    auto got = f.client("tok", lang)->Recognize(Background(), audio(3));
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->Text, "你好，世界");
    EXPECT_EQ(got->Emotion.Label, "");
  }
  auto reqs = f.srv.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].target, "/api/speech/transcribe?language=zh");
  EXPECT_EQ(reqs[1].target, "/api/speech/transcribe?language=en");
  EXPECT_EQ(reqs[2].target, "/api/speech/transcribe");
  EXPECT_EQ(reqs[3].target, "/api/speech/transcribe");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer tok");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(reqs[0].body, std::string("\xff\x3f\xff\x3f\xff\x3f", 6));  // 0.5 -> 16383
}

TEST(QuenlithASRTest, RefusesBeforeSending) {
  Fixture f;
  struct Case {
    const char* name;
    core::PCM pcm;
    std::string token;
    int status;
    const char* text;
  };
  const char* badAudio =
      "quenlith asr: audio must be 16 kHz mono, not empty and at most 60 seconds";
  const Case cases[] = {
      {"no samples", audio(0), "tok", 0, badAudio},
      {"48 kHz", audio(10, 48000), "tok", 0, badAudio},
      {"over 60 s", audio(960001), "tok", 0, badAudio},
      {"blank token", audio(10), "   ", 401, "quenlith asr: the session is not signed in"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = f.client(c.token)->Recognize(Background(), c.pcm);
    ASSERT_FALSE(got);
    const Error* e = As<Error>(got.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Status, c.status);
    EXPECT_EQ(got.error().Text(), c.text);
  }
  EXPECT_EQ(f.srv.RequestCount(), 0u);
  EXPECT_EQ(f.unauthorized->load(), 0);  // a blank token is no answer of the service
}

TEST(QuenlithASRTest, SixtySecondsAreAccepted) {
  Fixture f;
  f.srv.Reply("POST", "/api/speech/transcribe", reply(200, R"({"text":"ok"})"));
  auto got = f.client()->Recognize(Background(), audio(960000));
  ASSERT_TRUE(got) << got.error().Text();
  // 960,000 samples at two bytes each.
  EXPECT_EQ(f.srv.Requests().at(0).body.size(), 960000u * 2);
}

TEST(QuenlithASRTest, AnswersOtherThanText) {
  struct Case {
    int status;
    std::string body;
    const char* text;
    bool retryable;
    int unauthorizedCalls;
    const char* explainEn;  // said with the English catalog
    const char* explainZh;  // said with the Chinese catalog
  };
  // Only the 401 answer calls OnUnauthorized. Only 401 and 402 get a catalog explanation; every
  // other row explains nothing.
  const Case cases[] = {
      {401, "{}", "quenlith asr: the session is not signed in", false, 1, "signed out",
       "登录已过期"},
      {402, "{}", "quenlith asr: insufficient balance", false, 0, "out of credit", "余额不足"},
      {403, "{}", "quenlith asr: HTTP 403", false, 0, "", ""},
      {429, "{}", "quenlith asr: HTTP 429", true, 0, "", ""},
      {503, "busy", "quenlith asr: HTTP 503", true, 0, "", ""},
      {200, "not json", "quenlith asr: the reply was not understood", false, 0, "", ""},
      {200, "[1]", "quenlith asr: the reply was not understood", false, 0, "", ""},
      {200, R"({"text":5})", "quenlith asr: the reply was not understood", false, 0, "", ""},
      // Longer than 1 MiB: cut there, so the JSON no longer reads.
      {200, R"({"text":")" + std::string(1 << 20, 'a') + R"("})",
       "quenlith asr: the reply was not understood", false, 0, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Fixture f;
    f.srv.Reply("POST", "/api/speech/transcribe", reply(c.status, c.body));
    auto got = f.client()->Recognize(Background(), audio(10));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), c.text);
    EXPECT_EQ(core::Retryable(got.error()), c.retryable);
    EXPECT_EQ(core::ExplainError(got.error(), i18n::En()), c.explainEn);
    EXPECT_EQ(core::ExplainError(got.error(), i18n::Zh()), c.explainZh);
    EXPECT_EQ(f.unauthorized->load(), c.unauthorizedCalls);
  }
}

TEST(QuenlithASRTest, LostConnectionsAndCancellation) {
  {
    // Nothing listens any more: a network failure, worth another try.
    Fixture f;
    auto c = f.client();
    // The server is stopped after the client is built, so the request itself fails to connect.
    f.srv.Stop();
    auto got = c->Recognize(Background(), audio(10));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), "quenlith asr: request failed");
    EXPECT_TRUE(core::Retryable(got.error()));
  }
  {
    // The caller gives up while the service thinks: reported as a time-out.
    Fixture f;
    auto arrived = std::make_shared<Event>();
    f.srv.Handle("POST", "/api/speech/transcribe",
                 [arrived, done = f.srv.Done()](const HTTPRequest&) {
                   arrived->Set();
                   done.Wait();
                   return HTTPReply{};
                 });
    auto [ctx, cancel] = WithCancel(Background());
    auto c = f.client();
    auto pending = std::async(std::launch::async, [&] { return c->Recognize(ctx, audio(10)); });
    arrived->Wait();
    // Cancelling ends the call's context, so the failure is reported as a timeout and counts as
    // retryable.
    cancel();
    auto got = pending.get();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), "quenlith asr: the service did not answer in time");
    EXPECT_TRUE(core::Retryable(got.error()));
  }
}

TEST(QuenlithASRTest, NewNeedsATokenSource) {
  auto c = New(Config{});
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), "quenlith asr: a token source is required");
  Config cfg;
  cfg.Token = [] { return std::string("t"); };
  auto ok = New(cfg);
  ASSERT_TRUE(ok);
  // With no BaseURL, the default origin is used with the transcribe path appended.
  EXPECT_EQ((*ok)->Endpoint(), "https://api.quenlith.com/api/speech/transcribe");
  EXPECT_EQ((*ok)->SpeechProvider(), "quenlith");
  EXPECT_EQ((*ok)->SpeechModel(), "qwen3-asr-flash");
  // Close returns a null error.
  EXPECT_FALSE((*ok)->Close());
}

}  // namespace
}  // namespace qv::asr::quenlith
