#pragma once
// Private to the extension package: `extensions.state.json`, the approvals and switches of one
// extensions folder. One JSON object {"plugins": {id: {"enabled", "fingerprint", "script"}}}
// written with two-space indentation and ids in ascending order. A missing or damaged file reads
// as empty; it is rewritten whole at the next change.
//
// Threads: one lock, held across every read and write of the map and the file, so the file
// always holds one complete encoding. Taken inside the registry's lock.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "internal/base/error.h"

namespace qv::extension {

struct entry {
  bool enabled = false;
  std::string fingerprint;
  std::string script;  // empty: none
};

class enabledStore {
 public:
  explicit enabledStore(std::string path);

  std::optional<entry> get(const std::string& id);
  // Stores the entry and saves; on a save failure the store keeps what it had.
  Error set(const std::string& id, const entry& e);
  // Drops every other id and saves when something was dropped.
  Error keepOnly(const std::set<std::string>& ids);

 private:
  Error saveLocked();

  std::string path_;
  std::mutex mu_;
  std::map<std::string, entry> entries_;  // guarded by mu_
};

}  // namespace qv::extension
