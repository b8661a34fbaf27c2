/*
 * Drives openWindowTable against a local HTTP server, using a fake clock set a chosen age after
 * the cache file's own modification time. The cases place the staleness limit between six days and
 * seven days plus one second. They check that one refresh replaces both table and file, and that
 * each failed refresh writes one log line and leaves table, file and folder as they were. They
 * also check that Close ends a download the server never answers, and that modelCatalogURL follows
 * the environment.
 */
#include "cmd/quenlith-voice/startup/startup_catalog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "cmd/quenlith-voice/testing/log_lines_testing.h"
#include "internal/base/atomic_file.h"
#include "internal/testing/eventually.h"
#include "internal/testing/fake_clock.h"
#include "internal/testing/http_server.h"
#include "internal/testing/temp_dir.h"

namespace qv::cmd {
namespace {

constexpr std::string_view oldList = R"({"p/old": {"max_input_tokens": 8000, "mode": "chat"}})";
// Besides p/new, the new list holds a sample_spec entry that the load must get past.
constexpr std::string_view newList =
    R"({"sample_spec": {"mode": "one of chat, embedding"},
        "p/new": {"max_input_tokens": 200000, "mode": "chat"}})";

class WindowTableStart : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(dir.Join("cache")); }

  // The cache file, written with `text` and dated by the real clock (now).
  void writeCache(std::string_view text) {
    ASSERT_FALSE(WriteFileAtomic(path, text, 0600));
    struct stat st {};
    // The file's modification time, to the nanosecond, becomes `written`, so ages in open are
    // counted from the file's date rather than from a separate clock reading.
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    written = Time(seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec));
  }

  // Opens the table with the clock `age` after the cache file was written.
  windowTableOpened open(Duration age, const std::string& url) {
    // Each open gets a new fake clock, and the table's staleness check reads it through
    // opts.clock.
    clock = std::make_unique<qv::testing::FakeClock>(written + age);
    llm::WindowTableOptions opts;
    opts.clock = clock.get();
    return openWindowTable(path, url, out.fn(), std::move(opts));
  }

  std::string cached() {
    Result<std::string> text = ReadFile(path, 1 << 20);
    // An unreadable file yields a marked text instead of failing, so comparisons show the reason.
    return text ? *text : "(unreadable: " + text.error().Text() + ")";
  }

  qv::testing::TempDir dir;
  std::string path = dir.Join("cache/model-catalog.json");
  // This stays the real time now for a case with no cache file.
  Time written = RealClock().Now();
  std::unique_ptr<qv::testing::FakeClock> clock;
  qv::testing::HTTPServer server;
  logLines out;  // the error stream
};

TEST_F(WindowTableStart, AnOldOrMissingCacheIsRefreshedOnce) {
  struct Case {
    std::string name;
    bool cache;    // whether a cache file exists
    Duration age;  // of the cache file when the table opens
  };
  // Just over seven days is stale here and six days is fresh in the next test, so the limit lies
  // between them.
  const std::vector<Case> cases = {
      {"missing", false, seconds(0)},
      {"eight days old", true, hours(24 * 8)},
      {"just over seven days old", true, hours(24 * 7) + seconds(1)},
  };
  server.Reply("GET", "/list.json", qv::testing::JSONReply(std::string(newList)));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without a file, so the missing case really has none.
    std::remove(path.c_str());
    if (c.cache) writeCache(oldList);
    // The server is shared by the cases, so requests are counted from this point.
    const size_t before = server.RequestCount();
    windowTableOpened t = open(c.age, server.URL("/list.json"));
    ASSERT_TRUE(t.table);
    ASSERT_TRUE(t.refresh);
    // The download swaps the new content in (after writing the file) while start-up goes on.
    ASSERT_TRUE(qv::testing::Eventually([&] { return t.table->Lookup("p", "new").has_value(); }));
    t.refresh->Close();
    EXPECT_EQ(server.RequestCount() - before, 1u);
    EXPECT_EQ(t.table->Lookup("p", "new"), 200000);
    // The old entry is gone, so the download replaces the table instead of merging into it.
    EXPECT_EQ(t.table->Lookup("p", "old"), std::nullopt);
    EXPECT_EQ(cached(), newList);
    // The refreshed content is fresh at the same fake time.
    EXPECT_FALSE(t.table->Stale(clock->Now()));
    EXPECT_EQ(out.get(), std::vector<std::string>{});
  }
}

TEST_F(WindowTableStart, AFreshCacheOrNoAddressDownloadsNothing) {
  struct Case {
    std::string name;
    Duration age;
    std::string url;
  };
  const std::vector<Case> cases = {
      {"written now", seconds(0), server.URL("/list.json")},
      {"six days old", hours(24 * 6), server.URL("/list.json")},
      {"stale but no address", hours(24 * 30), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeCache(oldList);
    windowTableOpened t = open(c.age, c.url);
    ASSERT_TRUE(t.table);
    EXPECT_FALSE(t.refresh);
    EXPECT_EQ(t.table->Lookup("p", "old"), 8000);
  }
  // Not one request was made across all three cases.
  EXPECT_EQ(server.RequestCount(), 0u);
  EXPECT_EQ(out.get(), std::vector<std::string>{});
}

TEST_F(WindowTableStart, AFailedRefreshKeepsTheTableAndTheFile) {
  struct Case {
    std::string name;
    qv::testing::HTTPReply reply;
    std::string line;  // the start of the one line written
  };
  qv::testing::HTTPReply cut = qv::testing::JSONReply(std::string(newList));
  cut.drop_after = 0;
  const std::vector<Case> cases = {
      {"server error", qv::testing::JSONReply("{}", 500), "catalog: llm: model list: HTTP 500"},
      {"garbage", qv::testing::JSONReply("<html>not the list</html>"), "catalog: "},
      {"malformed entry", qv::testing::JSONReply(R"({"p/x": [1, 2]})"), "catalog: "},
      {"empty body", qv::testing::JSONReply(""), "catalog: llm: the model list came back empty"},
      {"cut off", cut, "catalog: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.Reply("GET", "/list.json", c.reply);
    writeCache(oldList);
    // The log collects lines across cases, so only lines after this count belong to this case.
    const size_t had = out.get().size();
    windowTableOpened t = open(hours(24 * 8), server.URL("/list.json"));
    ASSERT_TRUE(t.table && t.refresh);
    ASSERT_TRUE(qv::testing::Eventually([&] { return out.get().size() > had; }));
    t.refresh->Close();
    std::vector<std::string> got = out.get();
    got.erase(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(had));
    ASSERT_EQ(got.size(), 1u);
    // rfind at position 0 tests for a prefix, and most failure texts are checked only as far as
    // "catalog: ".
    EXPECT_EQ(got[0].rfind(c.line, 0), 0u) << got[0];
    EXPECT_EQ(t.table->Lookup("p", "old"), 8000);
    // The table stays stale at the same fake time, because nothing was swapped in.
    EXPECT_TRUE(t.table->Stale(clock->Now()));
    EXPECT_EQ(cached(), oldList);
    // No temporary file of the failed refresh is left beside the cache.
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(dir.Join("cache"))) {
      left.push_back(e.path().filename().string());
    }
    EXPECT_EQ(left, std::vector<std::string>{"model-catalog.json"});
  }
}

TEST_F(WindowTableStart, AHangingServerDoesNotHoldUpShutdown) {
  // The server never answers; the fake clock never lets the download's own limit pass, so only
  // the cancel at shutdown can end it.
  auto [gate, release] = WithCancel(server.Done());
  // The gate also closes when the server is done, so the handler cannot block past the server's
  // end.
  server.Handle("GET", "/list.json", [gate = gate](const qv::testing::HTTPRequest&) {
    gate.Wait();
    return qv::testing::JSONReply(std::string(newList));
  });
  writeCache(oldList);
  windowTableOpened t = open(hours(24 * 8), server.URL("/list.json"));
  ASSERT_TRUE(t.table && t.refresh);
  // Waiting for the request makes sure Close meets a download that is already under way.
  ASSERT_TRUE(qv::testing::Eventually([&] { return server.RequestCount() == 1; }));
  const auto began = std::chrono::steady_clock::now();
  t.refresh->Close();
  // Only a hang is caught: well under the 30 s the download could otherwise take.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(20));
  // Releasing the gate lets the handler return so the server can finish.
  release();
  t.refresh->Close();  // once more: nothing left to do
  EXPECT_EQ(t.table->Lookup("p", "old"), 8000);
  EXPECT_EQ(cached(), oldList);
  EXPECT_EQ(out.get(), std::vector<std::string>{});  // a refresh cancelled at shutdown is quiet
}

TEST_F(WindowTableStart, ACachePathThatCannotBeFormedGivesNoTable) {
  windowTableOpened t = openWindowTable(Result<std::string>(New("appdata: no home folder")),
                                        server.URL("/"), out.fn());
  EXPECT_FALSE(t.table);
  EXPECT_FALSE(t.refresh);
  // The log gets one line, the path's error behind "catalog: ", and no request is made.
  EXPECT_EQ(out.get(), std::vector<std::string>{"catalog: appdata: no home folder"});
  EXPECT_EQ(server.RequestCount(), 0u);
}

// This test changes the process environment and unsets the variable at the end.
TEST(ModelCatalogURL, TheEnvironmentOverridesTheBuiltInAddress) {
  ::unsetenv("VOICE_MODEL_CATALOG_URL");
  // When the variable is unset, the built-in address is used; only its https scheme is checked.
  EXPECT_EQ(modelCatalogURL().rfind("https://", 0), 0u) << modelCatalogURL();
  ::setenv("VOICE_MODEL_CATALOG_URL", "http://127.0.0.1:9/list.json", 1);
  EXPECT_EQ(modelCatalogURL(), "http://127.0.0.1:9/list.json");
  ::setenv("VOICE_MODEL_CATALOG_URL", "", 1);
  EXPECT_EQ(modelCatalogURL(), "");  // set to nothing: no refresh
  ::unsetenv("VOICE_MODEL_CATALOG_URL");
}

}  // namespace
}  // namespace qv::cmd
