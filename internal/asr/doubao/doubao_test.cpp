/*
 * Exercises the one-shot client against a scripted local WebSocket server. Each test's `Service`
 * records the configuration and audio packets a connection sent, then plays back reply frames
 * built with the same `frame` encoder the client uses. The tests cover an utterance with its
 * emotion and handshake headers, how samples become packets, handshake and service failures with
 * their retry and explanation, a malformed frame, the answer timeout driven by a fake clock,
 * inputs refused before dialing, and the recogniser's names and endpoints.
 */
#include "internal/asr/doubao/doubao.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "internal/asr/doubao/protocol.h"
#include "internal/base/sync.h"
#include "internal/i18n/messages.h"
#include "internal/testing/fake_clock.h"
#include "internal/testing/ws_server.h"

namespace qv::asr::doubao {
namespace {

using qv::testing::WSMessage;
using qv::testing::WSServer;
using qv::testing::WSServerOptions;
using qv::testing::WSSession;

// Builds 16 kHz audio of `samples` equal values; 3,200 samples make one 200 ms packet.
core::PCM audio(size_t samples, float value = 0.5f) {
  core::PCM p;
  p.Rate = 16000;
  p.Samples.assign(samples, value);
  return p;
}

// Builds a reply as the service sends it: the type in the high nibble of the second byte and 2 in
// its low nibble for the last frame, the same bits `readFrame` decodes. The payload is gzipped by
// `frame`, whose result is assumed to succeed.
std::string serverFrame(int type, bool last, std::string_view json) {
  const unsigned char header[4] = {0x11, static_cast<unsigned char>(type << 4 | (last ? 2 : 0)),
                                   0x11, 0x00};
  return *frame(header, json);
}

// What the service saw of one connection.
struct Seen {
  std::string config;
  std::vector<ServerFrame> audio;
};

// Plays the service: reads the configuration and the audio up to the last packet, then sends
// `replies` (binary frames) and returns.
struct Service {
  std::mutex mu;
  std::vector<Seen> seen;  // guarded by mu
  // Set once a connection's upload is complete, so a test can act only after the client has begun
  // waiting for the answer.
  std::shared_ptr<Event> uploaded = std::make_shared<Event>();

  WSServerOptions options(std::vector<std::string> replies, bool holdAfterUpload = false) {
    WSServerOptions o;
    o.script = [this, replies, holdAfterUpload](WSSession& s) {
      Seen got;
      auto cfg = s.Read();
      // A connection that closes before sending its configuration is never recorded in `seen`.
      if (!cfg) return;
      if (auto f = readFrame(cfg->data)) got.config = f->payload;
      for (;;) {
        auto m = s.Read();
        if (!m) return;
        auto f = readFrame(m->data);
        if (!f) return;
        got.audio.push_back(*f);
        // Stops at the packet whose second byte carries the last flag, the same bit `readFrame`
        // turns into `last`.
        if ((static_cast<uint8_t>(m->data[1]) & 0x02) != 0) break;
      }
      {
        std::lock_guard<std::mutex> lock(mu);
        seen.push_back(got);
      }
      uploaded->Set();
      // Withholds the replies until the session ends, so the client waits for an answer that never
      // comes.
      if (holdAfterUpload) s.Done().Wait();
      for (const std::string& r : replies) {
        if (s.Write(WSMessage{false, r})) return;
      }
    };
    return o;
  }
};

// The key is padded with blanks and the vocabulary holds one word twice, once blank-padded, so
// tests can check that both are trimmed and the duplicate dropped.
std::unique_ptr<Client> client(const WSServer& srv, Clock* clock = nullptr,
                               std::string resource = "") {
  Config cfg;
  cfg.APIKey = " key-123 ";
  cfg.Endpoint = srv.URL("/api/v3/sauc/bigmodel_nostream");
  cfg.ResourceID = std::move(resource);
  cfg.Hotwords = [] { return std::vector<std::string>{" 豆包 ", "豆包"}; };
  cfg.Clock = clock;
  auto c = New(std::move(cfg));
  EXPECT_TRUE(c) << c.error().Text();
  return std::move(*c);
}

TEST(DoubaoClientTest, RecognisesAnUtteranceWithItsEmotion) {
  Service svc;
  WSServer srv(svc.options({
      serverFrame(9, false, R"({"result":{"text":"partial"}})"),
      serverFrame(
          9, false,
          R"({"result":{"text":" 你好 ","utterances":[{"definite":true,)"
          R"("additions":{"emotion":"happy","emotion_score":"0.8"}}]},"is_last_package":true})"),
  }));
  auto got = client(srv)->Recognize(Background(), audio(3201));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Text, "你好");
  EXPECT_EQ(got->Emotion, "happy");
  EXPECT_DOUBLE_EQ(got->Score, 0.8);

  auto ups = srv.Upgrades();
  ASSERT_EQ(ups.size(), 1u);
  EXPECT_EQ(ups[0].target, "/api/v3/sauc/bigmodel_nostream");
  EXPECT_EQ(ups[0].Header("X-Api-Key"), "key-123");
  // No resource was configured, so the default resource is what goes out.
  EXPECT_EQ(ups[0].Header("X-Api-Resource-Id"), "volc.bigasr.sauc.duration");
  // 36 characters is the length of a textual UUID, the connection ID `requestID` makes.
  EXPECT_EQ(ups[0].Header("X-Api-Connect-Id").size(), 36u);

  std::lock_guard<std::mutex> lock(svc.mu);
  ASSERT_EQ(svc.seen.size(), 1u);
  // The vocabulary arrives as JSON text nested inside the configuration, hence the escaped quotes;
  // a single entry shows the duplicate was dropped.
  EXPECT_NE(svc.seen[0].config.find(R"(\"word\":\"豆包\"}]})"), std::string::npos)
      << svc.seen[0].config;
  // Only streaming sessions ask for the extra non-streaming pass.
  EXPECT_EQ(svc.seen[0].config.find("enable_nonstream"), std::string::npos);
  // 3,201 samples: a full packet without the last flag, then one sample with it.
  ASSERT_EQ(svc.seen[0].audio.size(), 2u);
  EXPECT_FALSE(svc.seen[0].audio[0].last);
  // 3,200 samples (200 ms at 16 kHz) of two bytes each.
  EXPECT_EQ(svc.seen[0].audio[0].payload.size(), 6400u);
  EXPECT_TRUE(svc.seen[0].audio[1].last);
  EXPECT_EQ(svc.seen[0].audio[1].payload, std::string("\x00\x40", 2));  // 0.5 -> 16384
}

TEST(DoubaoClientTest, PacketsAndSamples) {
  struct Case {
    std::vector<float> samples;
    size_t packets;
    std::string firstBytes;
  };
  std::vector<float> mixed = {1.0f, -1.0f, 0.5f, 0.00002f};
  const Case cases[] = {
      {std::vector<float>(3200, 0.0f), 1, std::string(2, '\0')},
      {mixed, 1, std::string("\xff\x7f\x00\x80\x00\x40\x01\x00", 8)},
  };
  for (const Case& c : cases) {
    Service svc;
    WSServer srv(svc.options({serverFrame(9, true, R"({"result":{"text":"x"}})")}));
    core::PCM pcm;
    pcm.Rate = 16000;
    pcm.Samples = c.samples;
    auto got = client(srv)->Recognize(Background(), pcm);
    ASSERT_TRUE(got) << got.error().Text();
    std::lock_guard<std::mutex> lock(svc.mu);
    ASSERT_EQ(svc.seen.at(0).audio.size(), c.packets);
    EXPECT_TRUE(svc.seen[0].audio.back().last);
    EXPECT_EQ(svc.seen[0].audio[0].payload.substr(0, c.firstBytes.size()), c.firstBytes);
  }
}

TEST(DoubaoClientTest, FailuresAndTheSilentRetry) {
  struct Case {
    const char* name;
    int refuse;  // the upgrade's answer; 0 accepts
    std::vector<std::string> replies;
    size_t upgrades;
    const char* text;
    bool retryable;
    const char* explain;  // the same Chinese text in every window
  };
  // A 5xx handshake is retryable, so it is dialled twice; a 403 is dialled once; a connection
  // closed after the upload is retryable whatever partial replies came; an error frame or a reply
  // with a nonzero code is final.
  const Case cases[] = {
      {"server error on the handshake is tried twice",
       502,
       {},
       2,
       "doubao: provider request failed with HTTP 502",
       true,
       "服务端错误"},
      {"refused credential is tried once",
       403,
       {},
       1,
       "doubao: provider request failed with HTTP 403",
       false,
       "凭据无效"},
      {"closed after a partial reply",
       0,
       {serverFrame(9, false, R"({"result":{"text":"par"}})")},
       1,
       "doubao: provider error 0: the provider closed before the final result",
       true,
       ""},
      {"closed before any reply",
       0,
       {},
       1,
       "doubao: provider error 0: the provider closed before any result",
       true,
       ""},
      {"error frame",
       0,
       {serverFrame(15, false, R"({"code":45000002,"message":"no audio"})")},
       1,
       "doubao: provider error 45000002: no audio",
       false,
       "空音频"},
      {"reply with a code",
       0,
       {serverFrame(9, true, R"({"code":55000031,"message":"server busy"})")},
       1,
       "doubao: provider error 55000031: server busy",
       false,
       "服务端拒绝"},
      {"error frame echoing the key",
       0,
       {serverFrame(15, false, R"({"code":45000002,"message":"no audio for key-123"})")},
       1,
       "doubao: provider error 45000002: no audio for [redacted-credential]",
       false,
       "空音频"},
      {"reply with a code echoing the key",
       0,
       {serverFrame(9, true, R"({"code":55000031,"message":"busy: key\u002d123"})")},
       1,
       "doubao: provider error 55000031: busy: [redacted-credential]",
       false,
       "服务端拒绝"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Service svc;
    WSServerOptions o = svc.options(c.replies);
    o.refuse_status = c.refuse;
    WSServer srv(o);
    auto got = client(srv)->Recognize(Background(), audio(100));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), c.text);
    EXPECT_EQ(core::Retryable(got.error()), c.retryable);
    EXPECT_EQ(core::ExplainError(got.error(), i18n::En()), c.explain);
    EXPECT_EQ(core::ExplainError(got.error(), i18n::Zh()), c.explain);
    // The number of upgrades shows whether the silent retry happened.
    EXPECT_EQ(srv.Upgrades().size(), c.upgrades);
    // No error text may contain the key, even where the service echoed it; the last case spells
    // the hyphen as a JSON escape, so the key is scrubbed from the decoded message, not the raw
    // bytes.
    EXPECT_EQ(got.error().Text().find("key-123"), std::string::npos);
  }
}

TEST(DoubaoClientTest, BadFramesAreRefusedWithTheirOwnText) {
  // Declares 100 payload bytes (0x64) in the length field at offset 4 while only 40 follow, so the
  // frame is refused before any decompression.
  std::string lying = std::string("\x11\x90\x10\x00", 4) + std::string("\x00\x00\x00\x64", 4) +
                      std::string(40, 'x');
  Service svc;
  WSServer srv(svc.options({lying}));
  auto got = client(srv)->Recognize(Background(), audio(100));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "doubao: frame declares 100 payload bytes, 40 present");
  // A malformed frame is not retried.
  EXPECT_FALSE(core::Retryable(got.error()));
}

TEST(DoubaoClientTest, NoFinalReplyInTime) {
  Service svc;
  WSServer srv(svc.options({}, /*holdAfterUpload=*/true));
  testing::FakeClock clock;
  auto c = client(srv, &clock);
  // Runs on its own thread because it blocks until the fake clock passes the answer deadline.
  auto pending =
      std::async(std::launch::async, [&] { return c->Recognize(Background(), audio(100)); });
  svc.uploaded->Wait();
  // The wait for the answer starts once the upload is done; move time on until it gives up.
  for (int i = 0;
       i < 100 && pending.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready;
       ++i) {
    // At most 100 advances, with a 20 ms real wait between them so the client can notice each step
    // and the test cannot hang.
    clock.Advance(seconds(1));
  }
  auto got = pending.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "doubao: the provider did not answer in time");
  EXPECT_TRUE(core::Retryable(got.error()));
  EXPECT_EQ(core::ExplainError(got.error(), i18n::En()), "网络无响应");
  EXPECT_EQ(core::ExplainError(got.error(), i18n::Zh()), "网络无响应");
  // Releases the session held after the upload.
  srv.Stop();
}

TEST(DoubaoClientTest, RefusedBeforeConnecting) {
  Service svc;
  WSServer srv(svc.options({}));
  auto c = client(srv);
  core::PCM wrongRate = audio(10);
  wrongRate.Rate = 8000;
  // A rate other than 16 kHz is refused before dialing, with code 0.
  auto rate = c->Recognize(Background(), wrongRate);
  ASSERT_FALSE(rate);
  EXPECT_EQ(rate.error().Text(), "doubao: provider error 0: expected 16 kHz audio, got 8000 Hz");
  // No samples at all is refused as an empty utterance, with the same code the service uses for
  // empty audio.
  auto empty = c->Recognize(Background(), audio(0));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "doubao: provider error 45000002: empty utterance");
  EXPECT_EQ(core::ExplainError(empty.error(), i18n::En()), "空音频");
  EXPECT_EQ(core::ExplainError(empty.error(), i18n::Zh()), "空音频");
  EXPECT_FALSE(core::Retryable(empty.error()));
  // Neither refusal opened a connection.
  EXPECT_EQ(srv.Upgrades().size(), 0u);

  // An empty key fails at construction, before any connection.
  auto none = New(Config{});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "doubao: api key is required");
}

TEST(DoubaoRecognizerTest, TranscriptNamesAndEndpoints) {
  Service svc;
  WSServer srv(svc.options({serverFrame(9, true, R"({"result":{"text":"plain"}})")}));
  Config cfg;
  cfg.APIKey = "k";
  // One configured endpoint serves both the one-shot and the streaming path, as the two endpoint
  // checks below show.
  cfg.Endpoint = srv.URL("/custom");
  auto r = NewRecognizer(cfg);
  ASSERT_TRUE(r) << r.error().Text();
  auto t = (*r)->Recognize(Background(), audio(10));
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_EQ(t->Text, "plain");
  EXPECT_EQ(t->Emotion.Label, "");
  EXPECT_EQ(t->Emotion.Score, 0);
  EXPECT_EQ(t->Emotion.Source, "cloud");
  EXPECT_EQ((*r)->SpeechProvider(), "doubao");
  // With no resource configured, the model label is the price-list name rather than the resource
  // ID.
  EXPECT_EQ((*r)->SpeechModel(), "doubao-asr-2.0-hourly");
  EXPECT_EQ((*r)->client().OneShotEndpoint(), srv.URL("/custom"));
  EXPECT_EQ((*r)->client().StreamEndpoint(), srv.URL("/custom"));
  EXPECT_EQ(srv.Upgrades().at(0).target, "/custom");

  // Blanks around the resource are trimmed, and a named resource becomes the model label itself.
  cfg.ResourceID = " volc.bigasr.sauc.concurrent ";
  auto named = NewRecognizer(cfg);
  ASSERT_TRUE(named);
  EXPECT_EQ((*named)->SpeechModel(), "volc.bigasr.sauc.concurrent");
  EXPECT_EQ((*named)->client().ResourceID(), "volc.bigasr.sauc.concurrent");

  // With no endpoint, each path gets its own default URL.
  Config defaults;
  defaults.APIKey = "k";
  auto d = New(defaults);
  ASSERT_TRUE(d);
  EXPECT_EQ((*d)->OneShotEndpoint(),
            "wss://openspeech.bytedance.com/api/v3/sauc/bigmodel_nostream");
  EXPECT_EQ((*d)->StreamEndpoint(), "wss://openspeech.bytedance.com/api/v3/sauc/bigmodel_async");
}

}  // namespace
}  // namespace qv::asr::doubao
