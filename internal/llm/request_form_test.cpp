// What each protocol sends: one conversation with every kind of block, written as each
// service's request body.

#include <gtest/gtest.h>

#include "internal/llm/client.h"
#include "internal/llm/peers_test.h"

namespace qv::llm {
namespace {

using namespace testpeers;
using json::Value;

// Parameter schema of the one tool. Each protocol must carry it as the same JSON object under its
// own member: parameters, input_schema or parametersJsonSchema.
constexpr std::string_view schema =
    R"({"type":"object","properties":{"path":{"type":"string"}},"required":["path"],"additionalProperties":false})";
// Tool arguments as the model wrote them. The space after the colon and the "10.0" let the
// raw-text checks below tell arguments passed on verbatim from arguments that were parsed and
// written out again.
constexpr std::string_view args = R"({"path":"a.txt","offset": 10.0})";

// One request that holds every block kind: system text, user text with an image, assistant
// reasoning, text and tool use, a tool result and a closing user turn. It also sets tools, tool
// choice, limits, stop words and disabled thinking, so each protocol's mapping of every field is
// checked at once.
Request conversation() {
  Request r;
  r.Model = "m-1";
  r.Messages = {
      Message{Role::System, {TextBlock("Be brief.")}},
      Message{Role::User, {TextBlock("Look"), ImageBlock(std::string("\x89PNG", 4), "image/png")}},
      Message{Role::Assistant,
              {ReasoningBlock("unsigned thoughts"), TextBlock("Reading."),
               ToolUseBlock("call_1", "files_read", std::string(args))}},
      Message{Role::Tool, {ToolResultBlock("call_1", {TextBlock("file body")})}},
      Message{Role::User, {TextBlock("Thanks")}},
  };
  r.Tools = {ToolDef{"files_read", "Read a file.", std::string(schema)}};
  r.ToolChoice = ToolChoice{std::string(ToolChoiceAuto), ""};
  r.MaxTokens = 100;
  r.Temperature = 0.25;
  r.Stop = {"END"};
  // Thinking is present but disabled, so each service must spell "reasoning off" in its own
  // member.
  r.Thinking = Thinking{};
  r.Thinking->Disabled = true;
  return r;
}

// Sends `r` to a server playing `kind` and returns the body it received.
HTTPRequest sent(std::string_view kind, const Request& r,
                 std::vector<Warning>* warnings = nullptr) {
  // Any POST gets an empty event stream back, so the call succeeds and only the request it carried
  // is examined.
  HTTPServer srv;
  srv.Reply("POST", "*", qv::testing::SSEReply({}));
  auto s = MustProvider(kind, ConfigFor(srv))->Stream(Background(), r);
  // The request has already gone out once Stream returns, so the events are drained only when
  // warnings are to be collected.
  if (s && warnings != nullptr) {
    Drained d = Drain(**s);
    for (const Event& e : d.events) {
      if (e.Type == EventType::Warning) warnings->push_back(e.Warning);
    }
  }
  auto reqs = srv.Requests();
  // Exactly one request must have arrived. With none, an empty HTTPRequest comes back so later
  // checks fail instead of indexing an empty vector.
  EXPECT_EQ(reqs.size(), 1u);
  return reqs.empty() ? HTTPRequest{} : reqs[0];
}

// Chat-completions form. The system turn is a plain message, and a lone text block becomes a
// string while text with an image stays an array. The unsigned reasoning block is dropped, tool
// arguments travel as a JSON string, and the tool result becomes a "tool" role message.
TEST(RequestFormTest, ChatCompletionsBody) {
  HTTPRequest req = sent("deepseek", conversation());
  EXPECT_EQ(req.path, "/chat/completions");
  Value b = BodyOf(req);
  // The image becomes a data URL inside image_url, and the arguments string keeps the model's own
  // spacing and "10.0".
  Value want = Value::parse(R"({
    "model": "m-1",
    "messages": [
      {"role": "system", "content": "Be brief."},
      {"role": "user", "content": [
        {"type": "text", "text": "Look"},
        {"type": "image_url", "image_url": {"url": "data:image/png;base64,iVBORw=="}}]},
      {"role": "assistant", "content": "Reading.", "tool_calls": [
        {"id": "call_1", "type": "function",
         "function": {"name": "files_read", "arguments": "{\"path\":\"a.txt\",\"offset\": 10.0}"}}]},
      {"role": "tool", "tool_call_id": "call_1", "content": "file body"},
      {"role": "user", "content": "Thanks"}],
    "stream": true,
    "stream_options": {"include_usage": true},
    "max_tokens": 100,
    "temperature": 0.25,
    "stop": ["END"],
    "tools": [{"type": "function", "function": {"name": "files_read",
      "description": "Read a file.", "parameters": {"type":"object","properties":{"path":{"type":"string"}},"required":["path"],"additionalProperties":false}}}],
    "tool_choice": "auto",
    "thinking": {"type": "disabled"}
  })");
  // On failure, the body actually sent is printed indented so it can be compared with the expected
  // one.
  EXPECT_EQ(b, want) << b.dump(2);

  // The other services of the family differ only where their interfaces do.
  struct Case {
    const char* kind;
    const char* member;
    const char* value;  // JSON
  };
  // Each further kind differs from the body above in a single member: either the name of the token
  // limit or the way disabled thinking is written. The messages must not differ at all.
  const Case cases[] = {
      {"openai", "max_completion_tokens", "100"},
      {"qwen", "enable_thinking", "false"},
      {"openrouter", "reasoning", R"({"enabled":false})"},
      {"ollama", "reasoning_effort", R"("none")"},
      {"glm", "thinking", R"({"type":"disabled"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    Value v = BodyOf(sent(c.kind, conversation()));
    EXPECT_EQ(v[c.member], Value::parse(c.value));
    // The messages are compared with the expected ones from the first body, not with each other.
    EXPECT_EQ(v["messages"], want["messages"]);
  }
  // This kind has no way to turn reasoning off. The request still goes out, and the stream must
  // deliver exactly one warning event with code unsupported_setting.
  std::vector<Warning> warns;
  sent("openai", conversation(), &warns);
  ASSERT_EQ(warns.size(), 1u) << "reasoning cannot be switched off for this service";
  EXPECT_EQ(warns[0].Code, "unsupported_setting");
}

// Messages form. The system text moves to a top-level array, and the tool result merges with the
// next user text into one user turn. The unsigned reasoning block is left out, and stop becomes
// stop_sequences.
TEST(RequestFormTest, MessagesBody) {
  HTTPRequest req = sent("anthropic", conversation());
  EXPECT_EQ(req.path, "/v1/messages");
  EXPECT_EQ(req.Header("anthropic-version"), "2023-06-01");
  // The tool input goes out as the model wrote it.
  EXPECT_NE(req.body.find(R"("input":{"path":"a.txt","offset": 10.0})"), std::string::npos)
      << req.body;
  Value b = BodyOf(req);
  Value want = Value::parse(R"({
    "model": "m-1",
    "max_tokens": 100,
    "system": [{"type": "text", "text": "Be brief."}],
    "messages": [
      {"role": "user", "content": [
        {"type": "text", "text": "Look"},
        {"type": "image", "source": {"type": "base64", "media_type": "image/png", "data": "iVBORw=="}}]},
      {"role": "assistant", "content": [
        {"type": "text", "text": "Reading."},
        {"type": "tool_use", "id": "call_1", "name": "files_read", "input": {"path":"a.txt","offset":10.0}}]},
      {"role": "user", "content": [
        {"type": "tool_result", "tool_use_id": "call_1", "content": [{"type": "text", "text": "file body"}]},
        {"type": "text", "text": "Thanks"}]}],
    "stream": true,
    "temperature": 0.25,
    "stop_sequences": ["END"],
    "tools": [{"name": "files_read", "description": "Read a file.",
      "input_schema": {"type":"object","properties":{"path":{"type":"string"}},"required":["path"],"additionalProperties":false}}],
    "tool_choice": {"type": "auto"},
    "thinking": {"type": "disabled"}
  })");
  EXPECT_EQ(b, want) << b.dump(2);
}

// Generate-content form. The model name sits in the target, the assistant role becomes "model",
// and the tool result becomes a functionResponse. That response takes its name from the matching
// call_1 and carries the text under "result". Disabled thinking becomes a zero thinking budget.
TEST(RequestFormTest, GenerateContentBody) {
  HTTPRequest req = sent("gemini", conversation());
  EXPECT_EQ(req.target, "/v1beta/models/m-1:streamGenerateContent?alt=sse");
  // Same verbatim check as for the messages form, here on the functionCall args.
  EXPECT_NE(req.body.find(R"("args":{"path":"a.txt","offset": 10.0})"), std::string::npos)
      << req.body;
  Value b = BodyOf(req);
  Value want = Value::parse(R"({
    "contents": [
      {"role": "user", "parts": [{"text": "Look"}, {"inlineData": {"mimeType": "image/png", "data": "iVBORw=="}}]},
      {"role": "model", "parts": [{"text": "Reading."},
        {"functionCall": {"id": "call_1", "name": "files_read", "args": {"path":"a.txt","offset":10.0}}}]},
      {"role": "user", "parts": [
        {"functionResponse": {"id": "call_1", "name": "files_read", "response": {"result": "file body"}}},
        {"text": "Thanks"}]}],
    "systemInstruction": {"parts": [{"text": "Be brief."}]},
    "tools": [{"functionDeclarations": [{"name": "files_read", "description": "Read a file.",
      "parametersJsonSchema": {"type":"object","properties":{"path":{"type":"string"}},"required":["path"],"additionalProperties":false}}]}],
    "toolConfig": {"functionCallingConfig": {"mode": "AUTO"}},
    "generationConfig": {"maxOutputTokens": 100, "temperature": 0.25, "stopSequences": ["END"],
      "thinkingConfig": {"thinkingBudget": 0}}
  })");
  EXPECT_EQ(b, want) << b.dump(2);
}

// ProviderOptions are merged into the body, and a member of the same name is replaced rather than
// added twice. For gemini the request's temperature lives inside generationConfig, so only top_k
// is checked at top level.
TEST(RequestFormTest, ProviderOptionsReplaceMembersOfTheSameName) {
  for (const char* kind : {"compat", "anthropic", "gemini"}) {
    SCOPED_TRACE(kind);
    Request r = SimpleRequest();
    r.Temperature = 0.25;
    r.ProviderOptions = R"({"temperature": 1, "top_k": 5})";
    HTTPRequest req = sent(kind, r);
    Value b = BodyOf(req);  // a duplicated member would be refused here
    EXPECT_EQ(b["top_k"], 5);
    if (std::string_view(kind) != "gemini") {
      EXPECT_EQ(b["temperature"], 1);
    }

    // Options that are not a JSON object make Stream fail with a Request error before anything is
    // sent; the server counts zero requests.
    r.ProviderOptions = "[1]";
    HTTPServer srv;
    auto s = MustProvider(kind, ConfigFor(srv))->Stream(Background(), r);
    ASSERT_FALSE(s);
    EXPECT_EQ(As<ClientError>(s.error())->Kind, ErrorKind::Request);
    EXPECT_EQ(srv.RequestCount(), 0u);
  }
}

// A reasoning block streamed with a signature must go back with that signature when the assistant
// turn is replayed in the next request.
TEST(RequestFormTest, AnthropicReasoningSignatureGoesBackWithItsBlock) {
  HTTPServer srv;
  // Block 0 is thinking, filled by a thinking delta and then a signature delta. Block 1 is text
  // that arrives whole in its start event.
  srv.Reply(
      "POST", "/v1/messages",
      NamedSSE({
          {"message_start", R"({"type":"message_start","message":{"model":"m-1"}})"},
          {"content_block_start",
           R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":""}})"},
          {"content_block_delta",
           R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"Let me see."}})"},
          {"content_block_delta",
           R"({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"sig-42"}})"},
          {"content_block_stop", R"({"type":"content_block_stop","index":0})"},
          {"content_block_start",
           R"({"type":"content_block_start","index":1,"content_block":{"type":"text","text":"Done."}})"},
          {"content_block_stop", R"({"type":"content_block_stop","index":1})"},
          {"message_delta", R"({"type":"message_delta","delta":{"stop_reason":"end_turn"}})"},
          {"message_stop", R"({"type":"message_stop"})"},
      }));
  auto provider = MustProvider("anthropic", ConfigFor(srv, "anthropic"));
  // Chat collects the streamed answer into finished blocks. Only the reasoning text is checked
  // here; the signature is checked when it goes back out.
  auto first = provider->Chat(Background(), SimpleRequest());
  ASSERT_TRUE(first) << first.error().Text();
  ASSERT_EQ(first->Blocks.size(), 2u);
  EXPECT_EQ(first->Blocks[0].Type, BlockType::Reasoning);
  EXPECT_EQ(first->Blocks[0].Text, "Let me see.");
  EXPECT_EQ(first->Blocks[1].Text, "Done.");

  Request next = SimpleRequest();
  // The returned blocks go back unchanged as the assistant turn, followed by a new user message.
  next.Messages.push_back(Message{Role::Assistant, first->Blocks});
  next.Messages.push_back(Message{Role::User, {TextBlock("More")}});
  ASSERT_TRUE(provider->Chat(Background(), next));
  Value b = BodyOf(srv.Requests().back());
  // The first content item of the replayed assistant turn must be a thinking block carrying both
  // the reasoning text and "sig-42".
  EXPECT_EQ(b["messages"][1]["content"][0],
            Value::parse(R"({"type":"thinking","thinking":"Let me see.","signature":"sig-42"})"));
}

}  // namespace
}  // namespace qv::llm
