#include "internal/base/line_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "internal/base/atomic_file.h"
#include "internal/testing/temp_dir.h"

namespace qv {
namespace {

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
  const std::string big(70000, 'b');  // longer than one read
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
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.data;
    Error err;
    EXPECT_EQ(linesOf(path, c.maxLine, &err), c.lines);
    EXPECT_EQ(static_cast<bool>(err), c.fails) << err.Text();
  }
}

TEST(LineFile, AppendStartsItsOwnLineAfterATornOne) {
  qv::testing::TempDir dir;
  const std::string path = dir.Join("f.jsonl");
  ASSERT_FALSE(AppendLineSynced(path, "one"));
  std::ofstream(path, std::ios::binary | std::ios::app) << "{\"torn";
  ASSERT_FALSE(AppendLineSynced(path, "two"));
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), "one\n{\"torn\ntwo\n");
  EXPECT_TRUE(AppendLineSynced(dir.Join("missing/f"), "x"));
}

TEST(LineFile, AppendThatCreatesTheFileSyncsItsFolder) {
  testing::TempDir dir;
  const std::string path = dir.Join("records.jsonl");
  std::vector<std::string> synced;
  detail::SetSyncObserver([&](const std::string& p) { synced.push_back(p); });
  ASSERT_FALSE(AppendLineSynced(path, "{\"n\":1}"));
  EXPECT_EQ(synced, (std::vector<std::string>{path, dir.path()}));
  synced.clear();
  ASSERT_FALSE(AppendLineSynced(path, "{\"n\":2}"));
  EXPECT_EQ(synced, (std::vector<std::string>{path})) << "the folder already names the file";
  detail::SetSyncObserver(nullptr);
}

}  // namespace
}  // namespace qv
