// The memory's model steps over the real model access layer, against a loopback server that
// plays the model service (chat completions with a streamed answer).

#include "internal/memory/completer.h"

#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "internal/llm/adapter.h"
#include "internal/llm/profile.h"
#include "internal/memory/memory.h"
#include "internal/memory/test_clock_test.h"
#include "internal/settings/keystore.h"
#include "internal/testing/http_server.h"
#include "internal/testing/temp_dir.h"

namespace qv::memory {
namespace {

using qv::testing::HTTPReply;
using qv::testing::HTTPServer;

// The answer streamed in pieces of at most five bytes.
HTTPReply answer(const std::string& text) {
  // Each piece is JSON-quoted into a chat-completion delta; a 12-byte text gives pieces of 5, 5
  // and 2 bytes.
  std::vector<std::string> events;
  for (size_t i = 0; i < text.size(); i += 5) {
    std::string piece;
    json::AppendQuoted(&piece, text.substr(i, 5));
    events.push_back(R"({"choices":[{"index":0,"delta":{"content":)" + piece + "}}]}");
  }
  // The stream closes with an empty delta carrying finish_reason stop and then the DONE marker.
  events.push_back(R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})");
  events.push_back("[DONE]");
  return qv::testing::SSEReply(events);
}

class CompleterTest : public ::testing::Test {
 protected:
  CompleterTest() {
    // The profile points at the loopback server, so the model access layer sends its requests
    // there.
    Result<llm::Profile> p = llm::ProfileForEndpoint("deepseek", srv.URL(""));
    EXPECT_TRUE(p);
    p->Model = "m-1";
    std::shared_ptr<settings::KeyStore> keys = settings::NewMemoryKeyStore();
    // Set returns an Error, so EXPECT_FALSE checks that storing the test key succeeded.
    EXPECT_FALSE(keys->Set("sk-memory-test-0001"));
    Result<std::unique_ptr<core::Model>> m = llm::NewModel(*p, keys, nullptr, nullptr);
    EXPECT_TRUE(m) << m.error().Text();
    completer = std::make_shared<ModelCompleter>(std::move(*m));
  }
  HTTPServer srv;
  std::shared_ptr<ModelCompleter> completer;
};

// Besides the joined answer, checks that the request body carries exactly the two messages, in
// order and unchanged.
TEST_F(CompleterTest, OneSystemAndOneUserMessageAndTheAnswerJoined) {
  srv.Reply("POST", "/chat/completions", answer("Sure: {\"events\":[]} done"));
  Result<std::string> a = completer->Complete(Background(), "SYSTEM TEXT", "USER TEXT");
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ(*a, "Sure: {\"events\":[]} done");
  ASSERT_EQ(srv.RequestCount(), 1u);
  Result<json::Value> body = json::Parse(srv.Requests()[0].body);
  ASSERT_TRUE(body);
  const json::Value& messages = (*body)["messages"];
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0]["role"], "system");
  EXPECT_EQ(messages[0]["content"], "SYSTEM TEXT");
  EXPECT_EQ(messages[1]["role"], "user");
  EXPECT_EQ(messages[1]["content"], "USER TEXT");
}

// A streamed tool call fails the step with the tool's name quoted; a status 500 reply and a
// completer without a model fail as well.
TEST_F(CompleterTest, ToolCallsAndServiceFailuresEndTheStep) {
  srv.Reply(
      "POST", "/chat/completions",
      qv::testing::SSEReply(
          {R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"c1","function":{"name":"web_fetch","arguments":"{}"}}]}}]})",
           R"({"choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})", "[DONE]"}));
  Result<std::string> a = completer->Complete(Background(), "s", "u");
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().Text(), "memory: the model called tool \"web_fetch\" instead of answering");

  HTTPReply down;
  down.status = 500;
  down.body = "overloaded";
  srv.Reply("POST", "/chat/completions", down);
  EXPECT_FALSE(completer->Complete(Background(), "s", "u"));
  EXPECT_EQ(ModelCompleter(nullptr).Complete(Background(), "s", "u").error().Text(),
            "memory: no model");
}

// Runs one memory write pass: the first request gets events and facts fenced as JSON, and the
// second gets an ADD decision for the new fact.
TEST_F(CompleterTest, AWritePassOverTheModelService) {
  qv::testing::TempDir dir;
  auto store = std::make_shared<Store>(dir.Join("memory"), eastEight);
  Options o;
  o.Store = store;
  o.Model = completer;
  o.RememberTasks = true;
  // A fixed clock makes the day file and the date on the stored fact predictable.
  o.Now = [] { return at(2026, 3, 14, 9, 30); };
  o.Log = [](std::string_view) {};
  std::unique_ptr<Memory> m = New(std::move(o));
  int calls = 0;
  srv.Handle("POST", "/chat/completions", [&calls](const qv::testing::HTTPRequest&) {
    // The counter tells the two requests apart; any request after the first gets the decision
    // answer.
    return ++calls == 1 ? answer(
                              "```json\n{\"events\":[{\"what\":\"deployed the shop\","
                              "\"result\":\"ok\"}],\"facts\":[{\"kind\":\"fact\","
                              "\"statement\":\"runs a shop on Debian\"}]}\n```")
                        : answer(
                              "{\"decisions\":[{\"index\":0,\"action\":\"ADD\","
                              "\"reason\":\"new\"}]}");
  });
  core::Message user;
  user.Role = "user";
  user.Content = "deploy my shop";
  m->AfterRun({user});
  // One model call for each of the two answer shapes.
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(m->View().WriteFailure, "");
  // The event is stored under its day with the fixed time, its what and result joined by a
  // full-width comma.
  EXPECT_EQ(*store->DayLines(Day{2026, 3, 14}),
            std::vector<std::string>{"2026-03-14 09:30 deployed the shop，ok"});
  // The fact lands in the profile as a list item dated by the fixed clock.
  EXPECT_EQ(store->Profile()->fact,
            std::vector<std::string>{"- runs a shop on Debian (2026-03-14)"});
}

}  // namespace
}  // namespace qv::memory
