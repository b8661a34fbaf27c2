#pragma once
// The files a sense's approval and private state live in: `senses.state.json` of the senses
// folder ({"plugins": {id: {"enabled", "fingerprint"}}}, two-space indentation) and the atomic
// write of a sense's own `state.json`. Folders made here are 0700, files 0600.
//
// Threads: the approval store has one lock, held across every change and the file write that
// follows it, so the file always holds one complete encoding. A failed write leaves the change in
// memory; the next successful write carries it.

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace qv::sense {

struct entry {
  bool Enabled = false;
  std::string Fingerprint;  // what the user approved
};

class enabledStore {
 public:
  // Reads the file; a missing, unreadable or malformed file gives an empty state.
  explicit enabledStore(std::string path);

  std::optional<entry> get(const std::string& id);
  Error set(const std::string& id, const entry& e);
  Error keepOnly(const std::set<std::string>& ids);

 private:
  Error saveLocked();

  std::string path_;
  std::mutex mu_;
  std::map<std::string, entry> entries_;  // guarded by mu_
};

// Replaces `path` with `data` (folder 0700, file 0600); errors are "sense: state: %w".
Error writeFileAtomic(const std::string& path, std::string_view data);

}  // namespace qv::sense
