/*
 * Checks the start-up update wiring: failure notices from install logs come in folder-name order
 * and only once, telemetry receives a settled check from a local feed, the panel shows that check,
 * and the feed address can come from the environment.
 */
#include "cmd/quenlith-voice/startup/startup_updates.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/base/atomic_file.h"
#include "internal/telemetry/telemetry.h"
#include "internal/testing/http_server.h"
#include "internal/testing/temp_dir.h"

namespace qv::cmd {
namespace {

using qv::testing::HTTPReply;
using qv::testing::HTTPRequest;
using qv::testing::HTTPServer;
using qv::testing::ListDir;

// Each text is a single word, so the order of the notices can be compared as plain strings.
const InstallNoticeTexts installTexts{
    i18n::Phrase::Words("manual"), i18n::Phrase::Words("rollback"), i18n::Phrase::Words("failed")};

TEST(InstallFailureNotices, ReportsEachFailedInstallOnceInFolderOrder) {
  qv::testing::TempDir dir;
  struct Log {
    std::string version;
    std::string text;
  };
  // Sorted by name, the folders run 1.2.0, 1.3.0, 1.4.0, 1.4.1, 1.5.0, 1.6.0; the notices follow
  // that order, not this list's.
  const std::vector<Log> logs = {
      {"1.4.1", "2026-12-01T10:00:00Z waiting\ncopy_failed\n"},
      {"1.4.0", "install failed\nunwritable"},
      {"1.3.0", "2026-12-01T10:00:00Z install failed\nrollback_failed\n"},
      {"1.2.0", " \n\t\n"},                                             // no word: not a report
      {"1.5.0", "2026-12-01T10:00:00Z waiting for process 12 to end"},  // the script was cut off
  };
  for (const Log& l : logs) {
    ASSERT_FALSE(EnsureDir(dir.Join(l.version), 0700));
    ASSERT_FALSE(WriteFileAtomic(dir.Join(l.version + "/install.log"), l.text));
  }
  // A folder named install.log cannot be read as a file, so that version is skipped.
  ASSERT_FALSE(EnsureDir(dir.Join("1.6.0/install.log"), 0700));  // unreadable as a file

  // 1.3.0 ends in rollback_failed, 1.4.0 in unwritable, 1.4.1 in copy_failed and 1.5.0 in "end";
  // the last two give generic failures, and 1.2.0 has no word.
  EXPECT_EQ(i18n::In(installFailureNotices(dir.path(), installTexts), i18n::En()),
            (std::vector<std::string>{"rollback", "manual", "failed", "failed"}));
  EXPECT_EQ(ListDir(dir.Join("1.4.0")), std::vector<std::string>{"install.reported.log"});
  EXPECT_EQ(ListDir(dir.Join("1.2.0")), std::vector<std::string>{"install.log"});
  EXPECT_EQ(ListDir(dir.Join("1.6.0")), std::vector<std::string>{"install.log"});
  // The next start has nothing new to report.
  EXPECT_TRUE(installFailureNotices(dir.path(), installTexts).empty());
  // A folder that cannot be listed yields no notices rather than an error.
  EXPECT_TRUE(installFailureNotices(dir.Join("missing"), installTexts).empty());
}

// A settled check reaches telemetry as an update result.
TEST(ReportUpdates, SettledCheckBecomesAnUpdateResult) {
  HTTPServer feed;
  feed.Reply(
      "GET", "/voice/latest.json",
      qv::testing::JSONReply(R"({"version":")" QV_VERSION R"(","released":"2026-12-01T08:00:00Z",)"
                             R"("notes":{"zh":"","en":""},"artifacts":[{"os":"linux",)"
                             R"("arch":"amd64","kind":"tar.gz","url":")" +
                             feed.URL("/b.tar.gz") + R"(","bytes":1,"sha256":")" +
                             std::string(64, 'a') + R"("}]})"));
  feed.Reply("GET", "/voice/latest.json.sig", qv::testing::JSONReply("sig"));
  HTTPServer telemetryServer;
  telemetryServer.Reply("POST", "*", qv::testing::JSONReply("{}"));

  telemetry::Options to;
  to.BaseURL = telemetryServer.URL("");
  to.Version = QV_VERSION;
  to.DeviceID = []() -> Result<std::string> { return std::string("device"); };
  std::unique_ptr<telemetry::Client> t = telemetry::New(std::move(to));
  t->Start(Context());

  release::Options o;
  o.Feed = feed.URL("/voice/latest.json");
  o.Current = QV_VERSION;
  qv::testing::TempDir dir;
  o.Dir = dir.path();
  // The manifest check is replaced by one that always passes, so the body of the sig reply is
  // accepted.
  o.verifyManifest = [](std::string_view, std::string_view) { return Error(); };
  std::shared_ptr<release::Updater> u = release::New(Context(), std::move(o));
  reportUpdates(u.get(), t.get());
  updateSource source(u);
  source.Check();

  std::string body;
  // Polls the telemetry server for up to 3000 rounds of 10 ms, about 30 seconds, until an event
  // body arrives.
  for (int i = 0; i < 3000 && body.empty(); ++i) {
    for (const HTTPRequest& r : telemetryServer.Requests()) {
      if (r.path == "/v1/telemetry/event") body = r.body;
    }
    if (body.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_NE(body.find("update_result"), std::string::npos) << body;
  EXPECT_NE(body.find("up_to_date"), std::string::npos) << body;
  desktop::UpdateView v = source.Status();
  EXPECT_EQ(v.State, "current");
  EXPECT_EQ(v.Version, QV_VERSION);
  EXPECT_EQ(v.Current, QV_VERSION);
  Result<std::function<Error()>> install = source.Install();
  // With nothing newer staged, Install returns an error instead of a launcher.
  EXPECT_FALSE(install);
  source.Close();
  t->Close();
}

TEST(UpdateFeed, EnvironmentReplacesTheDefault) {
  ::unsetenv("VOICE_UPDATE_FEED");
  // Unset and empty both fall back to the default built from QV_DOWNLOAD_URL.
  EXPECT_EQ(updateFeed(), std::string(QV_DOWNLOAD_URL) + "/voice/latest.json");
  ::setenv("VOICE_UPDATE_FEED", "http://127.0.0.1:9/feed.json", 1);
  EXPECT_EQ(updateFeed(), "http://127.0.0.1:9/feed.json");
  ::setenv("VOICE_UPDATE_FEED", "", 1);
  EXPECT_EQ(updateFeed(), std::string(QV_DOWNLOAD_URL) + "/voice/latest.json");
  ::unsetenv("VOICE_UPDATE_FEED");
}

}  // namespace
}  // namespace qv::cmd
