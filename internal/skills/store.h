#pragma once
// Store: the on/off switches of the skills, kept in state/skills.json.
//
// The file holds one object whose "skills" member maps the identities of switched-on skills to
// true. A missing file means nothing is switched on. A file that cannot be read or parsed
// leaves the switches empty and becomes the standing error; so does every failed save, and a
// successful save clears it. The switches then live on in memory for the running program.
// Safe from any thread; `mu_` is the innermost lock (the catalog takes its own lock first).

#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "internal/base/error.h"

namespace qv::skills {

class Store {
 public:
  // Whether the identity is switched on.
  bool Enabled(const std::string& id) const;
  // Switches one identity and saves; the save's result.
  Error Set(const std::string& id, bool on);
  // Drops every identity not in `ids`, saving only when something went; otherwise returns the
  // standing error, so that a read error reaches the catalog.
  Error KeepOnly(const std::set<std::string>& ids);
  // The standing error of reading or writing the file.
  Error Err() const;

 private:
  friend std::unique_ptr<Store> OpenStore(const std::string& path);
  explicit Store(std::string path) : path_(std::move(path)) {}
  Error saveLocked();

  const std::string path_;
  mutable std::mutex mu_;
  std::set<std::string> on_;  // guarded by mu_
  Error err_;                 // guarded by mu_
};

// Reads the switch file at `path`; never fails (see Err).
std::unique_ptr<Store> OpenStore(const std::string& path);

}  // namespace qv::skills
