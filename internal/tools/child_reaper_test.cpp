#include "internal/tools/child_reaper.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/strings.h"
#include "internal/testing/command.h"

extern char** environ;

namespace qv::tools {
namespace {

bool reaped(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 &&
         errno == ECHILD;
}

// Orphans that come back to the program as the subreaper (here, two processes that a shell left
// behind) are reaped; a child that other code waits for keeps its exit status for that code.
TEST(ChildReaperTest, ReapsOrphansAndLeavesOtherWaitersTheirChildren) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0);
  std::unique_ptr<ChildReaper> reaper =
      ChildReaper::Start({.Interval = milliseconds(20), .Linger = seconds(2)});

  char* argv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"),
                  const_cast<char*>("exit 7"), nullptr};
  pid_t waited = -1;
  ASSERT_EQ(::posix_spawn(&waited, "/bin/sh", nullptr, nullptr, argv, environ), 0);

  testing::CommandResult orphans =
      testing::RunCommand("sleep 0.05 & echo $!; sleep 0.05 & echo $!", {.trimEnd = true});
  ASSERT_TRUE(orphans.Exited()) << orphans.output;
  std::vector<pid_t> pids;
  for (std::string_view line : Split(orphans.output, "\n"))
    pids.push_back(std::stoi(std::string(line)));
  ASSERT_EQ(pids.size(), 2u) << orphans.output;

  // The waiting code looks at its child long after it exited, but within the linger.
  std::this_thread::sleep_for(milliseconds(300));
  int status = 0;
  ASSERT_EQ(::waitpid(waited, &status, 0), waited);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7);

  const auto deadline = std::chrono::steady_clock::now() + seconds(10);
  while ((!reaped(pids[0]) || !reaped(pids[1])) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(20));
  }
  EXPECT_TRUE(reaped(pids[0])) << pids[0];
  EXPECT_TRUE(reaped(pids[1])) << pids[1];
  reaper->Close();
}

}  // namespace
}  // namespace qv::tools
