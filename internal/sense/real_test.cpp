// A sense against the real machine: it reads this machine's load, memory and disk figures on
// its schedule, reads its secret from the Secret Service (gnome-keyring under
// scripts/with-services.sh), and its observations reach the host's inbox.

#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <string>

#include "internal/base/atomic_file.h"
#include "internal/base/gofmt.h"
#include "internal/jsruntime/value.h"
#include "internal/sense/fake_inbox_test.h"
#include "internal/sense/registry.h"
#include "internal/settings/keystore.h"
#include "internal/testing/fake_clock.h"
#include "internal/testing/services.h"
#include "internal/testing/temp_dir.h"

namespace qv::sense {
namespace {

TEST(SenseOnThisMachine, FiguresReachTheInboxAndTheSecretLivesInTheSecretService) {
#if defined(__SANITIZE_THREAD__)
  // libsecret talks to the service on GLib's own threads, which ThreadSanitizer cannot see into.
  GTEST_SKIP() << "the Secret Service test does not run under ThreadSanitizer";
#endif
  if (!qv::testing::ServiceAvailable("QV_TEST_SECRET_SERVICE")) {
    if (qv::testing::ServicesRequired()) {
      FAIL() << "QV_TEST_SECRET_SERVICE=1 is required (run under scripts/with-services.sh)";
    }
    GTEST_SKIP() << "no Secret Service: run under scripts/with-services.sh";
  }
  ASSERT_FALSE(settings::InstallKeychain()) << "the Secret Service did not answer";

  qv::testing::TempDir tmp;
  qv::testing::FakeClock clock;
  const std::string id = "machine-" + std::to_string(getpid());
  ASSERT_FALSE(EnsureDir(tmp.Join(id)));
  ASSERT_FALSE(WriteFileAtomic(
      tmp.Join(id + "/sense.json"),
      Sprintf(R"({"id":%q,"name":"This machine","intervalSeconds":5,)"
              R"("capabilities":{"sys":["cpu","memory","disk"],"secrets":["token"]}})",
              id)));
  ASSERT_FALSE(WriteFileAtomic(tmp.Join(id + "/sense.js"), R"(
    function tick(ctx) {
      const cpu = ctx.sys.cpu(), memory = ctx.sys.memory(), disk = ctx.sys.disk('/');
      ctx.emit({id: 'figures', source: 'machine', summary: JSON.stringify({
        load: cpu.one, memoryTotal: memory.totalBytes, memoryUsed: memory.usedPercent,
        diskTotal: disk.totalBytes, diskUsed: disk.usedPercent,
        token: ctx.secrets.get('token') === 'expected-token',
      })});
    })"));

  auto inbox = std::make_shared<testutil::FakeInbox>(clock);
  Deps deps;
  InboxDeps(inbox, &deps);
  deps.clock = &clock;
  Result<std::unique_ptr<Registry>> r = OpenRegistry(tmp.path(), deps);
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_FALSE((*r)->Approve(id));
  ASSERT_FALSE((*r)->SetSecret(id, "token", "expected-token"));
  EXPECT_TRUE((*r)->HasSecret(id, "token"));
  // The secret is an item of the Secret Service itself, not a stand-in kept in memory.
  Result<std::string> stored =
      settings::NewSecretServiceKeychain(SecretService(id, "token"))->Get();
  ASSERT_TRUE(stored) << stored.error().Text();
  EXPECT_EQ(*stored, "expected-token");

  (*r)->Start(Background());
  for (size_t run = 1; run <= 2; run++) {
    ASSERT_TRUE(clock.WaitForTimers(1));
    clock.Advance(seconds(5));
    ASSERT_TRUE(inbox->WaitForPosts(run)) << "run " << run;
  }
  (*r)->Stop();
  EXPECT_EQ((*r)->List()[0].LastError, "");

  std::vector<Observation> got = inbox->Accepted();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Source, id + "/machine");
  Result<jsruntime::Value> figures = jsruntime::DecodeJSON(got[1].Summary);
  ASSERT_TRUE(figures) << got[1].Summary;
  EXPECT_TRUE(figures->Get("token").AsBool());
  EXPECT_GE(figures->Get("load").AsNumber(), 0);
  struct statvfs root {};
  ASSERT_EQ(statvfs("/", &root), 0);
  EXPECT_EQ(figures->Get("diskTotal").AsNumber(),
            static_cast<double>(root.f_blocks) * static_cast<double>(root.f_frsize));
  EXPECT_GT(figures->Get("diskUsed").AsNumber(), 0);
  // /proc/meminfo may be narrowed to a container's share; it never exceeds the machine's memory.
  const double machine =
      static_cast<double>(sysconf(_SC_PHYS_PAGES)) * static_cast<double>(sysconf(_SC_PAGESIZE));
  EXPECT_GT(figures->Get("memoryTotal").AsNumber(), 0);
  EXPECT_LE(figures->Get("memoryTotal").AsNumber(), machine);
  EXPECT_GT(figures->Get("memoryUsed").AsNumber(), 0);
  EXPECT_LT(figures->Get("memoryUsed").AsNumber(), 100);

  (void)settings::NewSecretServiceKeychain(SecretService(id, "token"))->Delete();
}

}  // namespace
}  // namespace qv::sense
