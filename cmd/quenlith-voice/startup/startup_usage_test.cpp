/*
 * Checks that the ledger opens from a file, that a second open of the same file still runs but
 * reports locked, and that a path error gives an in-memory ledger with the reason logged.
 */
#include "cmd/quenlith-voice/startup/startup_usage.h"

#include <gtest/gtest.h>

#include <sstream>

#include "internal/base/error.h"
#include "internal/testing/temp_dir.h"

namespace qv::cmd {
namespace {

TEST(StartupLedger, OpensTheFileOrKeepsUsageInMemory) {
  qv::testing::TempDir dir;
  std::ostringstream log;
  std::shared_ptr<usage::Store> ledger = startupLedger(dir.Join("usage.json"), log);
  ASSERT_TRUE(ledger);
  // A successful open writes nothing to the log.
  EXPECT_TRUE(log.str().empty());
  // A second copy of the program finds the file locked and still runs.
  std::shared_ptr<usage::Store> second = startupLedger(dir.Join("usage.json"), log);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Problem(), "locked");
  EXPECT_FALSE(second->Close());
  EXPECT_FALSE(ledger->Close());

  std::shared_ptr<usage::Store> memory = startupLedger(Error(New("no home")), log);
  ASSERT_TRUE(memory);
  EXPECT_NE(log.str().find("usage ledger: no home"), std::string::npos) << log.str();
  EXPECT_FALSE(memory->Close());
}

}  // namespace
}  // namespace qv::cmd
