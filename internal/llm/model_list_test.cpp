// Model listings against loopback services, and the cache of remembered lists.

#include "internal/llm/model_list.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "internal/base/atomic_file.h"
#include "internal/base/json.h"
#include "internal/base/sync.h"
#include "internal/base/timefmt.h"
#include "internal/llm/errors.h"
#include "internal/llm/peers_test.h"
#include "internal/testing/fake_clock.h"
#include "internal/testing/temp_dir.h"

namespace qv::llm {
namespace {

using namespace testpeers;
using qv::testing::TempDir;

// Builds a JSON reply with the given status, 200 by default.
HTTPReply jsonReply(std::string body, int status = 200) {
  HTTPReply r;
  r.status = status;
  r.content_type = "application/json";
  r.body = std::move(body);
  return r;
}

// A bad profile is recorded as a test failure, and an empty Profile is returned so the test can go
// on.
Profile profileAt(const char* provider, const HTTPServer& srv, const char* path = "") {
  auto p = ProfileForEndpoint(provider, srv.URL(path));
  EXPECT_TRUE(p) << p.error().Text();
  return p.value_or(Profile{});
}

TEST(ModelListTest, CleanModelIDs) {
  // Trimming makes " a " equal "a", blanks drop out, and the first occurrence sets the order:
  // {"a","b"}.
  EXPECT_EQ(cleanModelIDs({" a ", "a", "", "  ", "b", "a"}), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(cleanModelIDs({}).empty());
}

// One server answers each protocol's list path, so every case hits the same loopback address.
TEST(ModelListTest, EachInterfaceListsItsModelsCleaned) {
  HTTPServer srv;
  srv.Reply(
      "GET", "/models",
      jsonReply(R"({"object":"list","data":[{"id":" a "},{"id":"a"},{"id":""},{"id":"b"}]})"));
  srv.Reply("GET", "/v1/models",
            jsonReply(R"({"data":[{"id":"claude-x","display_name":"X"}],"has_more":false})"));
  // The first page carries nextPageToken "p2", so the lister must ask again with pageToken=p2. The
  // repeat of gem-1 on page one is dropped, and the "models/" prefix is stripped.
  srv.Handle("GET", "/v1beta/models", [](const HTTPRequest& r) {
    if (r.target.find("pageToken=p2") != std::string::npos) {
      return jsonReply(R"({"models":[{"name":"models/gem-2"}]})");
    }
    return jsonReply(
        R"({"models":[{"name":"models/gem-1"},{"name":"models/gem-1"}],"nextPageToken":"p2"})");
  });
  // The gateway's string items go through the same cleaning, which drops the leading space and the
  // empty id.
  srv.Reply("GET", "/api/models", jsonReply(R"({"models":[" own-1","own-2",""]})"));
  srv.Reply("GET", "/list/models", jsonReply(R"({"data":[{"id":"go-1"}]})"));

  struct Case {
    const char* name;
    Profile profile;
    std::vector<std::string> want;
    const char* auth;  // header name the key went in
  };
  // The chat endpoint would not answer a listing; only ModelsEndpoint does, so success proves the
  // override was used.
  Profile go = profileAt("opencode-go", srv, "/chat");
  go.ModelsEndpoint = srv.URL("/list");  // as the row's default endpoint would give
  const Case cases[] = {
      {"chat completions", profileAt("openai", srv), {"a", "b"}, "Authorization"},
      {"messages", profileAt("anthropic", srv), {"claude-x"}, "x-api-key"},
      {"generateContent, two pages",
       profileAt("gemini", srv),
       {"gem-1", "gem-2"},
       "x-goog-api-key"},
      {"the maker's service",
       profileAt("quenlith", srv, "/api/models"),
       {"own-1", "own-2"},
       "Authorization"},
      {"separate list endpoint", go, {"go-1"}, "Authorization"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing request counts proves each case reached the server instead of being answered some
    // other way.
    size_t before = srv.RequestCount();
    auto ids = ListModels(Background(), c.profile, "sk-list-key-0001");
    ASSERT_TRUE(ids) << ids.error().Text();
    EXPECT_EQ(*ids, c.want);
    ASSERT_GT(srv.RequestCount(), before);
    HTTPRequest last = srv.Requests().back();
    // Each protocol carries the key in its own header, named in the case.
    EXPECT_NE(last.Header(c.auth).find("sk-list-key-0001"), std::string::npos);
  }
  EXPECT_EQ(srv.Requests()[3].Header("Accept"), "application/json");
}

// A gateway with no key sends no Authorization header, which is checked after the 401 case.
TEST(ModelListTest, ListingFailures) {
  HTTPServer srv;
  srv.Reply("GET", "/null/models", jsonReply(R"({"models":null})"));
  srv.Reply("GET", "/empty/models", jsonReply(R"({"models":[]})"));
  srv.Reply("GET", "/broken/models", jsonReply(R"({"models":"x"})"));
  srv.Reply("GET", "/denied/models", jsonReply(R"({"error":"no"})", 401));
  srv.Reply("GET", "/models", jsonReply(R"({"error":{"message":"bad"}})", 403));

  auto gateway = [&srv](const char* path) {
    return ListModels(Background(), profileAt("quenlith", srv, path), "");
  };
  // A null models member is a failure, while an empty array below is a success with no ids.
  auto null = gateway("/null/models");
  ASSERT_FALSE(null);
  EXPECT_TRUE(Is(null.error(), ErrModelFailed));
  auto empty = gateway("/empty/models");
  ASSERT_TRUE(empty) << empty.error().Text();
  EXPECT_TRUE(empty->empty());
  EXPECT_TRUE(Is(gateway("/broken/models").error(), ErrModelFailed));
  Error denied = gateway("/denied/models").error();
  ASSERT_NE(As<StatusError>(denied), nullptr) << denied.Text();
  EXPECT_EQ(As<StatusError>(denied)->Status, 401);
  // No key, no Authorization header.
  EXPECT_EQ(srv.Requests().back().Header("Authorization"), "");

  // A 403 from a provider client also comes back as a StatusError carrying the code.
  Error forbidden = ListModels(Background(), profileAt("openai", srv), "k").error();
  ASSERT_NE(As<StatusError>(forbidden), nullptr) << forbidden.Text();
  EXPECT_EQ(As<StatusError>(forbidden)->Status, 403);

  // Nothing listens: unreachable.
  Profile gone = profileAt("openai", srv);
  // Nothing listens on port 1 of loopback, so the connection fails and maps to ErrUnreachable.
  gone.Endpoint = "http://127.0.0.1:1";
  EXPECT_TRUE(Is(ListModels(Background(), gone, "k").error(), ErrUnreachable));
}

// Each handler blocks until the server stops, so only the fake clock can end the listing. Both
// routes must report ErrUnreachable once the 10 second limit passes.
TEST(ModelListTest, AListingThatTakesLongerThanItsLimitIsUnreachable) {
  for (const char* provider : {"quenlith", "openai"}) {
    SCOPED_TRACE(provider);
    HTTPServer srv;
    qv::Event arrived;
    const Context& done = srv.Done();
    srv.Handle("GET", "*", [&arrived, &done](const HTTPRequest&) {
      arrived.Set();
      done.Wait();
      return HTTPReply{};
    });
    Profile p = profileAt(provider, srv, "/api/models");
    testing::FakeClock clock;
    // got starts as a success, so the ASSERT_FALSE below proves the thread replaced it with a
    // failure.
    Result<std::vector<std::string>> got = std::vector<std::string>{};
    std::thread lister([&] {
      got = ListModels(Background(), p, "k", ListOptions{seconds(10), &clock});
    });
    // Waiting for the timer and the request before advancing ensures the deadline fires while the
    // request is in flight.
    ASSERT_TRUE(clock.WaitForTimers(1));
    arrived.Wait(Background());
    clock.Advance(seconds(10));
    lister.join();
    ASSERT_FALSE(got);
    EXPECT_TRUE(Is(got.error(), ErrUnreachable)) << got.error().Text();
    // Stopping the server releases the blocked handler before the next provider's server is built.
    srv.Stop();
  }
}

// The names in a folder.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(n);
  }
  closedir(d);
  return out;
}

TEST(ModelCacheTest, RemembersTwentyEndpointsAndDropsTheOldest) {
  TempDir dir;
  ModelCache cache = NewModelCache(dir.Join("cache/model-lists.json"));
  EXPECT_FALSE(cache.Load("https://a.test"));
  // Endpoint i is e(20-i) and is stored at t0+i seconds. e20 is remembered first but does not sort
  // first, so the eviction must go by time.
  Time t0 = FromUnixNano(1'700'000'000'000'000'000);
  for (int i = 0; i < 21; ++i) {
    // The first endpoint is the oldest, whatever order its name sorts in.
    std::string ep = "https://e" + std::to_string(20 - i) + ".test";
    ASSERT_FALSE(cache.Remember(ep, {"m" + std::to_string(i)}, t0 + seconds(i)));
  }
  // Twenty-one endpoints exceed the limit of twenty, so only e20, fetched at t0, is dropped.
  EXPECT_FALSE(cache.Load("https://e20.test")) << "the oldest list went";
  auto kept = cache.Load("https://e19.test");
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, std::vector<std::string>{"m1"});

  auto text = ReadFile(cache.path(), 1 << 20);
  ASSERT_TRUE(text);
  auto doc = json::Parse(*text);
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["version"], 1);
  EXPECT_EQ((*doc)["lists"].size(), 20u);
  std::string at = (*doc)["lists"]["https://e0.test"]["fetched_at"];
  auto parsed = ParseRFC3339(at);
  ASSERT_TRUE(parsed) << at;
  // The time written to the file parses back to the exact instant, here t0 plus 20 seconds for e0.
  EXPECT_EQ(*parsed, t0 + seconds(20));

  struct stat st {};
  ASSERT_EQ(stat(cache.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(dir.Join("cache").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Only the cache file remains, with no temporary file left from the atomic write.
  EXPECT_EQ(entries(dir.Join("cache")), std::vector<std::string>{"model-lists.json"});

  // Updating a remembered endpoint keeps 20 and refreshes its time.
  ASSERT_FALSE(cache.Remember("https://e19.test", {"new"}, t0 + seconds(100)));
  EXPECT_EQ(*cache.Load("https://e19.test"), std::vector<std::string>{"new"});
}

TEST(ModelCacheTest, ForeignOrBrokenFilesReadAsEmptyAndAreReplaced) {
  // The cases are a foreign version, null lists, models as a string, non-JSON text and an empty
  // file.
  const char* files[] = {
      R"({"version":2,"lists":{"https://a.test":{"models":["x"],"fetched_at":"2025-01-01T00:00:00Z"}}})",
      R"({"version":1,"lists":null})",
      R"({"version":1,"lists":{"https://a.test":{"models":"x"}}})",
      "not json",
      "",
  };
  for (const char* content : files) {
    SCOPED_TRACE(content);
    TempDir dir;
    ModelCache cache(dir.Join("model-lists.json"));
    ASSERT_FALSE(WriteFileAtomic(cache.path(), content));
    EXPECT_FALSE(cache.Load("https://a.test"));
    ASSERT_FALSE(cache.Remember("https://b.test", {"y"}, FromUnixNano(0)));
    auto doc = json::Parse(*ReadFile(cache.path(), 1 << 20));
    ASSERT_TRUE(doc);
    EXPECT_EQ((*doc)["version"], 1);
    // After Remember only b.test is present, so nothing of the old content survives.
    EXPECT_EQ((*doc)["lists"].size(), 1u);
    EXPECT_EQ(*cache.Load("https://b.test"), std::vector<std::string>{"y"});
  }
}

TEST(ModelCacheTest, AFailedWriteLeavesTheOldFile) {
  TempDir dir;
  ModelCache cache(dir.Join("model-lists.json"));
  ASSERT_FALSE(cache.Remember("https://a.test", {"x"}, FromUnixNano(0)));
  auto before = ReadFile(cache.path(), 1 << 20);
  // A fault is injected at each step of the atomic write in turn, and Remember must return the
  // error.
  for (const char* step : {"write", "sync", "rename"}) {
    SCOPED_TRACE(step);
    detail::SetAtomicWriteFault(
        [step](std::string_view s) -> Error { return s == step ? New("injected") : nullptr; });
    EXPECT_TRUE(cache.Remember("https://b.test", {"y"}, FromUnixNano(1)));
    detail::SetAtomicWriteFault(nullptr);
    // The file keeps its first content byte for byte, and no temporary file is left beside it.
    EXPECT_EQ(*ReadFile(cache.path(), 1 << 20), *before);
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"model-lists.json"});
  }
}

TEST(ModelCacheTest, AFailedListingFallsBackToTheRememberedList) {
  HTTPServer srv;
  srv.Reply("GET", "/models", jsonReply(R"({"data":[{"id":"a"},{"id":"b"}]})"));
  TempDir dir;
  ModelCache cache(dir.Join("model-lists.json"));
  Profile p = profileAt("openai", srv);
  RememberedList first = ListModelsRemembered(Background(), p, "k", cache, FromUnixNano(0));
  EXPECT_FALSE(first.Err);
  EXPECT_FALSE(first.CacheErr);
  EXPECT_FALSE(first.FromCache);
  EXPECT_EQ(first.Models, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(*cache.Load(p.Endpoint), first.Models);

  // The same route now answers 503, so the second listing fails and falls back to the list kept
  // from the first.
  srv.Reply("GET", "/models", jsonReply("{}", 503));
  RememberedList second = ListModelsRemembered(Background(), p, "k", cache, FromUnixNano(1));
  ASSERT_NE(As<StatusError>(second.Err), nullptr) << second.Err.Text();
  EXPECT_TRUE(second.FromCache);
  EXPECT_EQ(second.Models, first.Models);

  // Without a remembered list the failure comes alone.
  Profile other = profileAt("openai", srv, "/other");
  RememberedList none = ListModelsRemembered(Background(), other, "k", cache, FromUnixNano(2));
  EXPECT_TRUE(none.Err);
  EXPECT_FALSE(none.FromCache);
  EXPECT_TRUE(none.Models.empty());
}

}  // namespace
}  // namespace qv::llm
