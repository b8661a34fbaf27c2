/*
 * Checks the signed URL, the frames the client sends and how replies and refusals map to results,
 * all against an in-process WebSocket server. Service scripts that server: it records each
 * incoming JSON frame under a mutex until one has data.status 2, then writes canned replies.
 * client builds a Client with a fixed clock, so the signed date and the whole URL are
 * reproducible, and audio builds a 16 kHz buffer of constant samples. The recorded frames are
 * inspected only after Recognize returns, under the same mutex.
 */
#include "internal/asr/xfyun/xfyun.h"

#include <gtest/gtest.h>

#include <mutex>

#include "internal/base/json.h"
#include "internal/i18n/messages.h"
#include "internal/testing/ws_server.h"

namespace qv::asr::xfyun {
namespace {

using qv::testing::WSMessage;
using qv::testing::WSServer;
using qv::testing::WSServerOptions;
using qv::testing::WSSession;

// A fixed instant makes signedURL deterministic, so an exact string can be expected.
const Time fixedNow = FromUnixNano(1'700'000'000'000'000'000);  // Tue, 14 Nov 2023 22:13:20 UTC

TEST(XfyunSignedURLTest, AKnownSignature) {
  // The exact expected URL pins down the signed text, the parameter string, the query escaping and
  // the order of authorization, date and host.
  EXPECT_EQ(signedURL("wss", "iat-api.xfyun.cn", "/v2/iat", "key", "secret", fixedNow),
            "wss://iat-api.xfyun.cn/v2/iat?authorization="
            "YXBpX2tleT0ia2V5IiwgYWxnb3JpdGhtPSJobWFjLXNoYTI1NiIsIGhlYWRlcnM9Imhvc3QgZGF0ZSByZXF1ZX"
            "N0LWxpbmUiLCBzaWduYXR1cmU9IitMNjZ1dmFLMTRXNWNqVTljcGc0alZHc0ZLQmsxaytiV3JlWmVHaElGZUk9"
            "Ig%3D%3D&date=Tue%2C+14+Nov+2023+22%3A13%3A20+GMT&host=iat-api.xfyun.cn");
  struct Case {
    const char* scheme;
    const char* want;
  };
  // Any scheme other than "ws" becomes "wss", http and https included.
  const Case cases[] = {
      {"ws", "ws://"}, {"wss", "wss://"}, {"https", "wss://"}, {"http", "wss://"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scheme);
    std::string u = signedURL(c.scheme, "h.test:8443", "/v2/iat", "k", "s", fixedNow);
    // A port in the host stays in the authority, unescaped.
    EXPECT_EQ(u.rfind(std::string(c.want) + "h.test:8443/v2/iat?", 0), 0u) << u;
    // Two calls with the same inputs give the same string, because no clock other than the given
    // time is read.
    EXPECT_EQ(u, signedURL(c.scheme, "h.test:8443", "/v2/iat", "k", "s", fixedNow));
    // The query's host value escapes the port's colon as %3A.
    EXPECT_NE(u.find("&host=h.test%3A8443"), std::string::npos) << u;
  }
}

// Plays the service: records the frames, then sends `replies`.
struct Service {
  std::mutex mu;
  std::vector<json::Value> frames;  // guarded by mu

  // The script reads until a frame whose data.status is 2, so replies come only after the client's
  // last audio frame; a read or parse failure ends the script without any reply.
  WSServerOptions options(std::vector<std::string> replies) {
    WSServerOptions o;
    o.script = [this, replies](WSSession& s) {
      for (;;) {
        auto m = s.Read();
        if (!m) return;
        auto v = json::Parse(m->data);
        if (!v) return;
        // A frame with no data.status keeps -1 and does not stop the reading.
        int64_t status = -1;
        (void)json::GetInt64((*v)["data"], "status", &status);
        {
          std::lock_guard<std::mutex> lock(mu);
          frames.push_back(*v);
        }
        if (status == 2) break;
      }
      for (const std::string& r : replies) {
        // A failed write stops the remaining replies.
        if (s.Write(WSMessage{true, r})) return;
      }
    };
    return o;
  }
};

// The app id has surrounding spaces, so the first frame's app_id of "app" shows that trimming
// reaches the wire.
std::unique_ptr<Client> client(const WSServer& srv, std::string language) {
  Config cfg;
  cfg.AppID = " app ";
  cfg.APIKey = "key";
  cfg.APISecret = "secret";
  cfg.Endpoint = srv.URL("/v2/iat");
  cfg.Language = std::move(language);
  cfg.Now = [] { return fixedNow; };
  auto c = New(std::move(cfg));
  EXPECT_TRUE(c) << c.error().Text();
  return std::move(*c);
}

core::PCM audio(size_t samples) {
  core::PCM p;
  p.Rate = 16000;
  // Every sample is 0.25; the tests look only at frame sizes and statuses, not at the content.
  p.Samples.assign(samples, 0.25f);
  return p;
}

// A minimal base64 decoder used to measure audio payloads: it gathers 6 bits per character and
// emits a byte whenever 8 are available, stopping at the first "=". For example, "AAA=" yields 18
// bits and therefore two bytes.
std::string decode64(const std::string& s) {
  static const std::string chars =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  int val = 0, bits = -8;
  for (char c : s) {
    if (c == '=') break;
    val = (val << 6) + static_cast<int>(chars.find(c));
    bits += 6;
    if (bits >= 0) {
      out.push_back(static_cast<char>((val >> bits) & 0xFF));
      bits -= 8;
    }
  }
  return out;
}

TEST(XfyunASRTest, FramesAndTheSignedUpgrade) {
  struct Case {
    size_t samples;
    std::vector<std::pair<int, size_t>> audioFrames;  // status, bytes
  };
  // 1 sample is 2 bytes in one final frame; 640 samples fill exactly one 1280-byte final frame;
  // 641 samples spill 2 bytes into a second, final frame.
  const Case cases[] = {
      {1, {{2, 2}}},
      {640, {{2, 1280}}},
      {641, {{1, 1280}, {2, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.samples);
    Service svc;
    WSServer srv(svc.options(
        {R"({"code":0,"data":{"status":1,"result":{"ws":[{"cw":[{"w":"你"}]},{"cw":[{"w":"好"}]}]}}})",
         R"({"code":0,"data":{"status":2,"result":{"ws":[{"cw":[{"w":" 。 "}]}]}}})"}));
    auto got = client(srv, "zh")->Recognize(Background(), audio(c.samples));
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->Text, "你好 。");

    std::lock_guard<std::mutex> lock(svc.mu);
    // A single status 0 frame precedes the audio frames.
    ASSERT_EQ(svc.frames.size(), 1 + c.audioFrames.size());
    const json::Value& first = svc.frames[0];
    EXPECT_EQ(first["data"]["status"], 0);
    EXPECT_EQ(first["data"]["audio"], "");
    EXPECT_EQ(first["data"]["format"], "audio");
    EXPECT_EQ(first["data"]["encoding"], "raw");
    // The configured app id " app " arrives trimmed.
    EXPECT_EQ(first["common"]["app_id"], "app");
    EXPECT_EQ(first["business"]["language"], "zh_cn");
    EXPECT_EQ(first["business"]["accent"], "mandarin");
    EXPECT_EQ(first["business"]["vad_eos"], 3000);
    for (size_t i = 0; i < c.audioFrames.size(); ++i) {
      const json::Value& f = svc.frames[i + 1];
      EXPECT_EQ(f["data"]["status"], c.audioFrames[i].first);
      EXPECT_EQ(decode64(f["data"]["audio"].get<std::string>()).size(), c.audioFrames[i].second);
      EXPECT_FALSE(f.contains("business"));
    }
    // The upgrade target carries the signed query, with the server's loopback address and port as
    // the escaped host.
    auto target = srv.Upgrades().at(0).target;
    EXPECT_EQ(target.rfind("/v2/iat?authorization=", 0), 0u) << target;
    EXPECT_NE(target.find("&date=Tue%2C+14+Nov+2023+22%3A13%3A20+GMT&host=127.0.0.1%3A"),
              std::string::npos)
        << target;
  }
}

TEST(XfyunASRTest, EnglishHasNoAccent) {
  Service svc;
  WSServer srv(svc.options({R"({"code":0,"data":{"status":2}})"}));
  auto got = client(srv, "en")->Recognize(Background(), audio(10));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Text, "");  // the end without words
  std::lock_guard<std::mutex> lock(svc.mu);
  EXPECT_EQ(svc.frames.at(0)["business"]["language"], "en_us");
  EXPECT_FALSE(svc.frames[0]["business"].contains("accent"));
}

TEST(XfyunASRTest, Failures) {
  struct Case {
    const char* name;
    std::vector<std::string> replies;
    const char* text;
    bool retryable;
    const char* explain;  // the same Chinese text in every window
    int refuse = 0;       // the handshake's status when it is refused
  };
  const char* credential = "该账户不接受这套凭据；请核对 APP ID、API Key 与 API Secret。";
  // 401 and 403 on the handshake give "credential", which is not retryable; 503 falls to
  // "network", which is retryable and reads "request failed". A reply code of 401 is not
  // retryable, yet it still explains as a credential problem. A status 1 reply followed by the end
  // of the script leaves the next read failing, which is also "network".
  const Case cases[] = {
      {"handshake refused: 401",
       {},
       "xfyun asr: the provider refused the credential",
       false,
       credential,
       401},
      {"handshake refused: 403",
       {},
       "xfyun asr: the provider refused the credential",
       false,
       credential,
       403},
      {"handshake refused: 503", {}, "xfyun asr: request failed", true, "", 503},
      {"service code",
       {R"({"code":10105,"message":"illegal access"})"},
       "xfyun asr: the provider refused the request (10105)",
       false,
       ""},
      {"credential code",
       {R"({"code":401})"},
       "xfyun asr: the provider refused the request (401)",
       false,
       credential},
      {"not JSON", {"hello"}, "xfyun asr: unexpected reply", false, ""},
      {"words of the wrong shape",
       {R"({"code":0,"data":{"result":{"ws":{}}}})"},
       "xfyun asr: unexpected reply",
       false,
       ""},
      {"closed before the end",
       {R"({"code":0,"data":{"status":1}})"},
       "xfyun asr: request failed",
       true,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Service svc;
    WSServerOptions o = svc.options(c.replies);
    // A nonzero refuse_status makes the server reject the upgrade with that status.
    o.refuse_status = c.refuse;
    WSServer srv(o);
    auto got = client(srv, "zh")->Recognize(Background(), audio(10));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), c.text);
    EXPECT_EQ(core::Retryable(got.error()), c.retryable);
    // Explain ignores the catalog, so English and Chinese give the same text.
    EXPECT_EQ(core::ExplainError(got.error(), i18n::En()), c.explain);
    EXPECT_EQ(core::ExplainError(got.error(), i18n::Zh()), c.explain);
    // No failure text contains the word "secret".
    EXPECT_EQ(got.error().Text().find("secret"), std::string::npos);
  }
}

TEST(XfyunASRTest, RefusedBeforeConnecting) {
  // A secret of a single space counts as empty after trimming, so New refuses it.
  auto none = New(Config{"app", "key", " ", "", "", std::nullopt, nullptr});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "xfyun asr: app id, api key and api secret are required");

  Service svc;
  WSServer srv(svc.options({}));
  auto c = client(srv, "zh");
  // Empty audio fails before any dial, so the server records no upgrade.
  auto empty = c->Recognize(Background(), audio(0));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "xfyun asr: audio must be 16 kHz mono and not empty");
  EXPECT_EQ(srv.Upgrades().size(), 0u);

  Config bad;
  bad.AppID = bad.APIKey = bad.APISecret = "x";
  // New checks only the credentials and accepts this endpoint; with an empty host, Recognize
  // reports a protocol failure.
  bad.Endpoint = "wss:///no-host";
  auto noHost = New(bad);
  ASSERT_TRUE(noHost);
  auto got = (*noHost)->Recognize(Background(), audio(10));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "xfyun asr: unexpected reply");
}

}  // namespace
}  // namespace qv::asr::xfyun
