/*
 * Helpers for the tools tests: they build operations, quote JSON strings, write and read files,
 * and check what remains on disk. Reads and writes go through standard streams and ignore
 * failures, so a test notices a bad setup only through its own expectations.
 */
#include "internal/tools/fixture_test.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "internal/base/atomic_file.h"
#include "internal/base/json.h"
#include "internal/testing/temp_dir.h"

namespace qv::tools::testfix {

core::Operation Op(std::string name, std::string args, std::string workdir) {
  core::Operation op;
  // Every operation carries the same ID.
  op.ID = "call-1";
  op.Name = std::move(name);
  op.Args = std::move(args);
  op.Workdir = std::move(workdir);
  return op;
}

std::string JSONString(std::string_view s) {
  std::string out;
  json::AppendQuoted(&out, s, false);
  return out;
}

void WriteFile(const std::string& path, std::string_view data) {
  size_t slash = path.rfind('/');
  // slash > 0 skips a path whose only slash is the leading root one; the result of creating the
  // folder is discarded.
  if (slash != std::string::npos && slash > 0) (void)EnsureDir(path.substr(0, slash), 0700);
  std::ofstream(path, std::ios::binary) << data;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool Exists(const std::string& path) {
  struct stat st {};
  // lstat is used, so a dangling symlink still counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> WriterTemporaries(const std::string& dir) {
  std::vector<std::string> out;
  for (const std::string& n : testing::ListDir(dir)) {
    // rfind at position 0 tests only for the prefix.
    if (n.rfind(".quenlith-voice-files-", 0) == 0) out.push_back(n);
  }
  return out;
}

std::string Describe(const core::ToolResult& r) {
  // Text is cut to its first 300 bytes to keep failure messages short.
  return std::string(core::TaskStatusText(r.Status)) + ": " + r.Text.substr(0, 300) + " / " +
         r.Err.Text();
}

}  // namespace qv::tools::testfix
