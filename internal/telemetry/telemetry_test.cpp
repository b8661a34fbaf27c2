/*
 * Tests the telemetry client against a local HTTP server whose reply status a test can change,
 * with a clock moved by hand for the gates. Each Harness builds a client that posts there with a
 * fixed device id, and settle() sends a marker event to know every earlier report has gone out.
 * Cases cover the exact body form, per-day feature thresholds, the one-minute cool-down after a
 * refusal, the queue limit, the off switch, and reading or creating the identifier file.
 */
#include "internal/telemetry/telemetry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include "internal/base/atomic_file.h"
#include "internal/base/sync.h"
#include "internal/testing/http_server.h"
#include "internal/testing/temp_dir.h"

namespace qv::telemetry {
namespace {

using testing::HTTPReply;
using testing::HTTPRequest;
using testing::HTTPServer;

constexpr const char* deviceID = "0f3a6c1e-2b4d-4e8f-9a1b-3c5d7e9f0a2b";

// A clock the test moves by hand, read by the gates.
struct Now {
  std::mutex mu;
  // An hour before midnight UTC, so one advance(hours(1)) moves the gates into a new day.
  Time t = Time(std::chrono::sys_days(std::chrono::year(2026) / 3 / 14)) + hours(23);
  Time get() {
    std::lock_guard<std::mutex> l(mu);
    return t;
  }
  void advance(Duration d) {
    std::lock_guard<std::mutex> l(mu);
    t += d;
  }
};

struct Harness {
  Harness() {
    // Every POST gets the current `status`, so a test can switch between success and refusal
    // mid-run.
    server.Handle("POST", "*", [this](const HTTPRequest&) {
      HTTPReply r;
      r.status = status.load();
      return r;
    });
    // No clock is given, so the hourly ping runs on the real clock and does not fire within a
    // test; only the gates read the hand-moved time.
    Options o;
    o.BaseURL = server.URL("");
    o.Version = "1.2";
    o.Enabled = [this] { return enabled.load(); };
    o.DeviceID = []() -> Result<std::string> { return std::string(deviceID); };
    o.Now = [this] { return now.get(); };
    client = New(std::move(o));
  }

  // Waits (bounded, only to catch a hang) until the server has seen n requests.
  std::vector<HTTPRequest> waitFor(size_t n) {
    // 3000 polls of 10 ms, about 30 s, bound the wait.
    for (int i = 0; i < 3000 && server.RequestCount() < n; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_GE(server.RequestCount(), n);
    return server.Requests();
  }

  // Everything queued before this has been sent and answered.
  std::vector<HTTPRequest> settle() {
    std::string mark = "sync-" + std::to_string(++syncs);
    // The sender posts one report at a time in queue order, so once this marker arrives, every
    // report queued before it has been answered.
    client->Event(mark);
    for (int i = 0; i < 3000; ++i) {
      std::vector<HTTPRequest> reqs = server.Requests();
      for (const HTTPRequest& r : reqs) {
        if (r.body.find("\"" + mark + "\"") != std::string::npos) return reqs;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "the client never sent " << mark;
    return server.Requests();
  }

  int syncs = 0;

  HTTPServer server;
  std::atomic<int> status{204};
  std::atomic<bool> enabled{true};
  Now now;
  std::unique_ptr<Client> client;
};

std::vector<std::string> featureCounts(const std::vector<HTTPRequest>& reqs) {
  std::vector<std::string> out;
  for (const HTTPRequest& r : reqs) {
    size_t at = r.body.find("\"count\":");
    if (r.body.find("feature_use") == std::string::npos || at == std::string::npos) continue;
    // 8 is the length of `"count":`, so `at` lands on the first digit.
    at += 8;
    size_t end = r.body.find_first_not_of("0123456789", at);
    out.push_back(r.body.substr(at, end - at));
  }
  return out;
}

// A version-4 identifier: 8-4-4-4-12 lower-case hexadecimal digits, version 4, variant 10.
bool isV4(const std::string& s) {
  // Index 14 holds the version digit and index 19 the variant digit, which for variant 10 is one
  // of 8, 9, a or b.
  if (s.size() != 36 || s[14] != '4' || std::string("89ab").find(s[19]) == std::string::npos) {
    return false;
  }
  for (size_t i = 0; i < s.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash != (s[i] == '-')) return false;
    if (!dash && std::string("0123456789abcdef").find(s[i]) == std::string::npos) return false;
  }
  return true;
}

TEST(TelemetryTest, PingAndBodyForm) {
  Harness h;
  h.client->Start(Background());
  h.client->Update("up_to_date");
  auto reqs = h.waitFor(2);
  EXPECT_EQ(reqs[0].path, "/v1/telemetry/ping");
  EXPECT_EQ(reqs[0].body, std::string(R"({"deviceId":")") + deviceID +
                              R"(","version":"1.2","platform":"linux","product":"voice"})");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].Header("Authorization"), "");
  EXPECT_EQ(reqs[1].path, "/v1/telemetry/event");
  EXPECT_EQ(reqs[1].body, std::string(R"({"deviceId":")") + deviceID +
                              R"(","version":"1.2","platform":"linux","product":"voice",)"
                              R"("event":"update_result","code":"up_to_date"})");
  h.client->Close();
}

TEST(TelemetryTest, FeatureGatesPerUTCDay) {
  Harness h;
  h.client->Start(Background());
  // Each threshold is admitted as soon as it is reached, so the counts equal the thresholds; uses
  // 101 to 150 cross nothing.
  for (int i = 0; i < 150; ++i) h.client->Feature("dictation");
  EXPECT_EQ(featureCounts(h.settle()), (std::vector<std::string>{"1", "5", "20", "100"}));
  h.now.advance(hours(1));  // past midnight UTC
  h.client->Feature("dictation");
  EXPECT_EQ(featureCounts(h.settle()), (std::vector<std::string>{"1", "5", "20", "100", "1"}));
  h.client->Close();
}

TEST(TelemetryTest, FailedReportWaitsOneMinute) {
  Harness h;
  h.client->Start(Background());
  h.status = 500;
  // Refused with 500: threshold 1 is marked reported and a 60 s cool-down starts.
  h.client->Feature("memory");  // count 1 refused
  h.settle();
  h.status = 204;
  // Use 5 crosses threshold 5 inside the cool-down, so nothing is queued and threshold 5 stays
  // pending.
  for (int i = 0; i < 4; ++i) h.client->Feature("memory");  // up to 5, within the wait
  h.now.advance(seconds(59));
  h.client->Feature("memory");  // 6th, still within the wait
  EXPECT_EQ(featureCounts(h.settle()), (std::vector<std::string>{"1"}));
  h.now.advance(seconds(1));
  // Now equals retryAfter, which no longer blocks; uses is 7 and threshold 5 is unreported, so
  // count 7 goes out.
  h.client->Feature("memory");  // first use after the wait
  EXPECT_EQ(featureCounts(h.settle()), (std::vector<std::string>{"1", "7"}));
  h.client->Close();
}

TEST(TelemetryTest, RedirectIsRefused) {
  Harness h;
  // 301 lies outside 2xx, so the post is refused.
  h.status = 301;
  h.client->Start(Background());
  h.client->Feature("dictation");
  h.settle();
  h.status = 204;
  // The refused report started the cool-down: the fifth use is not reported.
  for (int i = 0; i < 4; ++i) h.client->Feature("dictation");
  EXPECT_EQ(featureCounts(h.settle()), (std::vector<std::string>{"1"}));
  h.client->Close();
}

TEST(TelemetryTest, QueueHoldsEightWhileAPostHangs) {
  Harness h;
  Event release;
  // Only the ping path blocks, up to 30 s, keeping the sender inside the start ping while events
  // queue.
  h.server.Handle("POST", "/v1/telemetry/ping", [&](const HTTPRequest&) {
    release.WaitFor(seconds(30));
    HTTPReply r;
    r.status = 204;
    return r;
  });
  h.client->Start(Background());
  h.waitFor(1);  // the ping hangs
  // Nine events against a queue of eight: e0 to e7 are kept and e8 is dropped.
  for (int i = 0; i < 9; ++i) h.client->Event("e" + std::to_string(i));
  release.Set();
  auto reqs = h.waitFor(9);
  h.client->Close();
  reqs = h.server.Requests();
  // The ping plus eight events, so the ninth request is e7.
  ASSERT_EQ(reqs.size(), 9u);
  EXPECT_NE(reqs[8].body.find("\"e7\""), std::string::npos);
}

TEST(TelemetryTest, SwitchedOffSendsAndCountsNothing) {
  {
    Harness h;
    // Switched off before Start, so even the start ping is skipped.
    h.enabled = false;
    h.client->Start(Background());
    for (int i = 0; i < 5; ++i) h.client->Feature("dictation");
    h.client->Event("session_start");
    h.client->Close();
    EXPECT_EQ(h.server.RequestCount(), 0u);
  }
  Harness h;
  h.enabled = false;
  h.client->Start(Background());
  for (int i = 0; i < 5; ++i) h.client->Feature("dictation");
  h.enabled = true;
  h.client->Feature("dictation");  // counted from zero: uses while off were not counted
  EXPECT_EQ(featureCounts(h.settle()), (std::vector<std::string>{"1"}));
  h.client->Close();
}

TEST(DeviceIDTest, ReadOrMake) {
  struct Case {
    const char* name;
    const char* content;  // null: no file
    bool kept;
  };
  const Case cases[] = {
      {"missing", nullptr, false},
      {"valid with extra members", R"({"id":"0f3a6c1e-2b4d-1e8f-9a1b-3c5d7e9f0a2b","x":1})", true},
      {"upper case", R"({"id":"0F3A6C1E-2B4D-4E8F-9A1B-3C5D7E9F0A2B"})", false},
      {"other json", R"(["id"])", false},
      {"broken", "{", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    std::string path = dir.Join("state/device-id.json");
    if (c.content != nullptr) {
      ASSERT_FALSE(EnsureDir(dir.Join("state")));
      ASSERT_FALSE(WriteFileAtomic(path, c.content));
    }
    auto id = LoadDeviceID(path);
    ASSERT_TRUE(id.has_value()) << id.error().Text();
    if (c.kept) {
      EXPECT_EQ(*id, "0f3a6c1e-2b4d-1e8f-9a1b-3c5d7e9f0a2b");
      continue;
    }
    // A new identifier is version 4, written back as the exact compact object with owner-only
    // permissions.
    EXPECT_TRUE(isV4(*id)) << *id;
    std::ifstream f(path);
    std::string written((std::istreambuf_iterator<char>(f)), {});
    EXPECT_EQ(written, "{\"id\":\"" + *id + "\"}");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Loading again reads back the file just written instead of making another identifier.
    auto again = LoadDeviceID(path);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *id);
  }
}

}  // namespace
}  // namespace qv::telemetry
