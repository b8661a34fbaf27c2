/*
 * Tests the polishers against an in-process scripted model and a local HTTP server. The cases
 * cover the byte cap, tool calls and error events failing a block, the local clean-up's empty
 * system text, the one-way switch to the plain model after a 400 or 422, and the plan and problem
 * text that newDictationPolisher returns for each combination of settings. scriptedModel records
 * every message list it is asked with, so each case checks what was sent as well as what came
 * back.
 */
#include "cmd/quenlith-voice/dictation/dictation_polishers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "internal/i18n/messages.h"
#include "internal/llm/errors.h"
#include "internal/settings/config.h"
#include "internal/settings/keystore.h"
#include "internal/testing/http_server.h"

namespace qv::cmd {
namespace {

using qv::testing::HTTPReply;
using qv::testing::HTTPRequest;
using qv::testing::HTTPServer;

// Each call gives a new in-memory store holding one key. Set returns an error value, which must be
// empty.
std::shared_ptr<settings::KeyStore> keys() {
  std::shared_ptr<settings::KeyStore> s = settings::NewMemoryKeyStore();
  EXPECT_FALSE(s->Set("sk-polish-key-0001"));
  return s;
}

// A model that streams the given events and records the messages it was asked with.
class scriptedModel final : public core::Model {
 public:
  std::vector<core::ModelEvent> events;
  std::vector<std::vector<core::Message>> asked;
  Error Stream(const Context&, const std::vector<core::Message>& messages,
               const core::EmitFunc& emit) override {
    // Recorded before streaming, so a stream that fails still counts as one request.
    asked.push_back(messages);
    for (const core::ModelEvent& e : events) {
      // The first error from emit stops the stream and is returned.
      if (Error err = emit(e)) return err;
    }
    return nullptr;
  }
};

// n copies of c as one text event; for example text(65000) followed by text(536) makes exactly the
// cap.
core::ModelEvent text(size_t n, char c = 'x') {
  return core::ModelEvent{core::ModelEventKind::Text, std::string(n, c), {}, nullptr};
}

TEST(PolishModel, PlainTextOnlyWithinTheByteCap) {
  const Sentinel errStream{"llm: stream broke"};
  core::Operation call;
  call.Name = "files_write";
  struct Case {
    const char* name;
    std::vector<core::ModelEvent> events;
    std::string want;  // the error text, or "ok <bytes>"
  };
  // 40000 twice is 80000, over 65536. 65000 plus 536 is exactly 65536 and passes even with a Done
  // event after it. 65536 plus 1 fails on the second piece.
  const Case cases[] = {
      {"two pieces of 40,000 bytes",
       {text(40000), text(40000)},
       "polish: response exceeds byte limit"},
      {"exactly the cap",
       {text(65000), text(536), {core::ModelEventKind::Done, "", {}, nullptr}},
       "ok 65536"},
      {"one byte over", {text(65536), text(1)}, "polish: response exceeds byte limit"},
      {"a tool call",
       {text(3), {core::ModelEventKind::Tool, "", call, nullptr}},
       "polish: the model called tool files_write instead of answering"},
      {"a tool call without its call",
       {{core::ModelEventKind::Tool, "", std::nullopt, nullptr}},
       "polish: the model called tool  instead of answering"},
      {"an error event",
       {text(3), {core::ModelEventKind::Error, "", {}, Error(errStream)}},
       "llm: stream broke"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto model = std::make_shared<scriptedModel>();
    model->events = c.events;
    polishModel p(model, nullptr);
    qv::Result<std::string> got = p.Polish(Background(), "sys", "user");
    // Success is written as "ok" and the byte count, so success and error cases share one want
    // string.
    EXPECT_EQ(got ? "ok " + std::to_string(got->size()) : got.error().Text(), c.want);
    // Every case, failing ones too, sends exactly one request holding the system message and then
    // the user message.
    ASSERT_EQ(model->asked.size(), 1u);
    ASSERT_EQ(model->asked[0].size(), 2u);
    EXPECT_EQ(model->asked[0][0].Role, "system");
    EXPECT_EQ(model->asked[0][0].Content, "sys");
    EXPECT_EQ(model->asked[0][1].Role, "user");
    EXPECT_EQ(model->asked[0][1].Content, "user");
  }

  // White space of the answer is kept; the local polisher sends no system text.
  auto local = std::make_shared<scriptedModel>();
  // Leading and trailing white space must come back untouched.
  local->events = {core::ModelEvent{core::ModelEventKind::Text, " kept \n", {}, nullptr}};
  localCleanup cleanup(local);
  EXPECT_TRUE(cleanup.PassageOnly());
  EXPECT_TRUE(cleanup.PruneEmpty());
  // The system text passed here is dropped: the model gets an empty system message and the bare
  // passage.
  EXPECT_EQ(*cleanup.Polish(Background(), "the editing instruction", "passage"), " kept \n");
  EXPECT_EQ(local->asked[0][0].Content, "");
  EXPECT_EQ(local->asked[0][1].Content, "passage");
}

settings::Config serviceConfig(const std::string& provider, const std::string& endpoint) {
  settings::Config cfg;
  cfg.Provider = provider;
  cfg.Endpoint = endpoint;
  cfg.Model = "m-1";
  cfg.DictationCloudEnhance = true;
  return cfg;
}

// A streamed reply made of one content piece, a piece with the stop reason, and the end marker.
HTTPReply answer(const std::string& words) {
  return qv::testing::SSEReply(
      {R"({"choices":[{"index":0,"delta":{"content":")" + words + R"("}}]})",
       R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})", "[DONE]"});
}

// A service whose catalog entry accepts the no-reasoning request but that refuses its fields:
// the block goes to the plain model at once, and so does every later one.
TEST(CloudPolisher, FieldRefusalSwitchesToThePlainModelForGood) {
  // 422 and 400 are field refusals and 500 is not; each status runs against a server of its own.
  for (int refusal : {422, 400, 500}) {
    SCOPED_TRACE(refusal);
    HTTPServer srv;
    std::atomic<int> refused{0};
    srv.Handle("POST", "/chat/completions", [&](const HTTPRequest& req) {
      // Any request carrying the reasoning field is refused with the case's status, and a plain
      // one is answered.
      if (req.body.find("\"thinking\"") != std::string::npos) {
        ++refused;
        HTTPReply r;
        r.status = refusal;
        r.body = R"({"error":{"message":"unknown field thinking"}})";
        r.content_type = "application/json";
        return r;
      }
      return answer("polished");
    });
    // This provider's catalog entry accepts the no-reasoning request, so the first request carries
    // the field.
    auto [polisher, problem] =
        cloudPolisher(serviceConfig("deepseek", srv.URL("")), keys(), nullptr, nullptr, i18n::En());
    ASSERT_TRUE(polisher) << problem;
    EXPECT_EQ(problem, "");
    for (int block = 0; block < 2; ++block) {
      SCOPED_TRACE(block);
      qv::Result<std::string> got = polisher->Polish(Background(), "sys", "passage");
      if (refusal == 500) {
        // Not a refusal of the fields: a failure, and the next block asks the same way again.
        ASSERT_FALSE(got);
        ASSERT_NE(As<llm::StatusError>(got.error()), nullptr) << got.error().Text();
        // With a 500 each block asks with the field again, so the count grows by one per block.
        EXPECT_EQ(refused.load(), block + 1);
      } else {
        ASSERT_TRUE(got) << got.error().Text();
        EXPECT_EQ(*got, "polished");
        // After the switch no later block carries the field, so both blocks together see one
        // refusal.
        EXPECT_EQ(refused.load(), 1);
      }
    }
    // A 500 gives two requests, one per block. A refusal gives three: the refused request, its
    // plain retry, and the second block sent plainly.
    EXPECT_EQ(srv.RequestCount(), refusal == 500 ? 2u : 3u);
  }

  // A provider the catalog does not know to accept it is never asked for it.
  HTTPServer plain;
  plain.Handle("POST", "/chat/completions", [](const HTTPRequest& req) {
    // This provider is not marked as accepting the field, so no request may carry it.
    EXPECT_EQ(req.body.find("\"thinking\""), std::string::npos);
    return answer("ok");
  });
  auto [p, problem] =
      cloudPolisher(serviceConfig("kimi", plain.URL("")), keys(), nullptr, nullptr, i18n::En());
  ASSERT_TRUE(p) << problem;
  EXPECT_EQ(*p->Polish(Background(), "sys", "passage"), "ok");
}

TEST(DictationPolisher, PlanAndProblemText) {
  const i18n::SettingsText& s = i18n::En().Settings;
  auto localModel = std::make_shared<scriptedModel>();
  struct Case {
    const char* name;
    settings::Config cfg;
    bool withLocal;
    std::string_view wantProblem;
    std::string wantTarget;
    bool wantCloud;
    bool wantLocal;
  };
  // Each case starts from a complete cloud configuration with online editing on, and changes only
  // what its name says.
  auto cfg = [](auto&& change) {
    settings::Config c = serviceConfig("deepseek", "http://127.0.0.1:9");
    change(c);
    return c;
  };
  const Case cases[] = {
      {"cloud, no endpoint", cfg([](settings::Config& c) { c.Endpoint = ""; }), true,
       s.DictationPolishNoModel, "", false, false},
      {"cloud, no model, local polishing on", cfg([](settings::Config& c) {
         // A single space counts as no model. The local model still gives a local polisher, with
         // no problem text.
         c.Model = " ";
         c.DictationLocalPolish = true;
       }),
       true, "", "", false, true},
      {"local polishing on without a local model", cfg([](settings::Config& c) {
         // Local polishing is asked for but no local model is passed, so Local stays empty and the
         // cloud problem shows.
         c.Endpoint = "";
         c.DictationLocalPolish = true;
       }),
       false, s.DictationPolishNoModel, "", false, false},
      {"cloud off, target ja", cfg([](settings::Config& c) {
         // " ja " is trimmed to ja, and with the cloud off a target needs consent.
         c.DictationCloudEnhance = false;
         c.DictationTargetLanguage = " ja ";
       }),
       true, s.DictationTranslateNeedsConsent, "ja", false, false},
      {"cloud off, an unknown target", cfg([](settings::Config& c) {
         // An unknown target normalises to empty, so there is nothing to translate and no problem.
         c.DictationCloudEnhance = false;
         c.DictationTargetLanguage = "JA";
       }),
       true, "", "", false, false},
      {"cloud, no endpoint, target ja", cfg([](settings::Config& c) {
         // With a target, the cloud problem is shown even though a local polisher was built.
         c.Endpoint = "";
         c.DictationTargetLanguage = "ja";
         c.DictationLocalPolish = true;
       }),
       true, s.DictationPolishNoModel, "ja", false, true},
      {"cloud, a model setting that does not work",
       cfg([](settings::Config& c) { c.Provider = "no-such-provider"; }), true,
       s.DictationPolishUnavailable, "", false, false},
      {"cloud, a model that does not work, target de", cfg([](settings::Config& c) {
         // An unknown provider fails the profile, which gives the unavailable text, not the
         // no-model text.
         c.Provider = "no-such-provider";
         c.DictationTargetLanguage = "de";
       }),
       true, s.DictationPolishUnavailable, "de", false, false},
      {"cloud built", cfg([](settings::Config& c) { c.DictationTargetLanguage = "zh-Hant"; }),
       false, "", "zh-Hant", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [plan, problem] = newDictationPolisher(
        c.cfg, keys(), nullptr, nullptr, i18n::En(), c.withLocal ? localModel : nullptr,
        [] { return std::vector<std::string>{"Quenlith"}; });
    EXPECT_EQ(problem, c.wantProblem);
    EXPECT_EQ(plan.TargetLanguage, c.wantTarget);
    // CloudEnhance follows the setting even when no cloud polisher could be built.
    EXPECT_EQ(plan.CloudEnhance, c.cfg.DictationCloudEnhance);
    EXPECT_EQ(plan.Cloud != nullptr, c.wantCloud);
    EXPECT_EQ(plan.Local != nullptr, c.wantLocal);
    ASSERT_TRUE(plan.Vocabulary);
    EXPECT_EQ(plan.Vocabulary(), std::vector<std::string>{"Quenlith"});
    // The builder never sets a style.
    EXPECT_EQ(plan.Style, "");
  }
  // Pins the English no-model text that the cases above compare against.
  EXPECT_EQ(s.DictationPolishNoModel, "No model is configured, so online editing cannot run");
}

}  // namespace
}  // namespace qv::cmd
