// The context-window table: its reader, lookups, staleness and refresh.

#include "internal/llm/window_table.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "internal/base/atomic_file.h"
#include "internal/base/sync.h"
#include "internal/net/http.h"
#include "internal/testing/fake_clock.h"
#include "internal/testing/http_server.h"
#include "internal/testing/temp_dir.h"

namespace qv::llm {
namespace {

using qv::testing::FakeClock;
using qv::testing::HTTPReply;
using qv::testing::HTTPRequest;
using qv::testing::HTTPServer;
using qv::testing::TempDir;

// A sample list covering each lookup rule: a provider key and a bare key for x, a zero window
// beside a positive bare one for y, two provider keys for m, entries with a zero or absent window,
// an embedding entry, a float window and a mixed-case key. The sample_spec entry has strings where
// numbers go, yet the whole list still reads.
constexpr std::string_view catalogText = R"({
  "sample_spec": {"max_input_tokens": "max input tokens, if the provider specifies it", "mode": "one of chat, embedding, …"},
  "p/x": {"max_input_tokens": 200000, "mode": "chat", "input_cost_per_token": 3e-06},
  "x": {"max_input_tokens": 100000, "mode": "chat"},
  "q/y": {"max_input_tokens": 0, "mode": "chat"},
  "y": {"max_input_tokens": 64000, "mode": "responses"},
  "b/m": {"max_input_tokens": 200000, "mode": "chat"},
  "a/m": {"max_input_tokens": 128000.0, "mode": "chat"},
  "zero": {"max_input_tokens": 0, "mode": "chat"},
  "z/zero": {"mode": "chat"},
  "e/embed": {"max_input_tokens": 8192, "mode": "embedding"},
  "Case/M": {"max_input_tokens": 10, "mode": "chat"}
})";

// Builds a JSON reply with the given body and a status of 200 unless another is passed.
HTTPReply listReply(std::string body, int status = 200) {
  HTTPReply r;
  r.status = status;
  r.content_type = "application/json";
  r.body = std::move(body);
  return r;
}

// The file's modification time, built the same way LoadWindowTable builds it, so Stale can be
// checked against the exact load time.
Time mtime(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0);
  return Time(seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec));
}

TEST(ModelCatalogTest, ReadsChatModelsAndRefusesMalformedLists) {
  auto cat = ReadModelCatalog(catalogText);
  ASSERT_TRUE(cat) << cat.error().Text();
  // Neither the spec entry nor the embedding entry ends up in the catalog; the float 128000.0
  // reads as the integer 128000.
  EXPECT_FALSE(cat->count("sample_spec"));
  EXPECT_FALSE(cat->count("e/embed"));
  EXPECT_EQ(cat->at("a/m").MaxInputTokens, 128000);
  EXPECT_DOUBLE_EQ(cat->at("p/x").InputCostPerToken, 3e-06);

  // Each of these fails the whole read: not an object, truncated JSON, an entry that is not an
  // object, a non-string mode, a non-numeric window, and a negative window even on an embedding
  // entry.
  for (const char* bad : {"[1]", "{", R"({"m":1})", R"({"m":{"mode":5}})",
                          R"({"m":{"mode":"chat","max_input_tokens":"lots"}})",
                          R"({"m":{"mode":"embedding","max_input_tokens":-1}})"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ReadModelCatalog(bad));
  }
}

TEST(WindowTableTest, LookupPrecedence) {
  TempDir dir;
  ASSERT_FALSE(WriteFileAtomic(dir.Join("model-catalog.json"), catalogText));
  auto t = LoadWindowTable(dir.Join("model-catalog.json"));
  struct Case {
    const char* provider;
    const char* model;
    std::optional<int64_t> want;
  };
  // ("", "x") builds "/x", misses, then finds "x". ("", "m") misses "/m" and "m" and reaches the
  // suffix scan.
  const Case cases[] = {
      {"p", "x", 200000},      // provider/model before the bare model
      {" p ", " x ", 200000},  // both trimmed
      {"other", "x", 100000},  // the bare model
      {"", "x", 100000},       // "/x" does not exist
      {"q", "y", 64000},       // q/y has no window: skipped
      {"", "m", 128000},       // the smallest of b/m and a/m
      {"c", "m", 128000},      //
      {"", "zero", std::nullopt}, {"z", "zero", std::nullopt}, {"", "embed", std::nullopt},
      {"case", "m", 128000},  // case matters: "Case/M" is another key
      {"Case", "M", 10},          {"p", "", std::nullopt},     {"p", "nothing", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.provider) + "|" + c.model);
    EXPECT_EQ(t->Lookup(c.provider, c.model), c.want);
  }
}

TEST(WindowTableTest, MissingOrBrokenFilesGiveAnEmptyStaleTable) {
  TempDir dir;
  ASSERT_FALSE(
      WriteFileAtomic(dir.Join("broken.json"), R"({"x":{"mode":"chat","max_input_tokens":"no"}})"));
  for (const char* name : {"missing.json", "broken.json"}) {
    SCOPED_TRACE(name);
    auto t = LoadWindowTable(dir.Join(name));
    EXPECT_FALSE(t->Lookup("", "x"));
    // A table that was never loaded is stale at any time, even at FromUnixNano(0).
    EXPECT_TRUE(t->Stale(FromUnixNano(0)));
  }
}

TEST(WindowTableTest, StaleAfterSevenDays) {
  TempDir dir;
  std::string path = dir.Join("model-catalog.json");
  ASSERT_FALSE(WriteFileAtomic(path, catalogText));
  auto t = LoadWindowTable(path);
  Time at = mtime(path);
  // The boundary is inclusive: exactly 7 days after the file's time is fresh, and one second later
  // is stale.
  EXPECT_FALSE(t->Stale(at));
  EXPECT_FALSE(t->Stale(at + hours(24 * 7)));
  EXPECT_TRUE(t->Stale(at + hours(24 * 7) + seconds(1)));
}

// Each refresh test starts with a cache folder holding a one-entry list for old/legacy. The list
// is loaded with a fake clock, so download timeouts and refresh times are under the test's
// control.
struct RefreshFixture {
  TempDir dir;
  HTTPServer srv;
  FakeClock clock;
  std::string path = dir.Join("cache/model-catalog.json");
  std::unique_ptr<WindowTable> table;

  RefreshFixture() {
    EXPECT_FALSE(EnsureDir(dir.Join("cache")));
    EXPECT_FALSE(
        WriteFileAtomic(path, R"({"old/legacy":{"mode":"chat","max_input_tokens":4096}})"));
    // A null client makes the table build its own redirect-following client.
    table = LoadWindowTable(path, WindowTableOptions{nullptr, &clock});
  }
  std::string file() const { return ReadFile(path, size_t{64} << 20).value_or("<missing>"); }
  // Lists names in the cache folder other than the cache file, so a temporary file left by a write
  // shows up here.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    DIR* d = opendir(dir.Join("cache").c_str());
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != ".." && n != "model-catalog.json") out.push_back(n);
    }
    closedir(d);
    return out;
  }
};

TEST(WindowTableTest, RefreshReplacesTableAndFileTogether) {
  RefreshFixture f;
  f.srv.Reply("GET", "/list.json", listReply(std::string(catalogText)));
  ASSERT_FALSE(f.table->Refresh(Background(), f.srv.URL("/list.json")));
  EXPECT_EQ(f.file(), catalogText) << "stored byte for byte";
  EXPECT_EQ(f.table->Lookup("p", "x"), 200000);
  EXPECT_FALSE(f.table->Lookup("old", "legacy"));
  // After a refresh the table's time is the fake clock's now, so the 7-day boundary is measured
  // from it.
  EXPECT_FALSE(f.table->Stale(f.clock.Now() + hours(24 * 7)));
  EXPECT_TRUE(f.table->Stale(f.clock.Now() + hours(24 * 7) + seconds(1)));
  struct stat st {};
  ASSERT_EQ(stat(f.path.c_str(), &st), 0);
  // Only the permission bits are compared against 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(f.leftovers().empty());

  // A redirect is followed to the list.
  HTTPReply moved;
  moved.status = 302;
  moved.headers = {{"Location", "/list.json"}};
  f.srv.Reply("GET", "/moved", moved);
  // The refresh succeeds through the 302 because the default client follows redirects.
  EXPECT_FALSE(f.table->Refresh(Background(), f.srv.URL("/moved")));
}

TEST(WindowTableTest, AFailedRefreshLeavesTableAndFileAsTheyWere) {
  RefreshFixture f;
  std::string before = f.file();
  f.srv.Reply("GET", "/304", listReply("", 304));
  f.srv.Reply("GET", "/500", listReply("{}", 500));
  f.srv.Reply("GET", "/empty", listReply(""));
  f.srv.Reply("GET", "/broken", listReply(R"({"m":{"mode":"chat","max_input_tokens":"x"}})"));
  f.srv.Reply("GET", "/good", listReply(std::string(catalogText)));
  struct Case {
    const char* name;
    std::string url;
    const char* err;  // nullptr: any failure
    const char* fault = nullptr;
  };
  // Each case fails at a different stage: the status check, the empty-body check, a blank URL
  // before any request, parsing, a refused connection, and injected faults at the atomic write's
  // write and rename steps.
  const Case cases[] = {
      {"not modified", f.srv.URL("/304"), "llm: model list: HTTP 304"},
      {"server error", f.srv.URL("/500"), "llm: model list: HTTP 500"},
      {"empty body", f.srv.URL("/empty"), "llm: the model list came back empty"},
      {"blank url", "  ", "llm: the model list URL is required"},
      {"malformed list", f.srv.URL("/broken"), nullptr},
      {"nothing listens", "http://127.0.0.1:1/list", nullptr},
      {"write fails", f.srv.URL("/good"), nullptr, "write"},
      {"rename fails", f.srv.URL("/good"), nullptr, "rename"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.fault != nullptr) {
      std::string step = c.fault;
      detail::SetAtomicWriteFault(
          [step](std::string_view s) -> Error { return s == step ? New("injected") : nullptr; });
    }
    Error err = f.table->Refresh(Background(), c.url);
    // The fault hook is cleared before the assertions, so a failing assertion cannot leave it set
    // for later cases.
    detail::SetAtomicWriteFault(nullptr);
    ASSERT_TRUE(err);
    if (c.err != nullptr) {
      EXPECT_EQ(err.Text(), c.err);
    }
    // After every failure the old entry still answers and the new one does not, the file is
    // unchanged, and no temporary file remains.
    EXPECT_EQ(f.table->Lookup("old", "legacy"), 4096);
    EXPECT_FALSE(f.table->Lookup("p", "x"));
    EXPECT_EQ(f.file(), before);
    EXPECT_TRUE(f.leftovers().empty());
  }
}

TEST(WindowTableTest, TheDownloadKeepsItsTimeAndSizeLimits) {
  RefreshFixture f;
  // At most 32 MiB are read: a list of exactly that size whole, a longer one cut there (so it
  // no longer reads as a list and a refresh from it fails).
  for (size_t size : {maxCatalogBytes, maxCatalogBytes + 1}) {
    SCOPED_TRACE(size);
    HTTPReply big;
    big.stream_size = size;
    f.srv.Reply("GET", "/big", big);
    auto client = net::NewClient();
    auto bytes = fetchModelList(Background(), f.srv.URL("/big"), *client, f.clock);
    ASSERT_TRUE(bytes) << bytes.error().Text();
    EXPECT_EQ(bytes->size(), maxCatalogBytes);
  }

  // A server that never answers is given up after 30 s.
  qv::Event arrived;
  const Context& done = f.srv.Done();
  // The handler signals that the request has arrived, then blocks until the server stops, so only
  // the timeout can end the refresh.
  f.srv.Handle("GET", "/hang", [&arrived, &done](const HTTPRequest&) {
    arrived.Set();
    done.Wait();
    return HTTPReply{};
  });
  Error err;
  std::thread refresher([&] { err = f.table->Refresh(Background(), f.srv.URL("/hang")); });
  // Waits until the download's timer is registered on the fake clock before time is moved, so the
  // advance cannot come too early.
  ASSERT_TRUE(f.clock.WaitForTimers(1));
  arrived.Wait(Background());
  // Advancing 30 s reaches catalogDownloadLimit; the refresh returns a deadline error and the old
  // table stays.
  f.clock.Advance(seconds(30));
  refresher.join();
  EXPECT_TRUE(Is(err, ErrDeadlineExceeded)) << err.Text();
  EXPECT_EQ(f.table->Lookup("old", "legacy"), 4096);
  // Stopping the server ends the handler that is still blocked.
  f.srv.Stop();
}

// Three reader threads call Lookup and Stale while three refreshes each swap in a new catalog. The
// final check needs only the last catalog.
TEST(WindowTableTest, LookupsRunWhileTheTableIsRefreshed) {
  RefreshFixture f;
  f.srv.Reply("GET", "/list.json", listReply(std::string(catalogText)));
  std::atomic<bool> stop{false};
  std::atomic<int> seen{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        auto w = f.table->Lookup("p", "x");
        if (w) ++seen;
        (void)f.table->Stale(f.clock.Now());
      }
    });
  }
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(f.table->Refresh(Background(), f.srv.URL("/list.json")));
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(f.table->Lookup("p", "x"), 200000);
}

}  // namespace
}  // namespace qv::llm
