// The model adapter and the probe against loopback servers.

#include "internal/llm/adapter.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "internal/base/sync.h"
#include "internal/core/usage.h"
#include "internal/llm/errors.h"
#include "internal/llm/peers_test.h"
#include "internal/security/egress.h"
#include "internal/settings/errors.h"
#include "internal/settings/keystore.h"
#include "internal/testing/fake_clock.h"

namespace qv::llm {
namespace {

using namespace testpeers;

// Collects model usage reports under a mutex so the test can read them after a call; speech usage
// is ignored.
class Recorder final : public core::UsageRecorder {
 public:
  void RecordModel(const core::ModelUsage& u) override {
    std::lock_guard<std::mutex> lock(mu);
    models.push_back(u);
  }
  void RecordSpeech(const core::SpeechUsage&) override {}
  std::mutex mu;
  std::vector<core::ModelUsage> models;
};

// A memory key store holding `key`. An empty key leaves the store empty, which the no-key test
// relies on. `Set` returns a null error on success.
std::shared_ptr<settings::KeyStore> keyStore(const std::string& key) {
  std::shared_ptr<settings::KeyStore> s = settings::NewMemoryKeyStore();
  if (!key.empty()) {
    EXPECT_FALSE(s->Set(key));
  }
  return s;
}

// The events of one call in the order they came, and the error the call returned.
struct Streamed {
  std::vector<core::ModelEvent> events;
  Error err;
  // Joins the event kind names with commas, for example "text,tool,tool,done".
  std::string Kinds() const {
    std::string s;
    for (const auto& e : events) {
      if (!s.empty()) s += ",";
      s += core::ModelEventKindText(e.Kind);
    }
    return s;
  }
};

// Streams on the background context and keeps every event. The hook's error, when there is one,
// goes back to the adapter as the callback's failure.
Streamed stream(core::Model& m, std::vector<core::Message> messages,
                std::function<Error(const core::ModelEvent&)> hook = nullptr) {
  Streamed r;
  r.err = m.Stream(Background(), messages, [&r, hook](const core::ModelEvent& e) -> Error {
    r.events.push_back(e);
    return hook ? hook(e) : nullptr;
  });
  return r;
}

// One user message "hello" with every other field empty.
std::vector<core::Message> hello() { return {core::Message{"user", "hello", "", {}, ""}}; }

struct Fixture {
  HTTPServer srv;
  std::shared_ptr<Recorder> usage = std::make_shared<Recorder>();
  std::unique_ptr<core::Model> model;

  // A model named "m-1" on a deepseek profile pointed at the loopback server. Passing `withEgress`
  // false gives the adapter no egress.
  explicit Fixture(const std::string& key = "sk-adapter-key-0001", bool withEgress = true) {
    auto p = ProfileForEndpoint("deepseek", srv.URL(""));
    EXPECT_TRUE(p);
    p->Model = "m-1";
    std::shared_ptr<security::Egress> egress;
    if (withEgress) egress = security::NewEgress();
    auto m = NewModel(*p, keyStore(key), egress, usage);
    EXPECT_TRUE(m) << m.error().Text();
    if (m) model = std::move(*m);
  }
};

// Wraps one delta object in a single-choice stream chunk.
std::string chunk(const std::string& delta) {
  return R"({"choices":[{"index":0,"delta":)" + delta + "}]}";
}

// The empty content is dropped. The tool call with blank arguments becomes "{}", and the other
// keeps its spaces. The finishing chunk with an empty delta adds no event.
TEST(AdapterTest, TextToolCallsAndDone) {
  Fixture f;
  f.srv.Reply(
      "POST", "/chat/completions",
      qv::testing::SSEReply({
          chunk(R"({"content":""})"),
          chunk(R"({"content":"Hi"})"),
          chunk(
              R"({"tool_calls":[{"index":0,"id":"c1","function":{"name":"a","arguments":"  "}}]})"),
          chunk(
              R"({"tool_calls":[{"index":1,"id":"c2","function":{"name":"b","arguments":" {\"x\": 1.0} "}}]})"),
          R"({"choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})",
          "[DONE]",
      }));
  Streamed r = stream(*f.model, hello());
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.Kinds(), "text,tool,tool,done");
  EXPECT_EQ(r.events[0].Text, "Hi");
  EXPECT_EQ(*r.events[1].Call, (core::Operation{"c1", "a", "{}", "", {}}));
  EXPECT_EQ(r.events[2].Call->Args, " {\"x\": 1.0} ");
}

TEST(AdapterTest, EmptyDeltasGiveOnlyDone) {
  Fixture f;
  f.srv.Reply("POST", "/chat/completions",
              qv::testing::SSEReply(
                  {chunk(R"({"content":""})"), chunk(R"({"content":""})"),
                   R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})", "[DONE]"}));
  Streamed r = stream(*f.model, hello());
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.Kinds(), "done");
  // With no usage chunk in the stream, the recorder must stay empty.
  EXPECT_TRUE(f.usage->models.empty()) << "no usage report, nothing recorded";
}

// Both cases must record exactly one report, the last one: 9 input, 4 output and 2 cached tokens.
// The second case ends with an error chunk after its only report.
TEST(AdapterTest, TheLastUsageReportIsRecordedEvenWhenTheCallFails) {
  struct Case {
    const char* name;
    HTTPReply reply;
    bool fails;
    int64_t input;
  };
  HTTPReply twoReports = qv::testing::SSEReply({
      R"({"choices":[{"index":0,"delta":{"content":"a"}}],"usage":{"prompt_tokens":3,"completion_tokens":1}})",
      R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}],"usage":{"prompt_tokens":9,"completion_tokens":4,"prompt_tokens_details":{"cached_tokens":2}}})",
      "[DONE]",
  });
  HTTPReply failsAfter = qv::testing::SSEReply({
      R"({"choices":[{"index":0,"delta":{"content":"a"}}],"usage":{"prompt_tokens":9,"completion_tokens":4,"prompt_tokens_details":{"cached_tokens":2}}})",
      R"({"error":{"message":"boom","code":500}})",
  });
  for (const Case& c : {Case{"two reports", twoReports, false, 9},
                        Case{"failure after a report", failsAfter, true, 9}}) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.srv.Reply("POST", "/chat/completions", c.reply);
    Streamed r = stream(*f.model, hello());
    EXPECT_EQ(static_cast<bool>(r.err), c.fails);
    ASSERT_EQ(f.usage->models.size(), 1u);
    const core::ModelUsage& u = f.usage->models[0];
    EXPECT_EQ(u.Provider, "deepseek");
    EXPECT_EQ(u.Model, "m-1");
    EXPECT_EQ(u.Input, c.input);
    EXPECT_EQ(u.Output, 4);
    EXPECT_EQ(u.CacheRead, 2);
  }
}

TEST(AdapterTest, RefusalsAndFailuresReportedAsTheCallerExpects) {
  // No egress here, so the messages reach `buildRequest` unchanged.
  Fixture f("sk-adapter-key-0001", /*withEgress=*/false);
  f.srv.Reply("POST", "/chat/completions", qv::testing::SSEReply({"[DONE]"}));

  // An unsupported role fails before anything is sent, naming its position.
  std::vector<core::Message> withTool = hello();
  withTool.push_back(core::Message{"assistant", "ok", "", {}, ""});
  // Zero-based position 2 in the batch, which the error text names.
  withTool.push_back(core::Message{"tool", "result", "files", {}, "c1"});
  Streamed r = stream(*f.model, withTool);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Text(), "llm: message 2 has an unsupported role \"tool\"");
  EXPECT_EQ(r.Kinds(), "error");
  // The role check fails before any request reaches the server.
  EXPECT_EQ(f.srv.RequestCount(), 0u);

  // A role with blanks around it is taken.
  Streamed spaced = stream(*f.model, {core::Message{" user ", "hi", "", {}, ""}});
  EXPECT_FALSE(spaced.err) << spaced.err.Text();
  EXPECT_EQ(f.srv.RequestCount(), 1u);
  // The role sent is the trimmed "user".
  EXPECT_EQ(BodyOf(f.srv.Requests()[0])["messages"][0]["role"], "user");

  // No callback.
  EXPECT_EQ(f.model->Stream(Background(), hello(), nullptr).Text(),
            "llm: event callback is required");

  // A failing emit ends the call with its failure: no "done".
  f.srv.Reply(
      "POST", "/chat/completions",
      qv::testing::SSEReply({chunk(R"({"content":"a"})"), chunk(R"({"content":"b"})"), "[DONE]"}));
  // The hook fails on the first event, so only that "text" event is seen and "b" and "done" never
  // arrive.
  static constinit const Sentinel errStop{"test: stop"};
  Streamed stopped =
      stream(*f.model, hello(), [](const core::ModelEvent&) { return Error(errStop); });
  EXPECT_TRUE(Is(stopped.err, errStop));
  EXPECT_EQ(stopped.Kinds(), "text");

  // A status answer is a StatusError with an "error" event.
  HTTPReply denied;
  denied.status = 403;
  f.srv.Reply("POST", "/chat/completions", denied);
  Streamed refused = stream(*f.model, hello());
  const StatusError* se = As<StatusError>(refused.err);
  ASSERT_NE(se, nullptr) << refused.err.Text();
  EXPECT_EQ(se->Status, 403);
  EXPECT_EQ(refused.Kinds(), "error");
  // The error event carries the same error the call returned.
  EXPECT_EQ(refused.events[0].Err.Text(), refused.err.Text());
}

TEST(AdapterTest, KeyAndEgressFailures) {
  // No key for a service that needs one: the settings' value, wrapped, with an "error" event.
  Fixture noKey("");
  Streamed r = stream(*noKey.model, hello());
  EXPECT_TRUE(Is(r.err, settings::ErrKeyNotFound)) << r.err.Text();
  EXPECT_EQ(r.err.Text(), "llm: settings: key is not configured");
  EXPECT_EQ(r.Kinds(), "error");
  EXPECT_EQ(noKey.srv.RequestCount(), 0u);

  // A batch the egress refuses is not sent and gives no event.
  Fixture f;
  auto p = ProfileForEndpoint("deepseek", f.srv.URL(""));
  p->Model = "m";
  // An egress configured with a path. Per this block's comment, it refuses the batch below, so
  // nothing is sent and no event is emitted.
  std::shared_ptr<security::Egress> egress = security::NewEgress({}, {"/home/someone/secret"});
  auto m = NewModel(*p, keyStore("sk-adapter-key-0001"), egress, nullptr);
  ASSERT_TRUE(m);
  Streamed held = stream(
      **m, {core::Message{"user", "x", "", {}, ""}, core::Message{"tool", "data", "", {}, "c1"}});
  ASSERT_TRUE(held.err);
  EXPECT_TRUE(held.events.empty());
  EXPECT_EQ(f.srv.RequestCount(), 0u);

  // The key never shows in a failure, even when the service repeats it.
  Fixture echo("sk-echoed-back-7777");
  HTTPReply r401;
  r401.status = 401;
  r401.body = R"({"error":{"message":"bad key sk-echoed-back-7777"}})";
  echo.srv.Reply("POST", "/chat/completions", r401);
  Streamed bad = stream(*echo.model, hello());
  ASSERT_TRUE(bad.err);
  // The service echoes the key back in its 401 body, yet the returned error must not contain it.
  EXPECT_EQ(bad.err.Text().find("sk-echoed"), std::string::npos);
}

TEST(ProbeTest, OneTinyRequestAndItsOutcomes) {
  HTTPServer srv;
  srv.Reply("POST", "/chat/completions",
            qv::testing::SSEReply(
                {R"({"choices":[{"index":0,"delta":{"content":"p"},"finish_reason":"length"}]})",
                 "[DONE]"}));
  auto p = ProfileForEndpoint("openai", srv.URL(""));
  // The probe asks for one token whatever the profile allows, as `max_completion_tokens` 1 below
  // shows.
  p->MaxTokens = 8192;  // not used by the probe
  p->Model = "m-9";
  p->NoThinking = true;
  EXPECT_FALSE(Probe(Background(), *p, "sk-probe-key-0001"));
  json::Value body = BodyOf(srv.Requests()[0]);
  EXPECT_EQ(body["model"], "m-9");
  EXPECT_EQ(body["max_completion_tokens"], 1);
  EXPECT_EQ(body["messages"], json::Value::parse(R"([{"role":"user","content":"ping"}])"));
  // `NoThinking` is set on the profile, and the probe's body carries no `reasoning_effort`.
  EXPECT_FALSE(body.contains("reasoning_effort"));
  // The probe sends the key it was given as a bearer token, not one from a key store.
  EXPECT_EQ(srv.Requests()[0].Header("Authorization"), "Bearer sk-probe-key-0001");

  HTTPReply denied;
  denied.status = 401;
  srv.Reply("POST", "/chat/completions", denied);
  Error err = Probe(Background(), *p, "sk-probe-key-0001");
  ASSERT_NE(As<StatusError>(err), nullptr) << err.Text();
  EXPECT_EQ(As<StatusError>(err)->Status, 401);
}

TEST(ProbeTest, AServiceThatNeverAnswersIsUnreachableAfterTheLimit) {
  HTTPServer srv;
  qv::Event arrived;
  const Context& done = srv.Done();
  // The handler blocks until the server stops, so the request never gets an answer.
  srv.Handle("POST", "/chat/completions", [&arrived, &done](const HTTPRequest&) {
    arrived.Set();
    done.Wait();
    return HTTPReply{};
  });
  auto p = ProfileForEndpoint("custom", srv.URL(""));
  p->Model = "m";
  testing::FakeClock clock;
  Error err;
  std::thread probe([&] { err = Probe(Background(), *p, "", ProbeOptions{seconds(15), &clock}); });
  // Waits until the timeout's timer exists and the request has arrived before advancing, so the
  // limit expires while the request is in flight.
  ASSERT_TRUE(clock.WaitForTimers(1));
  arrived.Wait(Background());
  clock.Advance(seconds(15));
  probe.join();
  EXPECT_TRUE(Is(err, ErrUnreachable)) << err.Text();
  EXPECT_FALSE(Is(err, ErrDeadlineExceeded));
  // Stopped only after the probe returns, which releases the blocked handler.
  srv.Stop();
}

}  // namespace
}  // namespace qv::llm
