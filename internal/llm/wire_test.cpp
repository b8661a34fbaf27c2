/*
 * Checks the exact JSON text of every block form, plus messages, requests and usage, and that
 * decoding gives back an equal value. It also checks what encoding and decoding refuse: invalid
 * embedded JSON, unknown types or roles, non-objects, truncated text and bad Base64.
 */
#include "internal/llm/wire.h"

#include <gtest/gtest.h>

namespace qv::llm {
namespace {

TEST(WireTest, BlocksHaveTheirFixedFormAndRoundTrip) {
  Block text = TextBlock("a <b> & c");
  // The "1.0" in the extra must come back unchanged, which shows embedded JSON is kept as raw
  // text.
  text.Annotations = {Annotation{"url_citation", "", "https://x.test/", R"({"start": 1.0})"}};
  text.Logprobs = "[-0.5]";
  text.State = ProviderState{"anthropic", "", R"({"signature":"s"})"};
  text.Cache = CacheControl{"1h"};
  Block reasoning = ReasoningBlock("hmm");
  reasoning.Summary = true;
  Block image = ImageBlock("\x89PNG", "image/png");
  image.Detail = "low";
  Block use = ToolUseBlock("c1", "files_read", R"({"n": 1.50})");
  Block result = ToolResultBlock("c1", {TextBlock("ok"), ImageBlock("\x01", "image/gif")}, true);
  // An empty but present cache must encode as "cache":{} and decode back as present.
  result.Cache = CacheControl{};
  Block ref;
  ref.Type = BlockType::ToolReference;
  ref.ToolName = "web_fetch";

  struct Case {
    Block block;
    const char* json;
  };
  const Case cases[] = {
      {text,
       R"({"type":"text","text":"a \u003cb\u003e \u0026 c","annotations":[{"type":"url_citation","url":"https://x.test/","extra":{"start": 1.0}}],"logprobs":[-0.5],"state":{"provider":"anthropic","data":{"signature":"s"}},"cache":{"ttl":"1h"}})"},
      {reasoning, R"({"type":"reasoning","text":"hmm","summary":true})"},
      {image, R"({"type":"image","data":"iVBORw==","mime":"image/png","detail":"low"})"},
      {use, R"({"type":"tool_use","id":"c1","name":"files_read","arguments":"{\"n\": 1.50}"})"},
      {result,
       R"({"type":"tool_result","tool_use_id":"c1","content":[{"type":"text","text":"ok"},{"type":"image","data":"AQ==","mime":"image/gif"}],"is_error":true,"cache":{}})"},
      {ref, R"({"type":"tool_reference","tool_name":"web_fetch"})"},
      {TextBlock(""), R"({"type":"text","text":""})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto enc = EncodeBlock(c.block);
    ASSERT_TRUE(enc) << enc.error().Text();
    EXPECT_EQ(*enc, c.json);
    auto dec = DecodeBlock(*enc);
    ASSERT_TRUE(dec) << dec.error().Text();
    EXPECT_EQ(*dec, c.block);
  }

  auto many = EncodeBlocks({use, ref});
  ASSERT_TRUE(many);
  auto back = DecodeBlocks(*many);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, (std::vector<Block>{use, ref}));
  // No blocks encode as null, and null decodes to no blocks.
  EXPECT_EQ(*EncodeBlocks({}), "null");
  EXPECT_TRUE(DecodeBlocks("null")->empty());
}

TEST(WireTest, RefusesWhatCannotBeStoredOrRead) {
  Block bad = TextBlock("x");
  bad.Logprobs = "{not json";
  EXPECT_FALSE(EncodeBlock(bad));
  Block badState = ReasoningBlock("x");
  badState.State = ProviderState{"p", "", "[1,"};
  EXPECT_FALSE(EncodeBlocks({badState}));

  // Each input fails for its own reason: unknown type, no type, not an object, truncated JSON,
  // invalid Base64.
  for (const char* text : {R"({"type":"video"})", R"({"text":"no type"})", "[]", "{",
                           R"({"type":"image","data":"!!"})"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(DecodeBlock(text));
  }
  // Unknown members are ignored.
  auto b = DecodeBlock(R"({"type":"text","text":"t","future":1})");
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, TextBlock("t"));
}

TEST(WireTest, MessagesRequestsAndUsage) {
  Message m{Role::Tool, {ToolResultBlock("c1", {TextBlock("ok")})}};
  auto enc = EncodeMessage(m);
  ASSERT_TRUE(enc);
  EXPECT_EQ(
      *enc,
      R"({"role":"tool","blocks":[{"type":"tool_result","tool_use_id":"c1","content":[{"type":"text","text":"ok"}]}]})");
  EXPECT_EQ(*DecodeMessage(*enc), m);
  // A message with no blocks writes "blocks":null.
  EXPECT_EQ(*EncodeMessage(Message{Role::User, {}}), R"({"role":"user","blocks":null})");
  EXPECT_FALSE(DecodeMessage(R"({"role":"robot","blocks":null})"));

  Request r;
  r.Model = "m";
  // A request with only a model writes just "model" and a null "messages".
  EXPECT_EQ(*EncodeRequest(r), R"({"model":"m","messages":null})");
  r.Messages = {Message{Role::User, {TextBlock("hi")}}};
  r.MaxTokens = 5;
  // An explicit zero temperature must appear in the output, unlike a zero `MaxTokens`.
  r.Temperature = 0;
  r.Stop = {"x"};
  // The empty description is left out. `Strict` set and `Deferred` unset give only "strict":true.
  r.Tools = {ToolDef{"t", "", R"({"type":"object"})", true, false}};
  r.ToolChoice = ToolChoice{"tool", "t"};
  r.ResponseFormat = ResponseFormat{"json_schema", R"({"name":"n","schema":{}})"};
  r.Thinking = Thinking{};
  r.Thinking->Disabled = true;
  r.ProviderOptions = R"({"seed":7})";
  EXPECT_EQ(
      *EncodeRequest(r),
      R"({"model":"m","messages":[{"role":"user","blocks":[{"type":"text","text":"hi"}]}],"max_tokens":5,"temperature":0,"stop":["x"],"tools":[{"name":"t","parameters":{"type":"object"},"strict":true}],"tool_choice":{"mode":"tool","name":"t"},"response_format":{"type":"json_schema","json_schema":{"name":"n","schema":{}}},"thinking":{"disabled":true},"provider_options":{"seed":7}})");
  // Invalid provider options must fail the whole encoding.
  r.ProviderOptions = "{";
  EXPECT_FALSE(EncodeRequest(r));

  // The zero cache-write counts are left out of the expected text.
  Usage u{10, 5, 2, 3, 0, 0};
  EXPECT_EQ(EncodeUsage(u),
            R"({"input_tokens":10,"output_tokens":5,"reasoning_tokens":2,"cache_read_tokens":3})");
  EXPECT_EQ(*DecodeUsage(EncodeUsage(u)), u);
  EXPECT_EQ(EncodeUsage(Usage{}), "{}");
}

}  // namespace
}  // namespace qv::llm
