#pragma once
// TempDir: a private temporary folder for one test, removed with everything in it when the
// object goes away.
//
// Created with mkdtemp (mode 0700) under $TMPDIR, or /tmp when it is unset. Removal never follows
// symbolic links, so a link planted inside points nowhere we delete. One thread owns it.

#include <string>
#include <string_view>
#include <vector>

namespace qv::testing {

class TempDir {
 public:
  TempDir();  // aborts the test binary when no folder can be made
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + rel.
  std::string Join(std::string_view rel) const;

 private:
  std::string path_;
};

// The names in folder `dir` ("." and ".." left out), sorted; empty when it cannot be read.
std::vector<std::string> ListDir(const std::string& dir);

// Removes `path` and everything below it without following symbolic links; true when it is
// gone (or never existed).
bool RemoveAll(const std::string& path);

}  // namespace qv::testing
