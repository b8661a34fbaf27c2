// One whole spoken turn over the real provider client, against a loopback server playing an
// OpenAI-style chat service: a tool call, then a streamed answer with usage.

#include <gtest/gtest.h>

#include <atomic>

#include "internal/agentcore/runtime.h"
#include "internal/agentcore/runtime_peer_test.h"
#include "internal/base/json.h"
#include "internal/security/egress.h"
#include "internal/settings/keystore.h"
#include "internal/testing/http_server.h"

namespace qv::agentcore {
namespace {

using namespace fakes;
using Strings = std::vector<std::string>;

qv::testing::HTTPReply toolCallReply() {
  return qv::testing::SSEReply({
      R"({"id":"r1","model":"gpt-test-0610","choices":[{"index":0,"delta":{"role":"assistant","tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":"memory_search","arguments":""}}]}}]})",
      R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{\"query\": "}}]}}]})",
      R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"\"cat name\"}"}}]}}]})",
      R"({"choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})",
      R"({"choices":[],"usage":{"prompt_tokens":120,"completion_tokens":9}})",
      "[DONE]",
  });
}

qv::testing::HTTPReply answerReply() {
  return qv::testing::SSEReply({
      R"({"id":"r2","model":"gpt-test-0610","choices":[{"index":0,"delta":{"role":"assistant","content":"Your cat "}}]})",
      R"({"choices":[{"index":0,"delta":{"content":"is Tofu."}}]})",
      R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})",
      R"({"choices":[],"usage":{"prompt_tokens":150,"completion_tokens":6,"prompt_tokens_details":{"cached_tokens":100}}})",
      "[DONE]",
  });
}

TEST(RealModel, OneTurnWithAToolCall) {
  qv::testing::HTTPServer srv;
  std::atomic<int> n{0};
  srv.Handle("POST", "/chat/completions", [&n](const qv::testing::HTTPRequest&) {
    return n.fetch_add(1) == 0 ? toolCallReply() : answerReply();
  });

  Fixture f;
  f.memory = std::make_shared<FakeTool>("memory_search", [](const core::Operation&) {
    return core::ToolResult{"2024-05-01: the user named the cat Tofu.", "memory",
                            core::TaskStatus::Done, nullptr};
  });
  f.cfg.Tools = {f.memory, f.tasks};
  f.cfg.Profile.Provider = "openai";
  f.cfg.Profile.Endpoint = srv.URL("");
  while (f.cfg.Profile.Endpoint.ends_with("/")) f.cfg.Profile.Endpoint.pop_back();
  f.cfg.Profile.Model = "gpt-test";
  ASSERT_FALSE(f.cfg.Keys->Set("sk-loopback-key-0001"));
  f.cfg.Egress = security::NewEgress();
  Result<std::unique_ptr<Runtime>> rt = New(f.cfg);
  ASSERT_TRUE(rt) << rt.error().Text();

  Error err = (*rt)->Run(Background(), "what is my cat called", {}, {}, f.sink.Fn());
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(f.sink.Words(),
            (Strings{"message_start", "tool_start:memory_search", "tool_end:memory_search",
                     "message_start", "text:Your cat ", "text:is Tofu.", "run_end"}));
  ASSERT_EQ(f.memory->Calls().size(), 1u);
  EXPECT_EQ(f.memory->Calls()[0].Args, R"({"query": "cat name"})");

  std::vector<core::ModelUsage> usage = f.usage->Models();
  ASSERT_EQ(usage.size(), 2u);
  EXPECT_EQ(usage[1].Provider, "openai");
  EXPECT_EQ(usage[1].Model, "gpt-test-0610");
  EXPECT_EQ(usage[1].Input, 150);
  EXPECT_EQ(usage[1].Output, 6);
  EXPECT_EQ(usage[1].CacheRead, 100);

  std::vector<qv::testing::HTTPRequest> reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer sk-loopback-key-0001");
  Result<json::Value> body = json::Parse(reqs[1].body);
  ASSERT_TRUE(body) << reqs[1].body;
  EXPECT_EQ((*body)["model"], "gpt-test");
  const json::Value& msgs = (*body)["messages"];
  ASSERT_TRUE(msgs.is_array());
  EXPECT_EQ(msgs[0]["role"], "system");
  std::string system = msgs[0]["content"].get<std::string>();
  EXPECT_TRUE(system.starts_with("You are a voice assistant")) << system;
  bool sawSense = false;
  bool sawResult = false;
  for (const json::Value& m : msgs) {
    if (m["role"] == "assistant" && m["content"].is_string() &&
        m["content"].get<std::string>().starts_with("Local sensory context")) {
      sawSense = true;
    }
    if (m["role"] == "tool") {
      EXPECT_EQ(m["tool_call_id"], "call_1");
      EXPECT_EQ(m["content"], "2024-05-01: the user named the cat Tofu.");
      sawResult = true;
    }
  }
  EXPECT_TRUE(sawSense);
  EXPECT_TRUE(sawResult);
  ASSERT_TRUE((*body)["tools"].is_array());
  EXPECT_EQ((*body)["tools"].size(), 2u);

  std::vector<core::Message> run = (*rt)->TakeRunMessages();
  ASSERT_EQ(run.size(), 4u);
  EXPECT_EQ(run.back().Content, "Your cat is Tofu.");
}

}  // namespace
}  // namespace qv::agentcore
