/*
 * Tests the line reader and the synced append against real files in a temporary folder: each case
 * first writes the file's bytes, then reads or appends, then compares the whole outcome. The
 * replacement test runs an append on a second thread while an owner holds the lock. It reads the
 * kernel's lock table to know the append is blocked before the owner renames a new file over the
 * path.
 */
#include "internal/base/line_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "internal/base/atomic_file.h"
#include "internal/testing/temp_dir.h"

namespace qv {
namespace {

// Reads the file through ForEachLine and collects each line it hands over. The error goes to
// `err`, so a case can check both the lines delivered before a failure and the failure itself.
std::vector<std::string> linesOf(const std::string& path, size_t maxLine, Error* err) {
  std::vector<std::string> out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  *err = ForEachLine(fd, path, maxLine, [&out](std::string_view l) { out.emplace_back(l); });
  ::close(fd);
  return out;
}

TEST(LineFile, ReadingLineByLine) {
  qv::testing::TempDir dir;
  const std::string path = dir.Join("f.jsonl");
  struct Case {
    const char* name;
    std::string data;
    size_t maxLine;
    std::vector<std::string> lines;
    bool fails;
  };
  // 70000 bytes is more than the 64 KiB that ForEachLine reads at a time, so this line arrives
  // across two reads and has to be joined from the carried-over buffer.
  const std::string big(70000, 'b');  // longer than one read
  // With a bound of 5, "12345" passes because a length equal to the bound is allowed, while
  // "123456" fails. The unfinished case fails after a read, when the 6 leftover bytes already
  // exceed the bound.
  const Case cases[] = {
      {"carriage returns and a last line without its feed",
       "a\r\n\nb\nc",
       10,
       {"a", "", "b", "c"},
       false},
      {"a line of exactly the bound", "12345\nx\n", 5, {"12345", "x"}, false},
      {"a longer line ends the reading", "a\n123456\nz\n", 5, {"a"}, true},
      {"an unfinished long last line", "a\n123456", 5, {"a"}, true},
      {"lines across reads", "x\n" + big + "\ny", 80000, {"x", big, "y"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Truncates and rewrites the file for each case, so no case sees the bytes of the one before.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.data;
    Error err;
    // Lines are compared even for failing cases, which checks that lines before the failure
    // reached the callback.
    EXPECT_EQ(linesOf(path, c.maxLine, &err), c.lines);
    EXPECT_EQ(static_cast<bool>(err), c.fails) << err.Text();
  }
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(LineFile, AppendChangesNoByteAlreadyInTheFile) {
  qv::testing::TempDir dir;
  const std::string path = dir.Join("f.md");
  struct Case {
    const char* name;
    std::string data;  // the file before the append
  };
  const Case cases[] = {
      {"a last line with its feed", "- 09:30 one\n"},
      {"a note typed without a final feed", "- 09:30 one\nremember the milk"},
      {"an event a kill cut off", "- 09:30 one\n- 09:31 tw"},
      {"a cut record", "{\"a\":1}\n{\"b\":"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.data;
    ASSERT_FALSE(AppendLineSynced(path, "- 09:32 next"));
    // Expected bytes are the old content untouched, then a line feed only when the old content
    // lacked one, then the new line and its feed. For example, "...- 09:31 tw" gains "\n- 09:32
    // next\n".
    const std::string feed = c.data.back() == '\n' ? "" : "\n";
    EXPECT_EQ(slurp(path), c.data + feed + "- 09:32 next\n");
  }
  // O_CREAT makes only the file, not the folder, so the creating open also fails with ENOENT and
  // the append reports an error.
  EXPECT_TRUE(AppendLineSynced(dir.Join("missing/f"), "x"));
}

// Waits until some process waits for the lock of the file `path` (the kernel lists the waiters
// of every lock in /proc/locks, marked "->").
bool someoneWaitsForLock(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  char id[64];
  // /proc/locks names a file as device:inode followed by a blank, so matching ':<inode> ' ties a
  // line to this file.
  std::snprintf(id, sizeof id, ":%lu ", static_cast<unsigned long>(st.st_ino));
  // Polls for up to ten seconds, yielding between passes, and returns false if no waiter shows up.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < giveUp) {
    std::ifstream locks("/proc/locks");
    for (std::string l; std::getline(locks, l);) {
      if (l.find("->") != std::string::npos && l.find(id) != std::string::npos) return true;
    }
    std::this_thread::yield();
  }
  return false;
}

TEST(LineFile, AppendGoesToTheFileThatReplacedTheOneItWaitedFor) {
  qv::testing::TempDir dir;
  const std::string path = dir.Join("f.jsonl");
  // Creates the file first, because OpenLocked only opens an existing one.
  ASSERT_FALSE(AppendLineSynced(path, "{\"old\":1}"));
  // The owner rewrites the file under its lock while an append waits.
  Result<int> owner = OpenLocked(path);
  ASSERT_TRUE(owner);
  // Starts out as an error, so a thread that never stored its result fails the ASSERT below.
  Error appended = New("not run");
  std::thread append([&] { appended = AppendLineSynced(path, "{\"late\":2}"); });
  // The rename happens only once the append is blocked on the lock. After it gets the lock, the
  // append sees that the path's inode differs from its descriptor's and reopens the path.
  const bool waited = someoneWaitsForLock(path);
  EXPECT_FALSE(WriteFileAtomic(path, "{\"rewritten\":1}\n"));
  ::close(*owner);
  append.join();
  EXPECT_TRUE(waited) << "the append did not wait for the owner's lock";
  ASSERT_FALSE(appended) << appended.Text();
  // The old line went away with the replaced file, and the late line lands after the rewritten
  // content.
  EXPECT_EQ(slurp(path), "{\"rewritten\":1}\n{\"late\":2}\n");
}

TEST(LineFile, AppendThatCreatesTheFileSyncsItsFolder) {
  testing::TempDir dir;
  const std::string path = dir.Join("records.jsonl");
  std::vector<std::string> synced;
  detail::SetSyncObserver([&](const std::string& p) { synced.push_back(p); });
  ASSERT_FALSE(AppendLineSynced(path, "{\"n\":1}"));
  // Only the append that creates the file adds a folder sync, after the file's own sync.
  EXPECT_EQ(synced, (std::vector<std::string>{path, dir.path()}));
  synced.clear();
  ASSERT_FALSE(AppendLineSynced(path, "{\"n\":2}"));
  EXPECT_EQ(synced, (std::vector<std::string>{path})) << "the folder already names the file";
  // Clears the observer, whose lambda refers to this test's local vector.
  detail::SetSyncObserver(nullptr);
}

}  // namespace
}  // namespace qv
