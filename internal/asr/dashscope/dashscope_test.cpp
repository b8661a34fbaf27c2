/*
 * Drives the dashscope client against a local WebSocket server scripted to play the service.
 * Service records the run-task and finish-task messages and the size of each audio message. The
 * tests then check the framing, headers, task fields and language hints of a successful call, and
 * the text, retry flag and explanation of each failure. They also cover the edge cases of no
 * sentence, no handshake answer, no key and no audio.
 */
#include "internal/asr/dashscope/dashscope.h"

#include <gtest/gtest.h>

#include <mutex>

#include "internal/base/json.h"
#include "internal/i18n/messages.h"
#include "internal/testing/scripted_peer.h"
#include "internal/testing/ws_server.h"

namespace qv::asr::dashscope {
namespace {

using qv::testing::WSMessage;
using qv::testing::WSServer;
using qv::testing::WSServerOptions;
using qv::testing::WSSession;

// Builds a server event with the given name and payload; its fixed task id is never read by
// readEvent.
std::string event(const std::string& name, const std::string& payload = "{}") {
  return R"({"header":{"event":")" + name + R"(","task_id":"t"},"payload":)" + payload + "}";
}

// A result-generated event whose sentence has the given text and end flag, nested as readEvent
// walks it: payload, output, sentence.
std::string sentence(const std::string& text, bool end) {
  return event("result-generated", R"({"output":{"sentence":{"text":")" + text +
                                       R"(","sentence_end":)" + (end ? "true" : "false") + "}}}");
}

// Plays the service: answers run-task with `afterRun`, records the audio up to finish-task,
// then sends `afterFinish`.
struct Service {
  // The script runs on the server's thread while the test reads the fields afterwards, so both
  // sides lock mu.
  std::mutex mu;
  json::Value run, finish;          // guarded by mu
  std::vector<size_t> audioFrames;  // guarded by mu: bytes of each binary message

  WSServerOptions options(std::vector<std::string> afterRun, std::vector<std::string> afterFinish) {
    WSServerOptions o;
    // The first message is taken as run-task, then afterRun is written. Binary messages are
    // counted until the first text message, which is taken as finish-task, and then afterFinish is
    // written. Any failed read or write ends the session.
    o.script = [this, afterRun, afterFinish](WSSession& s) {
      auto first = s.Read();
      if (!first) return;
      {
        std::lock_guard<std::mutex> lock(mu);
        run = json::Parse(first->data).value_or(json::Value());
      }
      for (const std::string& e : afterRun) {
        if (s.Write(WSMessage{true, e})) return;
      }
      for (;;) {
        auto m = s.Read();
        if (!m) return;
        std::lock_guard<std::mutex> lock(mu);
        if (m->text) {
          finish = json::Parse(m->data).value_or(json::Value());
          break;
        }
        audioFrames.push_back(m->data.size());
      }
      for (const std::string& e : afterFinish) {
        if (s.Write(WSMessage{true, e})) return;
      }
    };
    return o;
  }
};

// The key carries spaces so the tests also see it trimmed: the header must read "bearer ds-key".
std::unique_ptr<Client> client(const std::string& url, std::string language = "zh") {
  Config cfg;
  cfg.APIKey = " ds-key ";
  cfg.Endpoint = url;
  cfg.Language = std::move(language);
  auto c = New(std::move(cfg));
  EXPECT_TRUE(c) << c.error().Text();
  return std::move(*c);
}

core::PCM audio(size_t samples) {
  core::PCM p;
  p.Rate = 16000;
  // Every sample is 0.1; only the count shapes the frames.
  p.Samples.assign(samples, 0.1f);
  return p;
}

TEST(DashscopeASRTest, OneTaskPerUtterance) {
  struct Case {
    size_t samples;
    std::string language;
    std::vector<size_t> frames;
    json::Value hints;
  };
  // 1600 samples fill exactly one 3200-byte message, 1601 add a 2-byte one, and 10 samples send 20
  // bytes. "en" gives a single hint, while "auto" and the empty language both hint zh and en.
  const Case cases[] = {
      {1600, "en", {3200}, json::Value::array({"en"})},
      {1601, "auto", {3200, 2}, json::Value::array({"zh", "en"})},
      {10, "", {20}, json::Value::array({"zh", "en"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.samples);
    Service svc;
    WSServer srv(
        svc.options({event("task-started")}, {sentence("ignored", false), sentence("Hello, ", true),
                                              sentence("world. ", true), event("task-finished")}));
    auto got = client(srv.URL("/api-ws/v1/inference"), c.language)
                   ->Recognize(Background(), audio(c.samples));
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->Text, "Hello, world.");
    EXPECT_EQ(srv.Upgrades().at(0).Header("Authorization"), "bearer ds-key");

    std::lock_guard<std::mutex> lock(svc.mu);
    EXPECT_EQ(svc.audioFrames, c.frames);
    EXPECT_EQ(svc.run["header"]["action"], "run-task");
    EXPECT_EQ(svc.run["header"]["streaming"], "duplex");
    std::string id = svc.run["header"]["task_id"].get<std::string>();
    // The task id comes from RandomHex(16), which is 32 characters here, and finish-task must
    // repeat it.
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(svc.run["payload"]["model"], "paraformer-realtime-v2");
    EXPECT_EQ(svc.run["payload"]["task_group"], "audio");
    EXPECT_EQ(svc.run["payload"]["function"], "recognition");
    EXPECT_EQ(svc.run["payload"]["input"], json::Value::object());
    EXPECT_EQ(svc.run["payload"]["parameters"]["sample_rate"], 16000);
    EXPECT_EQ(svc.run["payload"]["parameters"]["format"], "pcm");
    EXPECT_EQ(svc.run["payload"]["parameters"]["language_hints"], c.hints);
    EXPECT_EQ(svc.finish["header"]["action"], "finish-task");
    EXPECT_EQ(svc.finish["header"]["task_id"], id);
  }
}

TEST(DashscopeASRTest, Failures) {
  struct Case {
    const char* name;
    int refuse;
    std::vector<std::string> afterRun, afterFinish;
    const char* text;
    bool retryable;
    const char* explain;  // the same Chinese text in every window
  };
  // The two task-failed rows end in waitFor and in the final read loop respectively. "[1,2,3]" is
  // valid JSON but not an object. The last row ends the session after one sentence, so the closed
  // connection reads as a retryable network failure.
  const Case cases[] = {
      {"task failed before it started",
       0,
       {event("task-failed")},
       {},
       "dashscope asr: the task did not finish",
       false,
       ""},
      {"task failed at the end",
       0,
       {event("task-started")},
       {event("task-failed")},
       "dashscope asr: the task did not finish",
       false,
       ""},
      {"not an event", 0, {"[1,2,3]"}, {}, "dashscope asr: the task did not finish", false, ""},
      {"refused credential",
       401,
       {},
       {},
       "dashscope asr: the provider refused the credential",
       false,
       "该账户不接受这把 Key。"},
      {"server error", 503, {}, {}, "dashscope asr: HTTP 503", true, ""},
      {"closed without finishing",
       0,
       {event("task-started")},
       {sentence("x", true)},
       "dashscope asr: request failed",
       true,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Service svc;
    WSServerOptions o = svc.options(c.afterRun, c.afterFinish);
    // A non-zero refuse_status makes the server answer the handshake with that status instead of
    // upgrading, as the expected texts show.
    o.refuse_status = c.refuse;
    WSServer srv(o);
    auto got = client(srv.URL("/"))->Recognize(Background(), audio(10));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), c.text);
    EXPECT_EQ(core::Retryable(got.error()), c.retryable);
    EXPECT_EQ(core::ExplainError(got.error(), i18n::En()), c.explain);
    EXPECT_EQ(core::ExplainError(got.error(), i18n::Zh()), c.explain);
  }
}

TEST(DashscopeASRTest, NoSentenceAndNoAnswer) {
  Service svc;
  // A task-finished event with no sentence gives an empty text, not an error.
  WSServer srv(svc.options({event("task-started")}, {event("task-finished")}));
  auto got = client(srv.URL("/"))->Recognize(Background(), audio(10));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Text, "");

  // A handshake without any HTTP answer: a network failure, worth another try.
  qv::testing::ScriptedPeer silent([](qv::testing::PeerConn& c) { (void)c.ReadRequest(); });
  auto lost = client(silent.WSURL("/"))->Recognize(Background(), audio(10));
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().Text(), "dashscope asr: request failed");
  EXPECT_TRUE(core::Retryable(lost.error()));

  // An empty Config has an empty key, which New refuses before building a client.
  auto none = New(Config{});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "dashscope asr: api key is required");
  // Zero samples fail at Recognize's first check, before the server is dialed.
  auto bad = client(srv.URL("/"))->Recognize(Background(), audio(0));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "dashscope asr: audio must be 16 kHz mono and not empty");
}

}  // namespace
}  // namespace qv::asr::dashscope
