// What the elevenlabs voice does differently from the other raw-PCM voices (the shared
// behaviour is tested with the openai voice).
#include "internal/tts/elevenlabs/elevenlabs.h"

#include <gtest/gtest.h>

#include "internal/i18n/messages.h"
#include "internal/testing/http_server.h"
#include "internal/tts/common/voice_testing.h"

namespace qv::tts::elevenlabs {
namespace {

using qv::testing::HTTPReply;
using qv::testing::HTTPServer;
using tts::testing::Heard;

// Builds a client against the test server with a fixed key and the given voice. The endpoint is
// the server's root, so request targets begin with "/v1/".
std::shared_ptr<Client> client(HTTPServer& srv, std::string voice) {
  Config cfg;
  cfg.APIKey = "xi-key";
  cfg.Voice = std::move(voice);
  cfg.Endpoint = srv.URL("/");
  auto c = New(std::move(cfg));
  EXPECT_TRUE(c) << c.error().Text();
  return std::shared_ptr<Client>(std::move(*c));
}

// The first call checks the request shape and the decoding. The second checks that a 404 becomes
// the not-retryable no-such-voice error. The settings checks come last.
TEST(ElevenLabsTTSTest, RequestAndVoiceErrors) {
  HTTPServer srv;
  HTTPReply ok;
  // Bytes 00 40, read little-endian, are the sample 0x4000, which is 16384 of 32768, so the one
  // heard sample is 0.5.
  ok.body = std::string("\x00\x40", 2);
  srv.Reply("POST", "*", ok);
  Heard heard;
  ASSERT_FALSE(NewSynth(client(srv, "a b/c"))->Generate(Background(), "hi", heard.emit()));
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/v1/text-to-speech/a%20b%2Fc?output_format=pcm_24000")
      << "the voice is one path segment";
  EXPECT_EQ(reqs[0].body, R"({"model_id":"eleven_flash_v2_5","text":"hi"})");
  EXPECT_EQ(reqs[0].Header("xi-api-key"), "xi-key");
  // The key travels only in the xi-api-key header; no Authorization header is sent.
  EXPECT_EQ(reqs[0].Header("Authorization"), "");
  EXPECT_EQ(heard.Samples(), std::vector<float>{0.5f});

  HTTPReply missing;
  missing.status = 404;
  // Replacing the reply for every path turns each later request into a 404.
  srv.Reply("POST", "*", missing);
  qv::Error err = client(srv, "gone")->Stream(Background(), "hi", heard.emit());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "elevenlabs tts: no such voice on this account");
  EXPECT_FALSE(core::Retryable(err));
  EXPECT_EQ(core::ExplainError(err, i18n::En()), "这个音色不在该账户里。");
  EXPECT_EQ(core::ExplainError(err, i18n::Zh()), "这个音色不在该账户里。");

  Config none;
  EXPECT_EQ(New(none).error().Text(), "elevenlabs tts: api key is required");
  EXPECT_EQ(NewSynth(client(srv, "v"))->Generate(Background(), "x", nullptr).Text(),
            "elevenlabs tts: emit is required");
}

}  // namespace
}  // namespace qv::tts::elevenlabs
