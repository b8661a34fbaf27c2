/*
 * Keeps per-extension approval entries in memory and mirrors every change into one JSON file. The
 * constructor loads the file once. set and keepOnly change the map under mu_ and then call
 * saveLocked, which rewrites the whole file, so the map and the file move together.
 */
#include "internal/extension/state.h"

#include "internal/base/atomic_file.h"
#include "internal/base/gofmt.h"
#include "internal/base/json.h"

namespace qv::extension {
namespace {

// Read limit for the state file: 4u << 20 is 4,194,304 bytes. A read that fails yields no entries.
constexpr size_t maxStateFile = 4u << 20;

// Gives the parent folder of path: "a/b/state.json" gives "a/b", and a bare name without a slash
// gives ".".
std::string folderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

// The entries of a readable, well-formed file; anything else reads as no entries.
std::map<std::string, entry> readEntries(const std::string& path) {
  std::map<std::string, entry> out;
  Result<std::string> text = ReadFile(path, maxStateFile);
  if (!text) return out;
  Result<json::Value> doc = json::Parse(*text);
  if (!doc || !doc->is_object()) return out;
  auto plugins = doc->find("plugins");
  if (plugins == doc->end() || !plugins->is_object()) return {};
  for (auto it = plugins->begin(); it != plugins->end(); ++it) {
    entry e;
    // One entry that a getter rejects discards the whole map, not just that entry. The store then
    // starts empty, and the next save replaces the file.
    if (json::GetBool(*it, "enabled", &e.enabled) ||
        json::GetString(*it, "fingerprint", &e.fingerprint) ||
        json::GetString(*it, "script", &e.script)) {
      return {};
    }
    out.emplace(it.key(), std::move(e));
  }
  return out;
}

}  // namespace

enabledStore::enabledStore(std::string path) : path_(std::move(path)) {
  entries_ = readEntries(path_);
}

std::optional<entry> enabledStore::get(const std::string& id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

Error enabledStore::set(const std::string& id, const entry& e) {
  std::lock_guard<std::mutex> lock(mu_);
  std::optional<entry> old;
  // The previous entry is copied before the overwrite, so a failed save can put back exactly what
  // was there, or erase an id that was new.
  if (auto it = entries_.find(id); it != entries_.end()) old = it->second;
  entries_[id] = e;
  Error err = saveLocked();
  if (err) {
    if (old) {
      entries_[id] = *old;
    } else {
      entries_.erase(id);
    }
  }
  return err;
}

Error enabledStore::keepOnly(const std::set<std::string>& ids) {
  std::lock_guard<std::mutex> lock(mu_);
  bool dropped = false;
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (ids.contains(it->first)) {
      ++it;
    } else {
      it = entries_.erase(it);
      dropped = true;
    }
  }
  // When nothing was dropped, no write happens and nullptr is returned.
  return dropped ? saveLocked() : nullptr;
}

// The caller must hold mu_. std::map iterates ids in ascending order, which fixes the key order in
// the file. An empty script is left out rather than written.
Error enabledStore::saveLocked() {
  json::Value plugins = json::Value::object();
  for (const auto& [id, e] : entries_) {
    json::Value v = {{"enabled", e.enabled}, {"fingerprint", e.fingerprint}};
    if (!e.script.empty()) v["script"] = e.script;
    plugins[id] = std::move(v);
  }
  Result<std::string> text = json::MarshalIndent(json::Value{{"plugins", plugins}});
  if (!text) return Errorf("extension: state: %w", text.error());
  // The parent folder is ensured on each save, so a folder removed since the last save is created
  // again before the write.
  if (Error err = EnsureDir(folderOf(path_), 0700)) return Errorf("extension: state: %w", err);
  if (Error err = WriteFileAtomic(path_, *text, 0600)) {
    return Errorf("extension: state: %w", err);
  }
  return nullptr;
}

}  // namespace qv::extension
