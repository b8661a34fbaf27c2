/*
 * Tests the OpenAI recogniser. The form is checked byte for byte through a raw scripted peer. An
 * HTTP test server covers the 4 MiB reply limit and how statuses map to error texts and
 * retryability. The tests also check the refusals made before any request is sent. parts() splits
 * a captured body at its boundary, so each part's head and body can be compared exactly.
 */
#include "internal/asr/openai/openai.h"

#include <gtest/gtest.h>

#include <mutex>

#include "internal/testing/http_server.h"
#include "internal/testing/scripted_peer.h"

namespace qv::asr::openai {
namespace {

using qv::testing::HTTPReply;
using qv::testing::HTTPServer;

core::PCM audio(size_t samples) {
  core::PCM p;
  p.Rate = 16000;
  p.Samples.assign(samples, -0.5f);
  return p;
}

HTTPReply reply(int status, std::string body) {
  HTTPReply r;
  r.status = status;
  r.content_type = "application/json";
  r.body = std::move(body);
  return r;
}

std::unique_ptr<Client> client(std::string url, std::string language) {
  Config cfg;
  // The blanks around the key make the Authorization check show that the key is trimmed.
  cfg.APIKey = " sk-test ";
  cfg.Endpoint = url;
  cfg.Language = std::move(language);
  auto c = New(std::move(cfg));
  EXPECT_TRUE(c) << c.error().Text();
  return std::move(*c);
}

struct Part {
  std::string head, body;
};

// The parts of a multipart body, split at the boundary the Content-Type names.
std::vector<Part> parts(const qv::testing::RawRequest& req) {
  std::string type = req.Header("Content-Type");
  std::string prefix = "multipart/form-data; boundary=";
  EXPECT_EQ(type.rfind(prefix, 0), 0u) << type;
  std::string delim = "--" + type.substr(prefix.size());
  std::vector<Part> out;
  size_t pos = req.body.find(delim);
  EXPECT_EQ(pos, 0u);
  while (pos != std::string::npos) {
    size_t start = pos + delim.size();
    if (req.body.compare(start, 4, "--\r\n") == 0) break;
    size_t next = req.body.find("\r\n" + delim, start);
    if (next == std::string::npos) break;
    std::string part = req.body.substr(start + 2, next - start - 2);
    size_t split = part.find("\r\n\r\n");
    out.push_back({part.substr(0, split), part.substr(split + 4)});
    pos = next + 2;
  }
  return out;
}

// The form is read byte for byte as it arrived (a parsing server would hide it).
TEST(OpenAIASRTest, SendsAFormWithTheWAVFile) {
  std::mutex mu;
  std::vector<qv::testing::RawRequest> reqs;
  qv::testing::ScriptedPeer srv([&](qv::testing::PeerConn& c) {
    // Requests on one connection are served in a loop. The fixed reply has blanks around its text,
    // which the client must trim away.
    while (auto req = c.ReadRequest()) {
      {
        std::lock_guard<std::mutex> lock(mu);
        reqs.push_back(*req);
      }
      std::string body = R"({"text":" hello there "})";
      if (!c.Write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                   "\r\n\r\n" + body)) {
        return;
      }
    }
  });
  for (const char* lang : {"en", "auto"}) {
    SCOPED_TRACE(lang);
    auto got = client(srv.URL("/v1/"), lang)->Recognize(Background(), audio(4));
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->Text, "hello there");
  }
  std::lock_guard<std::mutex> lock(mu);
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/v1/audio/transcriptions");  // no doubled "/"
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer sk-test");

  auto withLang = parts(reqs[0]);
  ASSERT_EQ(withLang.size(), 3u);
  EXPECT_EQ(withLang[0].head,
            "Content-Disposition: form-data; name=\"file\"; filename=\"utterance.wav\"\r\n"
            "Content-Type: application/octet-stream");
  // The file part has to be the WAV of the samples as PCM16Truncated converts them, at 16 kHz.
  EXPECT_EQ(withLang[0].body, WAVFile(PCM16Truncated(audio(4).Samples), 16000));
  EXPECT_EQ(withLang[1].head, "Content-Disposition: form-data; name=\"model\"");
  EXPECT_EQ(withLang[1].body, "gpt-4o-transcribe");
  EXPECT_EQ(withLang[2].head, "Content-Disposition: form-data; name=\"language\"");
  EXPECT_EQ(withLang[2].body, "en");

  auto noLang = parts(reqs[1]);
  ASSERT_EQ(noLang.size(), 2u);  // "auto" sends no language
  // Each request draws its own boundary.
  EXPECT_NE(reqs[0].Header("Content-Type"), reqs[1].Header("Content-Type"));
}

TEST(OpenAIASRTest, ReplyLimitAndFailures) {
  // 4 << 20 is 4,194,304 bytes. padded fills a valid reply with trailing spaces to an exact size,
  // so the first case sits on the limit and the second is one byte over it.
  const size_t limit = 4 << 20;
  auto padded = [](size_t size) {
    std::string b = R"({"text":"ok"})";
    return b + std::string(size - b.size(), ' ');
  };
  struct Case {
    const char* name;
    int status;
    std::string body;
    const char* want;  // nullptr: "ok"
    bool retryable;
  };
  // Only 429 and 503 are retryable. The 400, 401, oversized and non-JSON failures are not.
  const Case cases[] = {
      {"exactly 4 MiB", 200, padded(limit), nullptr, false},
      {"4 MiB and one byte", 200, padded(limit + 1), "openai asr: the answer was too large", false},
      {"bad request", 400, "nope", "openai asr: HTTP 400", false},
      {"server busy", 503, "", "openai asr: HTTP 503", true},
      {"rate limit", 429, "", "openai asr: the provider is rate limiting", true},
      {"bad key", 401, "", "openai asr: the provider refused the credential", false},
      {"not JSON", 200, "<html>", "openai asr: unexpected reply", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HTTPServer srv;
    srv.Reply("POST", "/v1/audio/transcriptions", reply(c.status, c.body));
    // A minute of audio gives the call a 30 s budget: reading a 4 MiB answer under a sanitizer
    // on a loaded machine can take longer than the least budget of 3 s.
    auto got = client(srv.URL("/v1/"), "zh")->Recognize(Background(), audio(16000 * 60));
    if (c.want == nullptr) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(got->Text, "ok");
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), c.want);
    EXPECT_EQ(core::Retryable(got.error()), c.retryable);
  }
}

TEST(OpenAIASRTest, NewAndBadAudio) {
  // A key of a single blank fails because New trims the key before checking it.
  auto none = New(Config{" ", "", "", nullptr});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "openai asr: api key is required");

  HTTPServer srv;
  auto c = client(srv.URL("/v1/"), "zh");
  core::PCM wrongRate = audio(10);
  wrongRate.Rate = 48000;
  // Empty audio and 48 kHz audio are both rejected as bad-audio before sending, and RequestCount
  // below confirms that nothing reached the server.
  for (const core::PCM& pcm : {audio(0), wrongRate}) {
    auto got = c->Recognize(Background(), pcm);
    ASSERT_FALSE(got);
    const Error* e = As<Error>(got.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Kind, "bad-audio");
  }
  EXPECT_EQ(srv.RequestCount(), 0u);
  EXPECT_EQ(c->SpeechProvider(), "openai");
  EXPECT_EQ(c->SpeechModel(), "gpt-4o-transcribe");
}

}  // namespace
}  // namespace qv::asr::openai
