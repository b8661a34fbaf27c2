/*
 * Runs Client against an in-process WebSocket server whose per-test script plays the service, with
 * the stall timers on a fake clock. Fixture builds the server and a client whose config exercises
 * trimming, query rewriting and redaction. startUp answers the client's handshake in the client's
 * own order and keeps the three events it sends. The tests cover URL building, one full session, a
 * table of endings with their error texts and usage, both timeouts, and the gate letting one
 * session run at a time.
 */
#include "internal/tts/qwen/qwen.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "internal/base/base64.h"
#include "internal/base/json.h"
#include "internal/base/sync.h"
#include "internal/i18n/messages.h"
#include "internal/testing/fake_clock.h"
#include "internal/testing/ws_server.h"
#include "internal/tts/common/voice_testing.h"

namespace qv::tts::qwen {
namespace {

using qv::testing::FakeClock;
using qv::testing::WSMessage;
using qv::testing::WSServer;
using qv::testing::WSServerOptions;
using qv::testing::WSSession;
using tts::testing::Heard;
using tts::testing::Ledger;

void say(WSSession& s, const std::string& json) { (void)s.Write(WSMessage{true, json}); }

// Wraps raw PCM bytes in a response.audio.delta event, base64-encoded as the service sends them.
std::string delta(std::string_view pcm) {
  return R"({"type":"response.audio.delta","delta":")" + Base64Encode(pcm) + "\"}";
}

// Plays the service's start-up; the events the client sent are kept in `got`.
bool startUp(WSSession& s, std::vector<json::Value>* got) {
  // Mirrors the client's order: created, read session.update, updated, then read append and
  // commit; false as soon as the client hangs up, so the script stops.
  say(s, R"({"type":"session.created"})");
  auto update = s.Read();
  if (!update) return false;
  got->push_back(*json::Parse(update->data));
  say(s, R"({"type":"session.updated"})");
  for (int i = 0; i < 2; ++i) {
    auto m = s.Read();
    if (!m) return false;
    got->push_back(*json::Parse(m->data));
  }
  return true;
}

struct Fixture {
  explicit Fixture(std::function<void(WSSession&)> script)
      : srv(WSServerOptions{0, "", std::move(script)}) {}
  // Makes a server that refuses the upgrade with the given HTTP status instead of running a
  // script.
  explicit Fixture(int refuse) : srv(WSServerOptions{refuse, "no", nullptr}) {}

  // The stall timers run on the fake clock, which moves only when a test moves it: a slow
  // machine is never a stalled provider.
  std::shared_ptr<Client> client(bool fakeClock = true) {
    Config cfg;
    // The spaces check trimming, since the header must read "bearer qk".
    cfg.APIKey = " qk ";
    cfg.Voice = "Cherry";
    // A stale model and unsorted keys for realtimeURL to rewrite.
    cfg.Endpoint = srv.URL("/api-ws/v1/realtime?b=2&model=old&a=1");
    // The appended "." shows that the redacted text is what gets sent and counted.
    cfg.Redact = [](std::string_view t) { return std::string(t) + "."; };
    cfg.Usage = ledger;
    if (fakeClock) cfg.Clock = &clock;
    auto c = New(std::move(cfg));
    EXPECT_TRUE(c) << c.error().Text();
    return std::shared_ptr<Client>(std::move(*c));
  }

  std::shared_ptr<Ledger> ledger = std::make_shared<Ledger>();
  FakeClock clock;
  // Declared last, so the server is destroyed first, while clock and ledger still exist.
  WSServer srv;
};

TEST(QwenTTSTest, RealtimeURL) {
  // Keys come out sorted, the escaped "b%20c" passes through unchanged, and the old model is
  // replaced.
  auto u = realtimeURL("wss://h.example/api-ws/v1/realtime?z=1&model=x&a=b%20c", "m-1");
  ASSERT_TRUE(u) << u.error().Text();
  EXPECT_EQ(*u, "wss://h.example/api-ws/v1/realtime?a=b%20c&model=m-1&z=1");
  // A URL without a query gains just the model pair.
  EXPECT_EQ(*realtimeURL("ws://h:1/x", "m"), "ws://h:1/x?model=m");
  EXPECT_EQ(realtimeURL("https://h/x", "m").error().Text(),
            "qwen tts: endpoint scheme \"https\" is not a websocket");
  EXPECT_EQ(realtimeURL("wss://", "m").error().Text(), "qwen tts: endpoint has no host");
  EXPECT_EQ(New(Config{}).error().Text(), "qwen tts: api key is required");
  Config noVoice;
  noVoice.APIKey = "k";
  EXPECT_EQ(New(noVoice).error().Text(), "qwen tts: a voice is required");
}

TEST(QwenTTSTest, OneSessionPerText) {
  std::vector<json::Value> got;  // written by the server's thread, read after the call
  Fixture f([&](WSSession& s) {
    if (!startUp(s, &got)) return;
    say(s, R"({"type":"response.created"})");
    say(s, delta(std::string("\x00\x40", 2)));
    say(s, delta(std::string("\x00\xc0\x00\x40", 4)));
    say(s, R"({"type":"response.audio.done"})");
    say(s,
        R"({"type":"response.done","response":{"status":"completed","usage":{"characters":12}}})");
  });
  Heard heard;
  auto client = f.client();
  ASSERT_FALSE(NewSynth(client)->Generate(Background(), "你好", heard.emit()));
  auto ups = f.srv.Upgrades();
  ASSERT_EQ(ups.size(), 1u);
  // The rewritten query, a=1&b=2 before the model, proves New's URL is the one dialed.
  EXPECT_EQ(ups[0].target, "/api-ws/v1/realtime?a=1&b=2&model=qwen3-tts-flash-realtime");
  EXPECT_EQ(ups[0].Header("Authorization"), "bearer qk");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0]["type"], "session.update");
  EXPECT_EQ(got[0]["session"],
            json::Parse(R"({"mode":"commit","response_format":"pcm","sample_rate":24000,)"
                        R"("voice":"Cherry"})")
                .value());
  EXPECT_EQ(got[1]["type"], "input_text_buffer.append");
  EXPECT_EQ(got[1]["text"], "你好.");
  EXPECT_EQ(got[2]["type"], "input_text_buffer.commit");
  std::string id = got[0]["event_id"];
  // "event_" plus 32 hex characters.
  EXPECT_EQ(id.size(), 38u) << id;
  EXPECT_NE(got[0]["event_id"], got[1]["event_id"]);
  auto pieces = heard.Pieces();
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0].Rate, 24000);
  // The second delta's four bytes make the two samples -0.5 and 0.5.
  EXPECT_EQ(pieces[1].Samples, (std::vector<float>{-0.5f, 0.5f}));
  auto usage = f.ledger->Speech();
  ASSERT_EQ(usage.size(), 1u);
  // The service's 12 wins over the 3 code points of the redacted "你好.".
  EXPECT_EQ(usage[0].Quantity, 12) << "the service's own count";
  EXPECT_EQ(usage[0].Provider, "dashscope");
  EXPECT_EQ(usage[0].Model, "qwen3-tts-flash-realtime");
}

TEST(QwenTTSTest, Outcomes) {
  struct Case {
    const char* name;
    std::vector<std::string> events;  // after the start-up
    std::string text;                 // "" for success
    bool retryable;
    double recorded;  // 0: nothing recorded
  };
  const std::string pcm = delta(std::string("\x00\x40", 2));
  // The recorded 3 is the code points of "hi." after redaction: success cases without a usage
  // count fall back to it, while failures record nothing.
  const Case cases[] = {
      {"closed after audio.done", {pcm, R"({"type":"response.audio.done"})"}, "", false, 3},
      {"done without usage", {pcm, R"({"type":"response.done","response":{}})"}, "", false, 3},
      {"error event",
       {pcm, R"({"type":"error","error":{"code":"x","message":"y"}})"},
       "qwen tts: the response did not complete",
       false,
       0},
      {"odd delta", {delta("abc")}, "qwen tts: the response did not complete", false, 0},
      {"failed",
       {pcm, R"({"type":"response.done","response":{"status":"failed"}})"},
       "qwen tts: the response did not complete",
       false,
       0},
      {"completed without audio",
       {R"({"type":"response.done","response":{"status":"completed"}})"},
       "qwen tts: the provider sent no audio",
       true,
       0},
      {"closed early", {pcm}, "qwen tts: request failed", true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<json::Value> got;
    Fixture f([&](WSSession& s) {
      if (!startUp(s, &got)) return;
      for (const std::string& e : c.events) say(s, e);
    });
    Heard heard;
    qv::Error err = f.client()->Stream(Background(), "hi", heard.emit());
    if (c.text.empty()) {
      EXPECT_FALSE(err) << err.Text();
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Text(), c.text);
      EXPECT_EQ(core::Retryable(err), c.retryable);
    }
    auto usage = f.ledger->Speech();
    if (c.recorded > 0) {
      ASSERT_EQ(usage.size(), 1u);
      EXPECT_EQ(usage[0].Quantity, c.recorded) << "code points of the redacted text";
    } else {
      EXPECT_TRUE(usage.empty());
    }
  }

  // An error event during the start-up.
  Fixture early([](WSSession& s) { say(s, R"({"type":"error"})"); });
  Heard heard;
  qv::Error err = early.client()->Stream(Background(), "hi", heard.emit());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "qwen tts: the response did not complete");

  // Refused upgrades.
  for (auto [status, text, retryable, why] :
       {std::tuple{401, "qwen tts: the provider refused the credential", false,
                   "该账户不接受这把 Key。"},
        std::tuple{503, "qwen tts: HTTP 503", true, ""}}) {
    SCOPED_TRACE(status);
    Fixture refused(status);
    err = refused.client()->Stream(Background(), "hi", heard.emit());
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), text);
    EXPECT_EQ(core::Retryable(err), retryable);
    EXPECT_EQ(core::ExplainError(err, i18n::En()), why);
    EXPECT_EQ(core::ExplainError(err, i18n::Zh()), why);
  }
}

// 3 s for the start-up, 5 s for each message after it, on the injected clock.
TEST(QwenTTSTest, StallsAreTimeouts) {
  // false: session.updated never comes, so the 3 s start-up watchdog must fire. true: the server
  // goes silent after the commit, so the 5 s per-message watchdog must.
  for (bool streaming : {false, true}) {
    SCOPED_TRACE(streaming ? "no message after the commit" : "no session.updated");
    Event release;  // outlives the server, whose script waits on it
    std::vector<json::Value> got;
    std::atomic<bool> committed{false};
    Fixture f([&](WSSession& s) {
      if (streaming) {
        if (startUp(s, &got)) committed = true;
      } else {
        say(s, R"({"type":"session.created"})");
        (void)s.Read();
      }
      release.WaitFor(seconds(20));
    });
    auto client = f.client(true);
    Heard heard;
    auto done = std::async(std::launch::async,
                           [&] { return client->Stream(Background(), "hi", heard.emit()); });
    Duration budget = seconds(3);
    if (streaming) {
      budget = seconds(5);
      // Waits until the commit has been read and the only pending delay is the 5 s one, which
      // proves the start-up watchdog was disarmed.
      ASSERT_TRUE(tts::testing::Eventually(
          [&] { return committed.load() && f.clock.PendingDelays() == std::vector{budget}; }));
    } else {
      // The start-up watchdog's timer is pending, so moving the clock now reaches it.
      ASSERT_TRUE(f.clock.WaitForTimers(1));
    }
    qv::Error err = tts::testing::RunPastBudget(f.clock, done, budget, release);
    ASSERT_TRUE(err);
    // Both stalls read as the same retryable error.
    EXPECT_EQ(err.Text(), "qwen tts: the provider stalled");
    EXPECT_TRUE(core::Retryable(err));
    EXPECT_EQ(core::ExplainError(err, i18n::En()), "服务商没有及时回应。");
    EXPECT_EQ(core::ExplainError(err, i18n::Zh()), "服务商没有及时回应。");
  }
}

TEST(QwenTTSTest, OneSessionAtATime) {
  Event release;  // outlives the server, whose script waits on it
  std::atomic<int> inFlight{0}, most{0};
  // Counts concurrent sessions and holds each after its start-up until release, so a second
  // session could overlap only by getting past the gate.
  Fixture f([&](WSSession& s) {
    int now = ++inFlight;
    most = std::max(most.load(), now);
    std::vector<json::Value> got;
    if (startUp(s, &got)) {
      release.WaitFor(seconds(20));
      say(s, delta(std::string("\x00\x40", 2)));
      // No response object passes: an empty status counts as completed, and one delta was sent.
      say(s, R"({"type":"response.done"})");
    }
    --inFlight;
  });
  auto client = f.client();
  Heard a, b;
  auto first =
      std::async(std::launch::async, [&] { return client->Stream(Background(), "a", a.emit()); });
  // Waiting for the first upgrade makes the first call hold the slot before the second starts
  // queuing.
  ASSERT_TRUE(tts::testing::Eventually([&] { return f.srv.Upgrades().size() == 1; }));
  auto second =
      std::async(std::launch::async, [&] { return client->Stream(Background(), "b", b.emit()); });
  // A caller that gives up while waiting for the gate opens no connection.
  auto [ctx, cancel] = WithCancel(Background());
  // Already cancelled, so this call returns at once without a third upgrade.
  cancel();
  Heard c;
  EXPECT_TRUE(Is(client->Stream(ctx, "c", c.emit()), ErrCanceled));
  release.Set();
  EXPECT_FALSE(first.get());
  EXPECT_FALSE(second.get());
  // Never more than one session at a time, and exactly two connections, since the cancelled call
  // opened none.
  EXPECT_EQ(most.load(), 1);
  EXPECT_EQ(f.srv.Upgrades().size(), 2u);
}

}  // namespace
}  // namespace qv::tts::qwen
