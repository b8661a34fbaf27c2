// The provider clients against loopback servers that play each service's protocol.

#include "internal/llm/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "internal/base/base64.h"
#include "internal/base/gofmt.h"
#include "internal/base/sync.h"
#include "internal/llm/peers_test.h"
#include "internal/net/url.h"
#include "internal/security/key_scrub_testing.h"

namespace qv::llm {
namespace {

using namespace testpeers;

// One scripted answer per protocol: a little text, then one tool call whose arguments arrive
// in fragments (numbers written in ways a parser would change), then usage.
constexpr std::string_view toolArgs = R"({"n": 1.50, "big": 12345678901234567890, "e": 1e2})";

// Scripts a chat-completions stream. The text arrives as "Hel" then "lo". The tool call's id and
// name come in its first fragment, and its arguments arrive as two later fragments at index 0. A
// finish chunk follows, then a usage-only chunk with empty choices (11 prompt, 7 completion, 4
// cached), and the [DONE] marker that ends it.
HTTPReply chatAnswer() {
  return qv::testing::SSEReply({
      R"({"id":"c1","model":"m-1-0610","choices":[{"index":0,"delta":{"role":"assistant","content":"Hel"}}]})",
      R"({"choices":[{"index":0,"delta":{"content":"lo"}}]})",
      R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"call_9","type":"function","function":{"name":"files_read","arguments":""}}]}}]})",
      R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{\"n\": 1.50, \"big\": "}}]}}]})",
      R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"12345678901234567890, \"e\": 1e2}"}}]}}]})",
      R"({"choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})",
      R"({"choices":[],"usage":{"prompt_tokens":11,"completion_tokens":7,"prompt_tokens_details":{"cached_tokens":4}}})",
      "[DONE]",
  });
}

// Scripts the named-event stream. Usage is split: message_start gives 5 input, 4 cache-read and 2
// cache-write tokens, and message_delta gives 7 output. The test expects 11 input tokens, which is
// 5 + 4 + 2. The ping between the blocks must produce no event of its own.
HTTPReply messagesAnswer() {
  return NamedSSE({
      {"message_start",
       R"({"type":"message_start","message":{"id":"m","model":"m-1-0610","usage":{"input_tokens":5,"cache_read_input_tokens":4,"cache_creation_input_tokens":2,"output_tokens":1}}})"},
      {"content_block_start",
       R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"},
      {"ping", R"({"type":"ping"})"},
      {"content_block_delta",
       R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hel"}})"},
      {"content_block_delta",
       R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"lo"}})"},
      {"content_block_stop", R"({"type":"content_block_stop","index":0})"},
      {"content_block_start",
       R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"call_9","name":"files_read","input":{}}})"},
      {"content_block_delta",
       R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"n\": 1.50, \"big\": "}})"},
      {"content_block_delta",
       R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"12345678901234567890, \"e\": 1e2}"}})"},
      {"content_block_stop", R"({"type":"content_block_stop","index":1})"},
      {"message_delta",
       R"({"type":"message_delta","delta":{"stop_reason":"tool_use"},"usage":{"output_tokens":7}})"},
      {"message_stop", R"({"type":"message_stop"})"},
  });
}

// Scripts three whole response objects with no closing marker. The function call comes complete,
// with "args" already an object, so it yields a single "args:1" event. The default expected list
// fits this case.
HTTPReply generateAnswer() {
  return qv::testing::SSEReply({
      R"({"candidates":[{"content":{"role":"model","parts":[{"text":"Hel"}]}}],"modelVersion":"m-1-0610"})",
      R"({"candidates":[{"content":{"role":"model","parts":[{"text":"lo"}]}}]})",
      R"({"candidates":[{"content":{"role":"model","parts":[{"functionCall":{"id":"call_9","name":"files_read","args":{"n": 1.50, "big": 12345678901234567890, "e": 1e2}}}]},"finishReason":"STOP"}],"usageMetadata":{"promptTokenCount":11,"candidatesTokenCount":7,"cachedContentTokenCount":4}})",
  });
}

// One row per service: the provider kind, the path the server answers on, the scripted answer, and
// the header the key must arrive in with its exact value.
struct Protocol {
  const char* kind;
  const char* path;  // where the request must go
  HTTPReply (*answer)();
  const char* authHeader;
  const char* authValue;
};

// The chat style sends the key behind "Bearer "; the other two send it bare in their own header.
const Protocol protocols[] = {
    {"openai", "/chat/completions", chatAnswer, "Authorization", "Bearer sk-test-key-123456"},
    {"anthropic", "/v1/messages", messagesAnswer, "x-api-key", "sk-test-key-123456"},
    {"gemini", "/v1beta/models/m-1:streamGenerateContent", generateAnswer, "x-goog-api-key",
     "sk-test-key-123456"},
};

TEST(ProviderClientTest, EachProtocolStreamsTextAToolCallUsageAndDone) {
  for (const Protocol& p : protocols) {
    SCOPED_TRACE(p.kind);
    // A fresh server for each protocol, so RequestCount and Requests()[0] see only this protocol's
    // call.
    HTTPServer srv;
    srv.Reply("POST", p.path, p.answer());
    ClientConfig cfg = ConfigFor(srv, "peer");
    cfg.UserAgent = "qv-test/1";
    cfg.ExtraHeaders = {{"x-session", "ses_abc"}};
    auto provider = MustProvider(p.kind, std::move(cfg));
    ASSERT_TRUE(provider);

    // Stream only opens the answer; the events are read by Drain below, and d.err holds a failure
    // met while reading them.
    auto s = provider->Stream(Background(), SimpleRequest());
    ASSERT_TRUE(s) << s.error().Text();
    Drained d = Drain(**s);
    ASSERT_FALSE(d.err) << d.err.Text();
    std::vector<std::string> want = {"start:0", "text:0", "text:0", "end:0", "start:1",
                                     "args:1",  "end:1",  "usage",  "done"};
    // The chat stream sends the arguments in two fragments, so two "args:1" events appear where
    // the other service shows one.
    if (std::string_view(p.kind) == "openai") {
      want = {"start:0", "text:0", "text:0", "end:0", "start:1",
              "args:1",  "args:1", "end:1",  "usage", "done"};
    }
    // The leading usage event shifts every later index by one, which `first` below accounts for.
    if (std::string_view(p.kind) == "anthropic") {
      // The input tokens are reported as soon as the answer starts.
      want = {"usage",  "start:0", "text:0", "text:0", "end:0", "start:1",
              "args:1", "args:1",  "end:1",  "usage",  "done"};
    }
    EXPECT_EQ(Kinds(d.events), want);

    // For example, the tool block's start is at index 4 for the chat and generate streams and at
    // index 5 (1 + 4) for the anthropic stream.
    size_t first = std::string_view(p.kind) == "anthropic" ? 1 : 0;
    const Event& toolStart = d.events[first + 4];
    ASSERT_TRUE(toolStart.Block);
    EXPECT_EQ(toolStart.Block->Type, BlockType::ToolUse);
    EXPECT_EQ(toolStart.Block->ID, "call_9");
    EXPECT_EQ(toolStart.Block->Name, "files_read");
    // Every expected list ends with "end:1", "usage", "done", so the tool block's end is always
    // third from last.
    const Event& toolEnd = d.events[d.events.size() - 3];
    ASSERT_TRUE(toolEnd.Block);
    // The arguments are the bytes the model wrote, numbers untouched.
    EXPECT_EQ(toolEnd.Block->Arguments, toolArgs);
    const Event& textEnd = d.events[first + 3];
    ASSERT_TRUE(textEnd.Block);
    EXPECT_EQ(textEnd.Block->Text, "Hello");

    // The last usage event holds the totals. For the anthropic stream this means the 11 input
    // tokens from message_start are still reported after message_delta, which gave only output
    // tokens.
    const Usage& u = d.events[d.events.size() - 2].Usage;
    EXPECT_EQ(u.InputTokens, 11);
    EXPECT_EQ(u.OutputTokens, 7);
    EXPECT_EQ(u.CacheReadTokens, 4);
    const Done& done = d.events.back().Done;
    EXPECT_EQ(done.FinishReason, FinishToolUse);
    EXPECT_EQ(done.Provider, "peer");
    EXPECT_EQ(done.Model, "m-1-0610");

    // Exactly one request per stream: nothing is retried or sent twice.
    ASSERT_EQ(srv.RequestCount(), 1u);
    HTTPRequest req = srv.Requests()[0];
    EXPECT_EQ(req.Header(p.authHeader), p.authValue);
    EXPECT_EQ(req.Header("User-Agent"), "qv-test/1");
    EXPECT_EQ(req.Header("x-session"), "ses_abc");
    EXPECT_EQ(req.Header("Accept"), "text/event-stream");
    EXPECT_FALSE(req.body.empty());
    // The key travels only in its header.
    EXPECT_EQ(req.body.find("sk-test-key"), std::string::npos) << "the key is never in the body";
  }
}

TEST(ProviderClientTest, ChatCollectsTheStreamIntoOneAnswer) {
  for (const Protocol& p : protocols) {
    SCOPED_TRACE(p.kind);
    HTTPServer srv;
    srv.Reply("POST", p.path, p.answer());
    // NewClient wraps the provider; Chat must join the deltas into whole blocks, e.g. "Hel" + "lo"
    // into one "Hello" text block.
    auto client = NewClient(MustProvider(p.kind, ConfigFor(srv)));
    ASSERT_TRUE(client);
    auto r = (*client)->Chat(Background(), SimpleRequest());
    ASSERT_TRUE(r) << r.error().Text();
    ASSERT_EQ(r->Blocks.size(), 2u);
    EXPECT_EQ(r->Blocks[0], TextBlock("Hello"));
    EXPECT_EQ(r->Blocks[1].Arguments, toolArgs);
    EXPECT_EQ(r->FinishReason, FinishToolUse);
    EXPECT_EQ(r->Usage.OutputTokens, 7);
    EXPECT_EQ(r->Model, "m-1-0610");
  }
}

TEST(ProviderClientTest, TheKeyFunctionRunsBeforeEveryRequest) {
  HTTPServer srv;
  srv.Reply("POST", "/chat/completions", chatAnswer());
  ClientConfig cfg = ConfigFor(srv);
  // The counter is shared through a pointer, so every copy of the lambda counts into the same
  // atomic.
  auto calls = std::make_shared<std::atomic<int>>(0);
  cfg.Key = [calls](const Context&) -> Result<std::string> {
    // Each call returns a different key, so the two Authorization headers prove the function ran
    // once per request rather than once per provider.
    return "key-number-" + std::to_string(++*calls);
  };
  auto provider = MustProvider("compat", std::move(cfg));
  for (int i = 0; i < 2; ++i) {
    auto r = provider->Chat(Background(), SimpleRequest());
    ASSERT_TRUE(r) << r.error().Text();
  }
  EXPECT_EQ(calls->load(), 2);
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer key-number-1");
  EXPECT_EQ(reqs[1].Header("Authorization"), "Bearer key-number-2");

  // A failing key function fails the call with its own error, and nothing is sent.
  static constinit const Sentinel errNoKey{"test: no key"};
  ClientConfig failing = ConfigFor(srv);
  failing.Key = [](const Context&) -> Result<std::string> { return errNoKey; };
  auto r = MustProvider("compat", std::move(failing))->Chat(Background(), SimpleRequest());
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), errNoKey));
  // The count is still 2 from the loop above: the failing key function stopped the call before any
  // request went out.
  EXPECT_EQ(srv.RequestCount(), 2u);

  // An empty key sends no key header at all (a local server without keys).
  ClientConfig keyless = ConfigFor(srv);
  keyless.Key = nullptr;
  ASSERT_TRUE(MustProvider("ollama", std::move(keyless))->Chat(Background(), SimpleRequest()));
  // Header yields an empty string when the header is absent.
  EXPECT_FALSE(srv.Requests().back().Header("Authorization").size());
}

TEST(ProviderClientTest, FailuresCarryTheirKindAndNeverTheKey) {
  const std::string key = "sk-live-secret-998877";
  struct Case {
    const char* name;
    const char* kind;
    HTTPReply reply;
    ErrorKind want;
    int status;
  };
  // A 401 whose body repeats the key; the key must not reach the error text.
  HTTPReply echoKey;
  echoKey.status = 401;
  echoKey.content_type = "application/json";
  echoKey.body = R"({"error":{"message":"Incorrect API key provided: sk-live-secret-998877"}})";
  // Port 1 on loopback is only the redirect's target. The expected Status 302, together with one
  // request per case, shows the redirect is reported rather than followed.
  HTTPReply redirect;
  redirect.status = 302;
  redirect.headers = {{"Location", "http://127.0.0.1:1/elsewhere"}};
  // The normal chat answer cut short through drop_after; a broken transfer counts as a Network
  // failure with no status.
  HTTPReply dropped = chatAnswer();
  dropped.drop_after = 3;
  // A chunk with no [DONE] after it. A body that simply ends is treated like a dropped connection,
  // not as a finished answer.
  HTTPReply noDone =
      qv::testing::SSEReply({R"({"choices":[{"index":0,"delta":{"content":"Hel"}}]})"});
  // An error object that arrives after text has begun. Its "code" 502 becomes the Status even
  // though the HTTP answer itself succeeded.
  HTTPReply midError =
      qv::testing::SSEReply({R"({"choices":[{"index":0,"delta":{"content":"Hel"}}]})",
                             R"({"error":{"message":"upstream overloaded","code":502}})"});
  // The test expects an overloaded_error event to surface as Status 529.
  HTTPReply anthropicError = NamedSSE(
      {{"message_start", R"({"type":"message_start","message":{"model":"m"}})"},
       {"error",
        R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})"}});
  // message_start with no message_stop: the stream ended early, so the failure is Network.
  HTTPReply anthropicCut =
      NamedSSE({{"message_start", R"({"type":"message_start","message":{"model":"m"}})"}});
  // A chunk that cannot be parsed is a Protocol failure, unlike a cut or a service error.
  HTTPReply notJSON = qv::testing::SSEReply({"{broken"});
  const Case cases[] = {
      {"status echoing the key", "openai", echoKey, ErrorKind::Status, 401},
      {"redirect is the answer", "openai", redirect, ErrorKind::Status, 302},
      {"connection dropped", "openai", dropped, ErrorKind::Network, 0},
      {"body ends without done", "compat", noDone, ErrorKind::Network, 0},
      {"error chunk mid-stream", "openrouter", midError, ErrorKind::Status, 502},
      {"anthropic error event", "anthropic", anthropicError, ErrorKind::Status, 529},
      {"anthropic cut short", "anthropic", anthropicCut, ErrorKind::Network, 0},
      {"chunk is not JSON", "compat", notJSON, ErrorKind::Protocol, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HTTPServer srv;
    // The cases mix kinds whose paths differ, so the reply is registered for "*".
    srv.Reply("POST", "*", c.reply);
    auto provider = MustProvider(c.kind, ConfigFor(srv, "peer", key));
    Result<Response> r = provider->Chat(Background(), SimpleRequest());
    ASSERT_FALSE(r);
    // Every failure must be a ClientError so that Kind and Status can be checked. A nullptr here
    // means some other error type leaked out.
    const ClientError* ce = As<ClientError>(r.error());
    ASSERT_NE(ce, nullptr) << r.error().Text();
    EXPECT_EQ(ce->Kind, c.want) << r.error().Text();
    EXPECT_EQ(ce->Status, c.status);
    EXPECT_EQ(r.error().Text().find(key), std::string::npos) << r.error().Text();
    EXPECT_EQ(srv.RequestCount(), 1u) << "a redirect is never followed";
  }
}

TEST(ProviderClientTest, AnEchoedKeyIsRemovedInEveryFormItTakes) {
  // A key holding bytes that a URL encoder escapes and whose Base64 form has '+' and '/'.
  const std::string key = "sk-live/secret+99>8877=";
  // Builds a 401 JSON error whose message embeds the given text verbatim.
  auto refused = [](std::string message) {
    HTTPReply r;
    r.status = 401;
    r.content_type = "application/json";
    r.body = R"({"error":{"message":")" + message + R"("}})";
    return r;
  };
  HTTPReply redirect;
  redirect.status = 302;
  // The key appears only query-escaped inside the Location, so scrubbing the raw form alone would
  // miss it.
  redirect.headers = {{"Location", "http://127.0.0.1:1/login?api_key=" + net::QueryEscape(key)}};
  struct Case {
    const char* name;
    HTTPReply reply;
    std::string echoed;
  };
  // Base64 works in groups of 3 bytes. The prefixes "me:", "abc:" and "user:" are 3, 4 and 5 bytes
  // long, so the key starts at offsets 0, 1 and 2 within a group, and each start gives a different
  // encoding of the key's bytes.
  const Case cases[] = {
      {"as written", refused("bad key " + key), key},
      {"percent-encoded in a redirect", redirect, net::QueryEscape(key)},
      // The three places a key can start within a Base64 group.
      {"Base64, after 3 bytes", refused("Basic " + Base64Encode("me:" + key)),
       Base64Encode("me:" + key)},
      {"Base64, after 4 bytes", refused("Basic " + Base64Encode("abc:" + key)),
       Base64Encode("abc:" + key)},
      {"Base64, after 5 bytes", refused("Basic " + Base64Encode("user:" + key)),
       Base64Encode("user:" + key)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HTTPServer srv;
    srv.Reply("POST", "*", c.reply);
    Result<Response> r =
        MustProvider("openai", ConfigFor(srv, "peer", key))->Chat(Background(), SimpleRequest());
    ASSERT_FALSE(r);
    const std::string text = r.error().Text();
    // Neither the raw key nor the echoed form may survive, and the marker must show where the key
    // was.
    EXPECT_EQ(text.find(key), std::string::npos) << text;
    EXPECT_EQ(text.find(c.echoed), std::string::npos) << text;
    EXPECT_NE(text.find("[redacted-credential]"), std::string::npos) << text;
  }
}

// An error text is cut to a limit (300 characters of a body or a stream's error, 200 of a
// redirect's address); the key is scrubbed from the whole text before the cut, so a key that
// straddles the cut leaves nothing of itself, as written or encoded. Each place is tried with the
// key cut in its middle; the tests of the scrub itself go through every offset.
TEST(ProviderClientTest, AKeyAcrossTheCutOfAnErrorTextLeavesNothing) {
  const std::string key = "sk-live/secret+99>8877=";
  const std::string asWritten = key, urlEncoded = net::QueryEscape(key);
  // The same key with some characters written as JSON escapes, including an escaped slash.
  const std::string jsonEscaped = R"(sk\u002Dlive\/secret+99\u003e8877=)";
  // Percent escapes, JSON escapes and mixed-case hex all in one form, so the scrub must recognise
  // each encoding inside the same token.
  const std::string mixed = R"(sk%2dlive\/secret%2B99\u003E8877%3d)";
  auto plainBody = [](const std::string& said) {
    HTTPReply r;
    r.status = 401;
    r.content_type = "text/plain";
    r.body = said;
    return r;
  };
  // A text chunk first, so the error arrives mid-stream with code 502, as in the earlier midError
  // case.
  auto streamError = [](const std::string& said) {
    return qv::testing::SSEReply({R"({"choices":[{"index":0,"delta":{"content":"Hel"}}]})",
                                  R"({"error":{"message":")" + said + R"(","code":502}})"});
  };
  auto redirect = [](const std::string& said) {
    HTTPReply r;
    r.status = 302;
    r.headers = {{"Location", said}};
    return r;
  };
  auto asIs = [](const std::string& excerpt) { return excerpt; };
  // A redirect's excerpt is quoted inside a sentence, so the expected message is built the same
  // way.
  auto quoted = [](const std::string& excerpt) {
    return "a redirect to " + Quote(excerpt) + ", which is not followed";
  };
  struct Case {
    const char* name;
    const char* kind;
    std::function<HTTPReply(const std::string&)> reply;
    // Where the excerpt is cut: 300 for bodies and stream errors, 200 for a redirect's address.
    size_t cut;
    std::string echoed;
    std::function<std::string(const std::string&)> shown;  // the message around the excerpt
  };
  const Case cases[] = {
      {"body, as written", "openai", plainBody, 300, asWritten, asIs},
      {"body, URL-encoded", "openai", plainBody, 300, urlEncoded, asIs},
      {"body, JSON-escaped", "openai", plainBody, 300, jsonEscaped, asIs},
      {"body, mixed", "openai", plainBody, 300, mixed, asIs},
      {"stream error, as written", "openrouter", streamError, 300, asWritten, asIs},
      {"stream error, URL-encoded", "openrouter", streamError, 300, urlEncoded, asIs},
      {"redirect, URL-encoded", "openai", redirect, 200, urlEncoded, quoted},
      {"redirect, mixed", "openai", redirect, 200, mixed, quoted},
  };
  // One server for every case; each iteration replaces its reply before the call.
  HTTPServer srv;
  for (const Case& c : cases) {
    auto client = MustProvider(c.kind, ConfigFor(srv, "peer", key));
    SCOPED_TRACE(c.name);
    // Places the echoed form across the cut. For example, the raw key is 23 characters long, so
    // before holds 300 - 11 = 289 x's and the key covers positions 289 to 311, straddling 300.
    const std::string before(c.cut - c.echoed.size() / 2, 'x'), after(100, 'y');
    srv.Reply("POST", "*", c.reply(before + c.echoed + after));
    Result<Response> r = client->Chat(Background(), SimpleRequest());
    ASSERT_FALSE(r);
    const ClientError* ce = As<ClientError>(r.error());
    ASSERT_NE(ce, nullptr) << r.error().Text();
    // The service's text with the key in one piece replaced, then cut.
    const std::string whole = before + "[redacted-credential]" + after;
    EXPECT_EQ(ce->Message, c.shown(whole.substr(0, c.cut) + "…"));
  }

  // A body longer than the read limit (16 KiB), mostly blanks that collapse, with the key well
  // before the limit, across it, or in the last bytes read, which could have begun another key
  // and are dropped once the body is scrubbed (6 bytes for each of the key's): nothing of it is
  // left, and a key that ends before that tail shows as the marker. The tests of the scrub go
  // through every offset.
  constexpr size_t readLimit = 16384;
  // The body starts with head, and the blanks are padded so that the key's form begins exactly at
  // p.at.
  const std::string head = "bad key ";
  auto client = MustProvider("openai", ConfigFor(srv, "peer", key));
  for (const std::string& form : {asWritten, mixed}) {
    // KeyPlacesAroundTheReadLimit supplies the positions to try and, through p.shown, whether the
    // marker is expected to survive.
    for (const auto& p : security::testing::KeyPlacesAroundTheReadLimit(readLimit, key, form)) {
      SCOPED_TRACE(form + " " + p.name);
      // readLimit more blanks push "and more" past the read limit, so the service's text is always
      // truncated by the reader.
      srv.Reply("POST", "*",
                plainBody(head + std::string(p.at - head.size(), ' ') + form +
                          std::string(readLimit, ' ') + "and more"));
      Result<Response> r = client->Chat(Background(), SimpleRequest());
      ASSERT_FALSE(r);
      const ClientError* ce = As<ClientError>(r.error());
      ASSERT_NE(ce, nullptr) << r.error().Text();
      // The blanks collapse, so what is left is only the head, with or without the marker.
      EXPECT_EQ(ce->Message, p.shown ? "bad key [redacted-credential]" : "bad key");
    }
  }
}

TEST(ProviderClientTest, CancellingEndsAWaitingStreamAtOnce) {
  // The server's handler waits on these: they outlive the server, which joins it.
  qv::Event release;
  qv::Event gotFirst;
  HTTPServer srv;
  // `cancel` is captured by the server's handler, so it is the server thread that cancels the
  // caller's context.
  auto [ctx, cancel] = WithCancel(Background());
  HTTPReply slow = chatAnswer();
  // Waiting on the server's Done context lets the handler's waits end when the server shuts down,
  // even if an event is never set.
  const Context& done = srv.Done();
  // The service sends its first event and then goes quiet; the caller cancels meanwhile.
  slow.before_chunk = [&release, &gotFirst, &done, cancel = cancel](size_t i) {
    if (i != 1) return;
    gotFirst.Wait(done);
    cancel();
    release.Wait(done);
  };
  srv.Reply("POST", "/chat/completions", slow);
  auto provider = MustProvider("openai", ConfigFor(srv));
  auto s = provider->Stream(ctx, SimpleRequest());
  ASSERT_TRUE(s) << s.error().Text();
  // The first chunk is sent before the handler stalls, so this Next succeeds.
  Result<Event> next = (*s)->Next();
  ASSERT_TRUE(next) << next.error().Text();
  // Lets the handler go on to cancel; any order other than first event, then cancel would make the
  // timing meaningless.
  gotFirst.Set();

  auto start = std::chrono::steady_clock::now();
  while (next) next = (*s)->Next();
  auto waited = std::chrono::steady_clock::now() - start;
  // Released only after timing, so the measured wait cannot include the handler's release; this
  // also lets the server finish and join.
  release.Set();
  EXPECT_TRUE(Is(next.error(), ErrCanceled)) << next.error().Text();
  const ClientError* ce = As<ClientError>(next.error());
  ASSERT_NE(ce, nullptr);
  EXPECT_EQ(ce->Kind, ErrorKind::Canceled);
  // A loose bound that still fails if the cancellation is not seen while the stream is waiting.
  EXPECT_LT(waited, std::chrono::seconds(5));
  // The failure stays.
  EXPECT_TRUE(Is((*s)->Next().error(), ErrCanceled));
}

TEST(ProviderClientTest, ReasoningArrivesAsItsOwnBlockBeforeTheText) {
  struct Case {
    const char* kind;
    const char* field;
  };
  // Each kind reads reasoning from its own delta field name.
  const Case cases[] = {{"deepseek", "reasoning_content"}, {"openrouter", "reasoning"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    HTTPServer srv;
    std::string f = c.field;
    srv.Reply("POST", "/chat/completions",
              qv::testing::SSEReply({
                  R"({"choices":[{"index":0,"delta":{")" + f + R"(":"think"}}]})",
                  R"({"choices":[{"index":0,"delta":{")" + f + R"(":"ing"}}]})",
                  R"({"choices":[{"index":0,"delta":{"content":"Answer"}}]})",
                  R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})",
                  "[DONE]",
              }));
    auto s = MustProvider(c.kind, ConfigFor(srv))->Stream(Background(), SimpleRequest());
    ASSERT_TRUE(s);
    Drained d = Drain(**s);
    ASSERT_FALSE(d.err) << d.err.Text();
    // Reasoning and answer text are separate blocks: reasoning at index 0 is closed before the
    // text opens at index 1.
    EXPECT_EQ(Kinds(d.events),
              (std::vector<std::string>{"start:0", "reasoning:0", "reasoning:0", "end:0", "start:1",
                                        "text:1", "end:1", "done"}));
    // events[3] is "end:0", whose block holds the joined reasoning "think" + "ing".
    EXPECT_EQ(d.events[3].Block->Type, BlockType::Reasoning);
    EXPECT_EQ(d.events[3].Block->Text, "thinking");
    // The chat finish "stop" maps to FinishEnd.
    EXPECT_EQ(d.events.back().Done.FinishReason, FinishEnd);
  }
}

TEST(ProviderClientTest, ParallelToolCallsKeepTheirOwnBlocks) {
  HTTPServer srv;
  // The first chunk opens calls 0 and 1 together. The second gives their remaining fragments in
  // reverse order, so each fragment must be appended by its own index: "{\"p\":" + "1}" becomes
  // {"p":1}, and "{" + "}" becomes {}.
  srv.Reply(
      "POST", "/chat/completions",
      qv::testing::SSEReply({
          R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"a","function":{"name":"x","arguments":"{\"p\":"}},{"index":1,"id":"b","function":{"name":"y","arguments":"{"}}]}}]})",
          R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":1,"function":{"arguments":"}"}},{"index":0,"function":{"arguments":"1}"}}]}}]})",
          R"({"choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})",
          "[DONE]",
      }));
  auto r = MustProvider("compat", ConfigFor(srv))->Chat(Background(), SimpleRequest());
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(r->Blocks.size(), 2u);
  EXPECT_EQ(r->Blocks[0], ToolUseBlock("a", "x", R"({"p":1})"));
  EXPECT_EQ(r->Blocks[1], ToolUseBlock("b", "y", "{}"));
}

}  // namespace
}  // namespace qv::llm
