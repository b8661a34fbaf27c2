#include "internal/sense/manifest.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/base/atomic_file.h"
#include "internal/sense/state.h"
#include "internal/testing/temp_dir.h"

namespace qv::sense {
namespace {

std::string with(const std::string& members) {
  return R"({"id":"host-health","name":"Health")" + (members.empty() ? "" : "," + members) + "}";
}

TEST(ParseManifest, DefaultsAndTrimming) {
  Result<Manifest> m =
      ParseManifest(R"({"id":"a-1","name":"  Disk  ","capabilities":{},"extra":1})");
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->ID, "a-1");
  EXPECT_EQ(m->Name, "Disk");
  EXPECT_EQ(m->Interval, seconds(5));
  EXPECT_EQ(m->Timeout, seconds(5));
  EXPECT_EQ(m->TTL, seconds(300));
  EXPECT_FALSE(m->Capabilities.HTTP);
  EXPECT_FALSE(m->Capabilities.Sys);
  EXPECT_FALSE(m->Capabilities.State);
  EXPECT_TRUE(m->Hosts().empty());
}

TEST(ParseManifest, Table) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;  // "<ok>" or the error
  };
  const Case cases[] = {
      {"interval too short", with(R"("intervalSeconds":2)"),
       "sense: the interval must be at least 5s"},
      {"timeout too long", with(R"("timeoutSeconds":31)"),
       "sense: the timeout must not exceed 30s"},
      {"fractions and keys in any case", with(R"("IntervalSeconds":7.5,"TIMEOUTSECONDS":0.5)"),
       "<ok>"},
      {"capital in the id", R"({"id":"Host","name":"n"})", R"(sense: "Host" is not a plugin id)"},
      {"leading hyphen", R"({"id":"-h","name":"n"})", R"(sense: "-h" is not a plugin id)"},
      {"33 characters", "{\"id\":\"" + std::string(33, 'a') + "\",\"name\":\"n\"}",
       "sense: \"" + std::string(33, 'a') + "\" is not a plugin id"},
      {"blank name", R"({"id":"a","name":" "})", "sense: a plugin needs a name"},
      {"unknown metric", with(R"("capabilities":{"sys":["gpu"]})"),
       R"(sense: this host has no "gpu" metric)"},
      {"metric in capitals", with(R"("capabilities":{"sys":["CPU"]})"),
       R"(sense: this host has no "CPU" metric)"},
      {"unknown capability", with(R"("capabilities":{"camera":true})"),
       R"(sense: this host has no "camera" capability)"},
      {"host with a port", with(R"("capabilities":{"http":["example.com:8080"]})"),
       R"(sense: "example.com:8080" is not a host name)"},
      {"hosts not strings", with(R"("capabilities":{"http":[1]})"),
       R"(sense: capabilities.http: json: cannot unmarshal number into field "http" of type string)"},
      {"state not a truth value", with(R"("capabilities":{"state":"yes"})"),
       R"(sense: capabilities.state: json: cannot unmarshal string into field "state" of type bool)"},
      {"bad secret name", with(R"("capabilities":{"secrets":["API_KEY"]})"),
       R"(sense: "API_KEY" is not a secret name)"},
      {"capabilities not an object", with(R"("capabilities":[])"),
       R"(sense: manifest: json: cannot unmarshal array into field "capabilities" of type object)"},
      {"not an object", "[]", "sense: manifest: json: cannot unmarshal array into an object"},
      {"name of the wrong type", R"({"id":"a","name":5})",
       R"(sense: manifest: json: cannot unmarshal number into field "name" of type string)"},
      {"null capabilities grant nothing", with(R"("capabilities":{"http":null,"sys":null})"),
       "<ok>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Manifest> m = ParseManifest(c.text);
    EXPECT_EQ(m ? "<ok>" : m.error().Text(), c.want);
  }
}

TEST(ParseManifest, CapabilitiesAndTTL) {
  Result<Manifest> m = ParseManifest(
      with(R"("ttlSeconds":60,"capabilities":{"http":["API.Example.com","10.0.0.2","localhost",)"
           R"("api.example.com"],"sys":["memory","disk"],"state":true,"secrets":["api-key"]})"));
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->TTL, seconds(120));
  EXPECT_EQ(m->Hosts(), (std::vector<std::string>{"api.example.com", "10.0.0.2", "localhost",
                                                  "api.example.com"}));
  EXPECT_EQ(m->Metrics(), (std::vector<std::string>{"memory", "disk"}));
  EXPECT_TRUE(m->Capabilities.State);
  EXPECT_EQ(m->SecretNames(), (std::vector<std::string>{"api-key"}));
}

TEST(Fingerprint, BoundToCapabilitiesIntervalAndTimeout) {
  auto fp = [](const std::string& text) {
    Result<Manifest> m = ParseManifest(text);
    EXPECT_TRUE(m) << m.error().Text();
    return m ? Fingerprint(*m) : "";
  };
  const std::string base = fp(R"({"id":"a","name":"A","capabilities":{"http":["x.io","y.io"]}})");
  EXPECT_EQ(base.size(), 16u);
  EXPECT_EQ(base.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Name, id and TTL are not part of it.
  EXPECT_EQ(fp(R"({"id":"b","name":"B","ttlSeconds":900,"capabilities":{"http":["x.io","y.io"]}})"),
            base);
  struct Case {
    const char* name;
    const char* text;
  };
  const Case changes[] = {
      {"hosts swapped", R"({"id":"a","name":"A","capabilities":{"http":["y.io","x.io"]}})"},
      {"interval",
       R"({"id":"a","name":"A","intervalSeconds":6,"capabilities":{"http":["x.io","y.io"]}})"},
      {"timeout",
       R"({"id":"a","name":"A","timeoutSeconds":6,"capabilities":{"http":["x.io","y.io"]}})"},
      {"state added",
       R"({"id":"a","name":"A","capabilities":{"http":["x.io","y.io"],"state":true}})"},
  };
  for (const Case& c : changes) {
    SCOPED_TRACE(c.name);
    EXPECT_NE(fp(c.text), base);
  }
  // No http capability and an explicit null one differ; null and an empty list do not.
  EXPECT_NE(fp(R"({"id":"a","name":"A"})"),
            fp(R"({"id":"a","name":"A","capabilities":{"http":null}})"));
  EXPECT_EQ(fp(R"({"id":"a","name":"A","capabilities":{"http":null}})"),
            fp(R"({"id":"a","name":"A","capabilities":{"http":[]}})"));
}

TEST(EnabledStore, CorruptFileReadsEmptyAndIsRewrittenWhole) {
  qv::testing::TempDir tmp;
  const std::string path = tmp.Join("senses/senses.state.json");
  ASSERT_FALSE(EnsureDir(tmp.Join("senses")));
  ASSERT_FALSE(WriteFileAtomic(path, "{\"plugins\": {\"a\": {\"enabled\": tru"));
  enabledStore store(path);
  EXPECT_FALSE(store.get("a"));
  ASSERT_FALSE(store.set("b", {true, "00000000000000ff"}));
  Result<std::string> text = ReadFile(path, 1 << 16);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "{\n  \"plugins\": {\n    \"b\": {\n      \"enabled\": true,\n"
            "      \"fingerprint\": \"00000000000000ff\"\n    }\n  }\n}");
  ASSERT_FALSE(store.keepOnly({"b"}));
  ASSERT_FALSE(store.keepOnly({}));
  EXPECT_FALSE(enabledStore(path).get("b"));
}

}  // namespace
}  // namespace qv::sense
