/*
 * Tests the three extension agent tools end to end: the scoring table, then a fixture folder whose
 * registry holds visible and deliberately invisible extensions, driven through search, describe
 * and call. SetUp writes each extension, opens a registry, approves some and disables one, then
 * builds the tools that every fixture test calls by index. Separate tests check search limits on a
 * second folder, cancellation of a looping script, and the seeded example extensions against a
 * loopback HTTP server whose requests are recorded.
 */
#include "internal/extension/tools.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "internal/base/gofmt.h"
#include "internal/extension/fixture_test.h"
#include "internal/extension/registry.h"
#include "internal/extension/text.h"
#include "internal/testing/http_server.h"
#include "internal/testing/temp_dir.h"

namespace qv::extension {
namespace {

using testutil::Manifest;
using testutil::WriteExtension;

// Each row is traced through the score rules: "rate" misses the id and name but is a description
// word, giving 10; "w" misses the id "lookup" but is inside the name "New words", giving 40; "rate
// rate now" counts each query word found, repeats included, so 3 × 10 = 30; "snow" matches nothing
// and scores 0.
TEST(MatchScore, Table) {
  struct Case {
    const char* query;
    const char* id;
    const char* name;
    const char* description;
    int want;
  };
  const Case cases[] = {
      {"weather", "weather", "Weather", "forecasts", 100},
      {"w", "weather", "Weather", "", 80},
      {"ather", "weather", "Weather", "", 60},
      {"rate", "currency", "Currency", "converts at the latest rate", 10},
      {"w", "lookup", "New words", "", 40},
      {"rate rate now", "currency", "Currency", "the rate right now", 30},
      {"snow", "currency", "Currency", "the rate", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(matchScore(c.query, c.id, c.name, c.description), c.want);
  }
}

// A folder of extensions: weather and currency visible, plus ones that must stay invisible.
class ToolsTest : public ::testing::Test {
 protected:
  // weather and currency are the only extensions meant to be found by queries, while slow and loud
  // are visible but misbehave when run. wide is approved and then switched off, unapproved is
  // never approved, and broken has no run function, so these three must never appear.
  void SetUp() override {
    const std::string dir = tmp_.Join("ext");
    WriteExtension(dir, "weather", Manifest("weather", "", "current conditions"),
                   "function run(args) { return 'sunny in ' + args.q; }");
    WriteExtension(dir, "currency",
                   Manifest("currency", R"("network":["api.example.com"])",
                            "converts at the latest exchange rate"),
                   "function run() { return {rate: 7.1}; }");
    WriteExtension(dir, "wide", Manifest("wide", "", "nothing to see"), "function run() {}");
    WriteExtension(dir, "unapproved", Manifest("unapproved"), "function run() { return 1; }");
    WriteExtension(dir, "broken", Manifest("broken"), "function nope() {}");
    WriteExtension(dir, "slow", Manifest("slow", "", "waits"), "function run() { for (;;) {} }");
    WriteExtension(dir, "loud", Manifest("loud", "", "throws"),
                   "function run() { throw new Error('x'.repeat(5000)); }");
    // The registry is held through a shared_ptr because NewTools keeps sharing it with the tools.
    Result<std::unique_ptr<Registry>> r = testutil::Open(dir);
    ASSERT_TRUE(r) << r.error().Text();
    registry_ = std::move(*r);
    // broken is left out here; an approve failure reports the LastError from the extension's
    // listed row so the cause of a load failure shows up in the test output.
    for (const char* id : {"weather", "currency", "wide", "slow", "loud"}) {
      ASSERT_FALSE(registry_->Approve(id)) << id << ": " << loadError(id);
    }
    ASSERT_FALSE(registry_->SetEnabled("wide", false));
    // Three tools are expected, in the order search, describe, call, which the indexes below rely
    // on.
    tools_ = NewTools(registry_);
    ASSERT_EQ(tools_.size(), 3u);
  }

  // What loading the extension left in its row of the list.
  std::string loadError(std::string_view id) {
    for (const Status& s : registry_->List()) {
      if (s.ID == id) return s.LastError;
    }
    return "not listed";
  }

  core::ToolResult call(size_t tool, std::string_view args, const Context& ctx = Background()) {
    return tools_[tool]->Run(ctx, args);
  }

  qv::testing::TempDir tmp_;
  std::shared_ptr<Registry> registry_;
  std::vector<std::unique_ptr<AgentTool>> tools_;
};

// Indexes into tools_, matching the order NewTools returns.
enum { search = 0, describe = 1, callTool = 2 };

TEST_F(ToolsTest, NamesDescriptionsAndSchemas) {
  const char* names[] = {"extension_search", "extension_describe", "extension_call"};
  for (size_t i = 0; i < 3; i++) {
    EXPECT_EQ(tools_[i]->Name(), names[i]);
    EXPECT_FALSE(tools_[i]->Description().empty());
    // Each schema must parse as JSON, since the model receives it as the tool's argument schema.
    EXPECT_TRUE(jsruntime::DecodeJSON(tools_[i]->Parameters())) << tools_[i]->Parameters();
  }
}

TEST_F(ToolsTest, SearchFindsOnlyUsableExtensions) {
  struct Case {
    const char* args;
    std::string want;
  };
  // "  RATE " is trimmed and lower-cased before scoring, so only currency matches, through its
  // description. For "w", weather scores 80 (its id begins with w), slow 60 (its id contains w),
  // and loud comes last, matched only through "throws". An empty query lists every visible
  // extension ordered by id and ignores the limit of 1. The last query names only invisible
  // extensions, so the fixed no-hit text comes back, still with status Done.
  const Case cases[] = {
      {R"({"query":"weather"})",
       R"([{"id":"weather","name":"weather","description":"current conditions"}])"},
      {R"({"query":"  RATE "})",
       R"([{"id":"currency","name":"currency","description":"converts at the latest exchange rate"}])"},
      {R"({"query":"w"})",
       R"([{"id":"weather","name":"weather","description":"current conditions"},)"
       R"({"id":"slow","name":"slow","description":"waits"},)"
       R"({"id":"loud","name":"loud","description":"throws"}])"},
      {R"({"query":"","limit":1})",
       R"([{"id":"currency","name":"currency","description":"converts at the latest exchange rate"},)"
       R"({"id":"loud","name":"loud","description":"throws"},)"
       R"({"id":"slow","name":"slow","description":"waits"},)"
       R"({"id":"weather","name":"weather","description":"current conditions"}])"},
      {R"({"query":"unapproved broken wide"})", noHitText},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    core::ToolResult r = call(search, c.args);
    EXPECT_EQ(r.Status, core::TaskStatus::Done);
    EXPECT_EQ(r.Source, "extension_search");
    EXPECT_EQ(r.Text, c.want);
  }
}

// Twelve extensions that all match "things" equally, so only the limit decides how many come back.
TEST_F(ToolsTest, SearchLimits) {
  const std::string dir = tmp_.Join("many");
  for (int i = 0; i < 12; i++) {
    WriteExtension(dir, Sprintf("e%02d", i), Manifest(Sprintf("e%02d", i), "", "finds things"),
                   "function run() { return 1; }");
  }
  auto r = testutil::Open(dir);
  ASSERT_TRUE(r);
  for (int i = 0; i < 12; i++) ASSERT_FALSE((*r)->Approve(Sprintf("e%02d", i)));
  // A limit of 0 falls back to the default of 8, a limit of 20 is capped by the 12 that exist, and
  // an empty query returns all 12 whatever the limit.
  EXPECT_EQ((*r)->Search("things", 0).size(), 8u);
  EXPECT_EQ((*r)->Search("things", 3).size(), 3u);
  EXPECT_EQ((*r)->Search("things", 20).size(), 12u);
  EXPECT_EQ((*r)->Search("", 1).size(), 12u);
}

TEST_F(ToolsTest, Describe) {
  core::ToolResult r = call(describe, R"({"id":"currency"})");
  EXPECT_EQ(r.Status, core::TaskStatus::Done);
  EXPECT_EQ(r.Text,
            R"({"id":"currency","name":"currency","description":"converts at the latest exchange )"
            R"(rate","parameters":{"type":"object","properties":{"q":{"type":"string"}},)"
            R"("additionalProperties":false},"network":["api.example.com"]})");
  // Disabled, unapproved, broken and unknown ids all get the same failure text, so describe never
  // reveals that an invisible extension exists.
  for (const char* id : {"wide", "unapproved", "broken", "missing"}) {
    SCOPED_TRACE(id);
    r = call(describe, Sprintf(R"({"id":%q})", id));
    EXPECT_EQ(r.Status, core::TaskStatus::Failed);
    EXPECT_EQ(r.Source, "extension_describe");
    EXPECT_EQ(r.Text, Sprintf("no enabled extension named %q; call extension_search", id));
  }
}

TEST_F(ToolsTest, CallOutcomes) {
  struct Case {
    const char* args;
    core::TaskStatus status;
    std::string source;
    std::string text;
  };
  // Once the id is read, Source names the extension as "extension:<id>"; errors in the envelope
  // itself (missing arguments, an extra key) are reported under "extension_call". Currency
  // declares network hosts, so its result is prefixed with networkNotice. Arguments are checked
  // against the schema before running, so a number for "q" fails. unapproved gets its own message
  // asking for re-approval instead of the not-found text.
  const Case cases[] = {
      {R"({"id":"weather","arguments":{"q":"Oslo"}})", core::TaskStatus::Done, "extension:weather",
       "sunny in Oslo"},
      {R"({"id":"currency","arguments":{}})", core::TaskStatus::Done, "extension:currency",
       std::string(networkNotice) + R"({"rate":7.1})"},
      {R"({"id":"weather","arguments":{"q":3}})", core::TaskStatus::Failed, "extension:weather",
       R"(argument "q": must be a string)"},
      {R"({"id":"wide","arguments":{}})", core::TaskStatus::Failed, "extension:wide",
       R"(no enabled extension named "wide"; call extension_search)"},
      {R"({"id":"broken","arguments":{}})", core::TaskStatus::Failed, "extension:broken",
       R"(no enabled extension named "broken"; call extension_search)"},
      {R"({"id":"unapproved","arguments":{}})", core::TaskStatus::Failed, "extension:unapproved",
       "unapproved changed and needs approval again; ask the user to re-enable it, then call it "
       "again"},
      {R"({"id":"weather"})", core::TaskStatus::Failed, "extension_call",
       "extension_call: arguments are required"},
      {R"({"id":"weather","arguments":{},"extra":1})", core::TaskStatus::Failed, "extension_call",
       R"(extension_call: unknown argument "extra")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    core::ToolResult r = call(callTool, c.args);
    EXPECT_EQ(r.Status, c.status);
    EXPECT_EQ(r.Source, c.source);
    EXPECT_EQ(r.Text, c.text);
    // Err is set exactly when the status is not Done.
    EXPECT_EQ(static_cast<bool>(r.Err), c.status != core::TaskStatus::Done);
  }
  // loud throws a 5000-character message; the failure text is cut to at most 2048 bytes and ends
  // with the truncation marker.
  core::ToolResult loud = call(callTool, R"({"id":"loud","arguments":{}})");
  EXPECT_EQ(loud.Status, core::TaskStatus::Failed);
  EXPECT_LE(loud.Text.size(), 2048u);
  EXPECT_TRUE(loud.Text.ends_with(truncationMarker));
}

TEST_F(ToolsTest, StoppedWhenTheTurnEnds) {
  // slow loops forever, so this call only returns because cancelling the context after 20 ms
  // interrupts the running script; the result is Stopped with the context's error text.
  auto [ctx, cancel] = WithCancel(Background());
  std::thread stopper([&cancel] {
    std::this_thread::sleep_for(milliseconds(20));
    cancel();
  });
  core::ToolResult r = call(callTool, R"({"id":"slow","arguments":{}})", ctx);
  stopper.join();
  EXPECT_EQ(r.Status, core::TaskStatus::Stopped);
  EXPECT_EQ(r.Text, "context canceled");
  EXPECT_EQ(r.Source, "extension:slow");
}

// The three built-in examples against a loopback server that plays their services.
TEST(ExampleExtensions, AnswerFromTheirServices) {
  qv::testing::TempDir tmp;
  qv::testing::HTTPServer server;
  auto json = [](std::string body) {
    qv::testing::HTTPReply r;
    r.content_type = "application/json";
    r.body = std::move(body);
    return r;
  };
  server.Reply("GET", "/v1/search",
               json(R"({"results":[{"name":"Oslo","country":"Norway","latitude":59.9,)"
                    R"("longitude":10.7}]})"));
  server.Reply("GET", "/v1/forecast",
               json(R"({"timezone":"Europe/Oslo","current":{"time":"2026-12-14T12:00",)"
                    R"("temperature_2m":-3.5,"weather_code":71,"wind_speed_10m":12.2}})"));
  server.Reply("GET", "/latest",
               json(R"({"amount":1.0,"base":"USD","date":"2026-12-11","rates":{"EUR":0.9}})"));
  server.Reply("GET", "/api/v3/PublicHolidays/2026/NO",
               json(R"([{"date":"2026-12-25","localName":"Første juledag","name":"Christmas"},)"
                    R"({"date":"2026-12-26","name":"St. Stephen's Day"}])"));
  // The loopback transport sends every request to the local server and records each URL it was
  // asked for. CheckURL maps each example's host to a fixed address from a table, so the URL check
  // passes without real name lookups.
  auto transport = std::make_shared<testutil::LoopbackTransport>(server.URL(""));
  Deps deps;
  deps.HTTP = transport;
  deps.CheckURL = testutil::TableCheck({{"geocoding-api.open-meteo.com", "93.184.216.34"},
                                        {"api.open-meteo.com", "93.184.216.34"},
                                        {"api.frankfurter.app", "93.184.216.34"},
                                        {"date.nager.at", "93.184.216.34"}});
  const std::string dir = tmp.Join("ext");
  // Writes the three built-in example extensions into the folder; they still need approval before
  // they become visible.
  ASSERT_FALSE(SeedExamples(dir));
  auto opened = testutil::Open(dir, deps);
  ASSERT_TRUE(opened) << opened.error().Text();
  std::shared_ptr<Registry> r = std::move(*opened);
  for (const char* id : {"weather", "currency", "holidays"}) ASSERT_FALSE(r->Approve(id));
  auto tools = NewTools(r);
  struct Case {
    const char* args;
    std::string want;
  };
  // Currency upper-cases the codes and computes 12.5 × 0.9 = 11.25. A 404 from the holiday service
  // is still a Done result, with found false and the status in the body.
  const Case cases[] = {
      {R"({"id":"weather","arguments":{"city":"Oslo","language":"en"}})",
       R"({"city":"Oslo","country":"Norway","found":true,"observedAt":"2026-12-14T12:00",)"
       R"("sky":"slight snowfall","temperatureC":-3.5,"timezone":"Europe/Oslo","windKph":12.2})"},
      {R"({"id":"currency","arguments":{"amount":12.5,"from":"usd","to":"eur"}})",
       R"({"amount":12.5,"converted":true,"from":"USD","rate":0.9,"rateDate":"2026-12-11",)"
       R"("result":11.25,"to":"EUR"})"},
      {R"({"id":"holidays","arguments":{"country":"no","year":2026}})",
       R"({"count":2,"country":"NO","found":true,"holidays":[{"date":"2026-12-25","name":)"
       R"("Første juledag"},{"date":"2026-12-26","name":"St. Stephen's Day"}],"year":2026})"},
      {R"({"id":"holidays","arguments":{"country":"xx","year":2026}})",
       R"({"country":"XX","found":false,"reason":"the holiday service has no list for this )"
       R"(country and year","status":404,"year":2026})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    core::ToolResult out = tools[2]->Run(Background(), c.args);
    EXPECT_EQ(out.Status, core::TaskStatus::Done) << out.Text;
    EXPECT_EQ(out.Text, std::string(networkNotice) + c.want);
  }
  // asked[0] is the weather extension's geocoding request and asked[1] its forecast request, so
  // asked[2] is the currency lookup with upper-cased codes.
  std::vector<std::string> asked = transport->Asked();
  ASSERT_GE(asked.size(), 4u);
  EXPECT_EQ(asked[0],
            "https://geocoding-api.open-meteo.com/v1/search?count=1&name=Oslo&language=en");
  EXPECT_EQ(asked[2], "https://api.frankfurter.app/latest?from=USD&to=EUR");
}

}  // namespace
}  // namespace qv::extension
