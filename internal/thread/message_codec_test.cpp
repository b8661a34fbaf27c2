/*
 * Tests the message codec through its four public functions. Encoding must leave empty fields out
 * and escape angle brackets, and every field must survive an encode-then-decode round trip.
 * Decoding must follow the member-name, unknown-member and unknown-block rules with the error
 * texts the header gives. The list functions must map no messages to "null" and put the failing
 * element's index ahead of its error. Messages come from textAt, so each has a fixed time.
 */
#include "internal/thread/message_codec.h"

#include <gtest/gtest.h>

#include "internal/thread/test_messages_test.h"

namespace qv::thread {
namespace {

using agentcore::AgentMessage;

TEST(MessageCodec, EmptyFieldsAreLeftOutAndEveryFieldRoundTrips) {
  AgentMessage plain = textAt(llm::Role::User, "hi <there>", 1);
  Result<std::string> text = EncodeMessage(plain);
  ASSERT_TRUE(text) << text.error().Text();
  EXPECT_EQ(text->rfind("{\"role\":\"user\",\"blocks\":[{\"type\":\"text\",\"text\":\"hi "
                        "\\u003cthere\\u003e\"}],\"time\":\"",
                        0),
            0u)
      << *text;
  // An empty Kind is left out as a member entirely, not written as an empty string.
  EXPECT_EQ(text->find("kind"), std::string::npos);

  AgentMessage full = textAt(llm::Role::Assistant, "answer", 2, "summary");
  full.Blocks.push_back(llm::ToolUseBlock("c1", "files_read", R"({"path":"a","n":1.50})"));
  full.Blocks.push_back(llm::ToolResultBlock("c1", {llm::TextBlock("body")}, /*isError=*/true));
  // The provider state carries raw JSON; the check after the loop proves "1e3" is kept byte for
  // byte rather than reformatted as a number.
  full.Blocks[0].State = llm::ProviderState{"anthropic", "m", R"({"sig":1e3})"};
  full.Stop = "end";
  full.Usage = llm::Usage{10, 5, 1, 2, 3, 0};
  full.Provider = "anthropic";
  full.Model = "claude";
  // A default-constructed message is included, so even a message with every field at its default
  // must decode back equal to itself.
  for (const AgentMessage& m : {plain, full, AgentMessage{}}) {
    Result<std::string> enc = EncodeMessage(m);
    ASSERT_TRUE(enc) << enc.error().Text();
    Result<AgentMessage> dec = DecodeMessage(*enc);
    ASSERT_TRUE(dec) << dec.error().Text() << "\n" << *enc;
    EXPECT_EQ(*dec, m) << *enc;
  }
  // Embedded JSON keeps its bytes.
  EXPECT_NE(EncodeMessage(full)->find(R"({"sig":1e3})"), std::string::npos);
}

TEST(MessageCodec, DecodingRules) {
  struct Case {
    const char* name;
    const char* json;
    const char* error;  // empty: decodes
  };
  // The expected error only has to appear somewhere in the error text; an empty text means the
  // case must decode, and "?" means any failure will do, so the wording for a bad time is not
  // pinned.
  const Case cases[] = {
      {"unknown first block",
       R"({"role":"user","blocks":[{"type":"video"}],"time":"2026-01-01T00:00:00Z"})",
       R"(block 0: unknown block type "video")"},
      {"unknown later block",
       R"({"role":"user","blocks":[{"type":"text","text":"a"},{"text":"b","type":"x\"y"}]})",
       R"(block 1: unknown block type "x\"y")"},
      {"block without type", R"({"role":"user","blocks":[{"text":"a"}]})",
       R"(block 0: unknown block type "")"},
      {"unknown role", R"({"role":"robot","blocks":null})", R"(unknown message role "robot")"},
      {"no role", R"({"blocks":null})", "message has no role"},
      {"trailing data", R"({"role":"user","blocks":null} x)", "invalid character"},
      {"not an object", R"([1])", "cannot unmarshal"},
      {"bad time", R"({"role":"user","blocks":null,"time":"yesterday"})", "?"},
      {"unknown members ignored", R"({"role":"user","blocks":null,"extra":{"a":[1]},"id":7})", ""},
      {"case-insensitive names", R"({"Role":"assistant","BLOCKS":[{"type":"text","text":"x"}]})",
       ""},
      {"cost beside the counts",
       R"({"role":"assistant","blocks":null,"usage":{"input_tokens":3,"cost":{"input":0.1,"output":0,"total":0.1}}})",
       ""},
      {"go zero time", R"({"role":"user","blocks":null,"time":"0001-01-01T00:00:00Z"})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<AgentMessage> m = DecodeMessage(c.json);
    if (std::string(c.error).empty()) {
      EXPECT_TRUE(m) << m.error().Text();
    } else if (std::string(c.error) == "?") {
      EXPECT_FALSE(m);
    } else {
      // ASSERT rather than EXPECT, because the next line reads m.error(), which a successful
      // result would not have.
      ASSERT_FALSE(m);
      EXPECT_NE(m.error().Text().find(c.error), std::string::npos) << m.error().Text();
    }
  }
  // cases[10] is "cost beside the counts" and cases[9] the case-insensitive one; reordering the
  // table breaks these indexes.
  Result<AgentMessage> usage = DecodeMessage(cases[10].json);
  ASSERT_TRUE(usage && usage->Usage);
  EXPECT_EQ(usage->Usage->InputTokens, 3);
  // "Role" in that case has to be matched without regard to case, giving Assistant rather than a
  // default.
  EXPECT_EQ(DecodeMessage(cases[9].json)->Role, llm::Role::Assistant);
}

TEST(MessageCodec, Lists) {
  // An empty vector encodes as "null", not "[]", and "null" decodes back to no messages.
  EXPECT_EQ(*EncodeMessages({}), "null");
  EXPECT_TRUE(DecodeMessages("null")->empty());
  std::vector<AgentMessage> two = {textAt(llm::Role::User, "a", 1),
                                   textAt(llm::Role::Assistant, "b", 2)};
  Result<std::vector<AgentMessage>> back = DecodeMessages(*EncodeMessages(two));
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, two);
  Result<std::vector<AgentMessage>> bad =
      DecodeMessages(R"([{"role":"user","blocks":null},{"role":"user","blocks":[{"type":"?"}]}])");
  ASSERT_FALSE(bad);
  // The element's own error is prefixed with its index in the array, here "message 1: ", ahead of
  // the block's place.
  EXPECT_EQ(bad.error().Text(), R"(message 1: block 0: unknown block type "?")");
}

}  // namespace
}  // namespace qv::thread
