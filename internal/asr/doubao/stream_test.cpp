/*
 * Tests the doubao streaming session against a loopback WebSocket service and scripted peers. They
 * check how audio blocks are packed into packets, that Finish gives one result however often it is
 * called, how refused handshakes, error frames and early closes reach Finish, and what happens
 * when the upload stalls or no final reply comes. streamService plays the service: it takes the
 * first message as the config, records audio frames under mu until the one flagged last, then
 * writes the given replies and waits for the client to drop. Tests whose limits must run out pass
 * a FakeClock, so time moves only when the test advances it.
 */
#include "internal/asr/doubao/stream.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "internal/asr/doubao/protocol.h"
#include "internal/testing/fake_clock.h"
#include "internal/testing/scripted_peer.h"
#include "internal/testing/ws_server.h"

namespace qv::asr::doubao {
namespace {

using qv::testing::WSMessage;
using qv::testing::WSServer;
using qv::testing::WSServerOptions;
using qv::testing::WSSession;

// A block of constant samples. At 16 kHz, 160 samples are 10 ms and 3200 samples fill one of the
// packets the tests expect.
core::PCM block(size_t samples, int rate = 16000) {
  core::PCM p;
  p.Rate = rate;
  p.Samples.assign(samples, 0.25f);
  return p;
}

// Builds a server frame whose JSON carries the text. With last set, the flag is spliced in before
// the outer closing brace, so "abc" becomes {"result":{"text":"abc"},"is_last_package":true}.
std::string reply(std::string_view text, bool last) {
  std::string json = R"({"result":{"text":")" + std::string(text) + R"("}})";
  if (last) json.insert(json.size() - 1, R"(,"is_last_package":true)");
  const unsigned char header[4] = {0x11, 0x90, 0x11, 0x00};
  return *frame(header, json);
}

// Plays the streaming service: records every audio packet; after the last one sends
// `replies` and waits for the client to go.
struct streamService {
  std::mutex mu;
  // The payload of the first frame, which is read before any audio.
  std::string config;              // guarded by mu
  std::vector<ServerFrame> audio;  // guarded by mu
  // Notified when gotLast turns true, so that waitForLast can return.
  std::condition_variable lastArrived;
  bool gotLast = false;  // guarded by mu

  WSServerOptions options(std::vector<std::string> replies) {
    WSServerOptions o;
    o.script = [this, replies](WSSession& s) {
      auto cfg = s.Read();
      if (!cfg) return;
      {
        std::lock_guard<std::mutex> lock(mu);
        // A first frame that does not parse leaves config empty, and the script still goes on to
        // read audio.
        if (auto f = readFrame(cfg->data)) config = f->payload;
      }
      for (;;) {
        auto m = s.Read();
        if (!m) return;
        auto f = readFrame(m->data);
        // A frame that does not parse ends the script with no replies, so the client sees the
        // connection end.
        if (!f) return;
        std::lock_guard<std::mutex> lock(mu);
        audio.push_back(*f);
        // Bit 0x02 of the second header byte marks the last packet. After it the service stops
        // reading audio and starts answering.
        if ((static_cast<uint8_t>(m->data[1]) & 0x02) != 0) {
          gotLast = true;
          lastArrived.notify_all();
          break;
        }
      }
      for (const std::string& r : replies) {
        if (s.Write(WSMessage{false, r})) return;
      }
      (void)s.Read();  // until the client drops the connection
    };
    return o;
  }

  // Waits (in real time) until the last audio packet has arrived.
  bool waitForLast() {
    std::unique_lock<std::mutex> lock(mu);
    // Real time is bounded at 60 s. If the last packet has not arrived by then, it returns false
    // and the test fails instead of hanging.
    return lastArrived.wait_for(lock, std::chrono::seconds(60), [this] { return gotLast; });
  }

  std::vector<size_t> packetSizes() {
    std::lock_guard<std::mutex> lock(mu);
    std::vector<size_t> sizes;
    // Each sample takes two bytes of payload, so a 6400-byte payload counts as 3200 samples.
    for (const ServerFrame& f : audio) sizes.push_back(f.payload.size() / 2);
    return sizes;
  }
};

// The key "stream-key" is also the text that the failure cases check never shows up in an error.
std::unique_ptr<Client> client(const std::string& url, Clock* clock = nullptr) {
  Config cfg;
  cfg.APIKey = "stream-key";
  cfg.Endpoint = url;
  cfg.Hotwords = [] { return std::vector<std::string>{"Quenlith"}; };
  cfg.Clock = clock;
  auto c = New(std::move(cfg));
  EXPECT_TRUE(c) << c.error().Text();
  return std::move(*c);
}

TEST(DoubaoStreamTest, PacketsGoOutAsTheyFill) {
  struct Case {
    const char* name;
    std::vector<size_t> blocks;
    std::vector<size_t> packets;  // samples of each packet sent; the last has the flag
  };
  // First case: one 6400-sample block fills two 3200-sample packets exactly, so Finish sends an
  // empty packet with the last flag. Second case: 3300 / 160 truncates to 20 blocks, 3200 samples,
  // so the only full packet goes out at the twentieth block and the last packet holds 3200 - 3200
  // = 0 samples.
  const Case cases[] = {
      {"two full packets then an empty last one", {6400}, {3200, 3200, 0}},
      {"blocks of 160: a packet at the 3,200th sample, the rest last",
       std::vector<size_t>(3300 / 160, 160),
       {3200, 3300 / 160 * 160 - 3200}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    streamService svc;
    // The replies grow the text, and only the one marked last ends the session. Finish returns its
    // text, "abc".
    WSServer srv(svc.options({reply("a", false), reply("ab", false), reply("abc", true)}));
    auto s = client(srv.URL("/stream"))->OpenStream(Background());
    for (size_t n : c.blocks) s->Write(block(n));
    auto got = s->Finish(Background());
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->Text, "abc");
    EXPECT_EQ(got->Emotion, "");
    EXPECT_EQ(svc.packetSizes(), c.packets);
    std::lock_guard<std::mutex> lock(svc.mu);
    EXPECT_TRUE(svc.audio.back().last);
    for (size_t i = 0; i + 1 < svc.audio.size(); ++i) EXPECT_FALSE(svc.audio[i].last);
    // The config frame has to ask for enable_nonstream and carry the hotword that Config.Hotwords
    // returns.
    EXPECT_NE(svc.config.find(R"("enable_nonstream":true)"), std::string::npos) << svc.config;
    EXPECT_NE(svc.config.find("Quenlith"), std::string::npos);
  }
}

TEST(DoubaoStreamTest, FinishOnceAndDuration) {
  streamService svc;
  WSServer srv(svc.options({reply("", true)}));
  auto s = client(srv.URL("/stream"))->OpenStream(Background());
  s->Write(block(8000));
  // 8000 samples at 16 kHz are 500 ms.
  EXPECT_EQ(s->Duration(), milliseconds(500));
  auto first = s->Finish(Background());
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->Text, "");  // a final reply without text is no error
  // The context is cancelled before the second Finish. The stored result still comes back, so a
  // repeated Finish does not depend on its context.
  auto [done, cancel] = WithCancel(Background());
  cancel();
  auto again = s->Finish(done);  // another context: the same result
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Text, "");
  s->Write(block(1600));  // ignored after Finish
  EXPECT_EQ(s->Duration(), milliseconds(500));
  // Upgrades records each handshake, so the path and the key header can be checked after the
  // session.
  EXPECT_EQ(srv.Upgrades().at(0).target, "/stream");
  EXPECT_EQ(srv.Upgrades().at(0).Header("X-Api-Key"), "stream-key");
}

TEST(DoubaoStreamTest, FailuresReachFinish) {
  struct Case {
    const char* name;
    // The HTTP status the server answers the upgrade with. 0 lets the handshake through.
    int refuse;
    std::vector<std::string> replies;
    std::function<void(Stream&)> feed;
    const char* text;
    bool retryable;
  };
  auto speech = [](Stream& s) { s.Write(block(4000)); };
  const unsigned char errHeader[4] = {0x11, 0xF0, 0x11, 0x00};
  // 403 is not retryable and 502 is. The key-echo case checks that the key inside a provider
  // message is replaced before it reaches the error text.
  const Case cases[] = {
      {"nothing written",
       0,
       {},
       [](Stream&) {},
       "doubao: provider error 45000002: empty utterance",
       false},
      {"wrong rate",
       0,
       {},
       [](Stream& s) { s.Write(block(100, 8000)); },
       "doubao: provider error 0: expected 16 kHz audio",
       false},
      {"refused handshake",
       403,
       {},
       speech,
       "doubao: provider request failed with HTTP 403",
       false},
      {"server error on the handshake",
       502,
       {},
       speech,
       "doubao: provider request failed with HTTP 502",
       true},
      {"closed before the final reply",
       0,
       {reply("par", false)},
       speech,
       "doubao: provider error 0: the provider closed before the final result",
       false},
      {"error frame",
       0,
       {*frame(errHeader, R"({"code":45000151,"message":"rejected"})")},
       speech,
       "doubao: provider error 45000151: rejected",
       false},
      {"error frame echoing the key",
       0,
       {*frame(errHeader, R"({"code":45000151,"message":"rejected stream-key"})")},
       speech,
       "doubao: provider error 45000151: rejected [redacted-credential]",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    streamService svc;
    WSServerOptions o = svc.options(c.replies);
    o.refuse_status = c.refuse;
    // This case swaps out the usual script, which would wait for the client after replying. Here
    // the service closes right after a partial reply, so Finish sees the connection end without a
    // final result.
    if (std::string(c.name) == "closed before the final reply") {
      o.script = [](WSSession& s) {
        // Send a partial reply after the upload, then end the connection.
        auto cfg = s.Read();
        for (;;) {
          auto m = s.Read();
          if (!m || (static_cast<uint8_t>(m->data[1]) & 0x02) != 0) break;
        }
        (void)s.Write(WSMessage{false, reply("par", false)});
        s.Drop();
      };
    }
    WSServer srv(o);
    auto s = client(srv.URL("/stream"))->OpenStream(Background());
    c.feed(*s);
    auto got = s->Finish(Background());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), c.text);
    EXPECT_EQ(core::Retryable(got.error()), c.retryable);
    // No error text in any case may contain the API key.
    EXPECT_EQ(got.error().Text().find("stream-key"), std::string::npos);
  }
}

// The service never answers the upgrade: the packets wait in the queue.
TEST(DoubaoStreamTest, AStalledUploadFailsInsteadOfBuffering) {
  // The peer reads the upgrade request and then holds the connection open until it is done, never
  // answering.
  qv::testing::ScriptedPeer silent([](qv::testing::PeerConn& c) {
    (void)c.ReadRequest();
    c.Done().Wait();
  });
  testing::FakeClock clock;  // the connect limit never runs out on its own
  auto s = client(silent.WSURL("/stream"), &clock)->OpenStream(Background());
  // Nothing drains while the upgrade is unanswered, so these 25 packets of 3200 samples fill the
  // queue. The next block overflows it, and Finish reports that instead of buffering more.
  s->Write(block(25 * 3200));  // exactly the queue
  s->Write(block(3200));       // the 26th packet
  auto got = s->Finish(Background());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "doubao: the upload fell behind the microphone");
  s->Abort();
}

TEST(DoubaoStreamTest, AbortDuringTheConnectionAttempt) {
  qv::testing::ScriptedPeer silent([](qv::testing::PeerConn& c) {
    (void)c.ReadRequest();
    c.Done().Wait();
  });
  testing::FakeClock clock;
  auto s = client(silent.WSURL("/stream"), &clock)->OpenStream(Background());
  s->Write(block(3200));
  s->Abort();  // returns once both threads have ended, though the handshake never answered
  auto got = s->Finish(Background());
  ASSERT_FALSE(got);
  // After Abort, Finish fails with ErrCanceled rather than waiting on the handshake.
  EXPECT_TRUE(Is(got.error(), ErrCanceled)) << got.error().Text();
}

TEST(DoubaoStreamTest, NoFinalReplyInTime) {
  streamService svc;
  WSServer srv(svc.options({reply("so far", false)}));
  testing::FakeClock clock;
  auto s = client(srv.URL("/stream"), &clock)->OpenStream(Background());
  s->Write(block(16000 * 4));  // 4 s: the final wait is the least, 2 s
  // Finish runs on its own thread because it blocks until the fake clock has moved past the final
  // wait.
  auto pending = std::async(std::launch::async, [&] { return s->Finish(Background()); });
  // Time moves only once the upload is over, so that no handshake or packet write, however
  // slow the machine, runs out of time; then until the wait for the final reply gives up.
  ASSERT_TRUE(svc.waitForLast());
  // Each round gives Finish 20 ms of real time and otherwise moves the fake clock by 500 ms. The
  // loop stops after 200 rounds, which is 100 s of fake time.
  for (int i = 0;
       i < 200 && pending.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready;
       ++i) {
    clock.Advance(milliseconds(500));
  }
  auto got = pending.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "doubao: the provider did not answer in time");
  // Running out of time waiting for the final reply is not retryable.
  EXPECT_FALSE(core::Retryable(got.error()));
}

}  // namespace
}  // namespace qv::asr::doubao
