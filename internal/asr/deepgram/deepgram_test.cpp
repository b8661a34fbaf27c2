/*
 * Runs the Deepgram client against a local HTTP server. It checks the query built for each
 * language setting, the Token header, the raw body and the trimmed transcript. It then checks
 * which reply shapes give an empty text and which give a non-retryable error, and that New refuses
 * a missing key.
 */
#include "internal/asr/deepgram/deepgram.h"

#include <gtest/gtest.h>

#include "internal/testing/http_server.h"

namespace qv::asr::deepgram {
namespace {

using qv::testing::HTTPReply;
using qv::testing::HTTPServer;

core::PCM audio(size_t samples) {
  core::PCM p;
  p.Rate = 16000;
  // Full-scale samples become 32767 each, so two of them give the body bytes ff 7f ff 7f.
  p.Samples.assign(samples, 1.0f);
  return p;
}

std::unique_ptr<Client> client(const HTTPServer& srv, std::string language) {
  Config cfg;
  cfg.APIKey = "dg-key";
  cfg.Endpoint = srv.URL("");
  cfg.Language = std::move(language);
  auto c = New(std::move(cfg));
  EXPECT_TRUE(c) << c.error().Text();
  return std::move(*c);
}

TEST(DeepgramASRTest, QueryHeadersAndBody) {
  HTTPServer srv;
  HTTPReply ok;
  // The spaces around the transcript are expected to be trimmed, leaving "hi".
  ok.body = R"({"results":{"channels":[{"alternatives":[{"transcript":" hi "}]}]}})";
  srv.Reply("POST", "/v1/listen", ok);
  struct Case {
    const char* language;
    const char* query;
  };
  // A named language adds language=, while both "auto" and the empty string ask for detection
  // instead.
  const Case cases[] = {
      {"zh",
       "channels=1&encoding=linear16&language=zh&model=nova-3&punctuate=true&sample_rate=16000"
       "&smart_format=true"},
      {"auto",
       "channels=1&detect_language=true&encoding=linear16&model=nova-3&punctuate=true"
       "&sample_rate=16000&smart_format=true"},
      {"",
       "channels=1&detect_language=true&encoding=linear16&model=nova-3&punctuate=true"
       "&sample_rate=16000&smart_format=true"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.language);
    auto got = client(srv, c.language)->Recognize(Background(), audio(2));
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->Text, "hi");
    auto req = srv.Requests().back();
    EXPECT_EQ(req.target, std::string("/v1/listen?") + c.query);
    EXPECT_EQ(req.Header("Authorization"), "Token dg-key");
    EXPECT_EQ(req.Header("Content-Type"), "audio/raw");
    EXPECT_EQ(req.body, std::string("\xff\x7f\xff\x7f", 4));
  }
}

TEST(DeepgramASRTest, RepliesWithoutATranscript) {
  struct Case {
    const char* body;
    const char* want;  // nullptr: an empty text without error
  };
  // Missing channels or alternatives give an empty text. A wrong type, such as channels as an
  // object, a numeric transcript or a top-level array, gives the generic reply error, which is not
  // retryable.
  const Case cases[] = {
      {R"({"results":{"channels":[]}})", nullptr},
      {R"({"results":{"channels":[{"alternatives":[]}]}})", nullptr},
      {R"({"metadata":{}})", nullptr},
      {R"({"results":{"channels":{}}})", "deepgram asr: unexpected reply"},
      {R"({"results":{"channels":[{"alternatives":[{"transcript":3}]}]}})",
       "deepgram asr: unexpected reply"},
      {"[]", "deepgram asr: unexpected reply"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    HTTPServer srv;
    HTTPReply r;
    r.body = c.body;
    srv.Reply("POST", "/v1/listen", r);
    auto got = client(srv, "en")->Recognize(Background(), audio(2));
    if (c.want == nullptr) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(got->Text, "");
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.want);
      EXPECT_FALSE(core::Retryable(got.error()));
    }
  }
}

TEST(DeepgramASRTest, NewNeedsAKey) {
  auto c = New(Config{});
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), "deepgram asr: api key is required");
}

}  // namespace
}  // namespace qv::asr::deepgram
