/*
 * Keeps each sense's approval entry in memory and mirrors the whole map to one JSON file. The
 * constructor loads the map once through readEntries. get reads under the lock, while set and
 * keepOnly change the map and, still holding the lock, rewrite the whole file through saveLocked
 * and writeFileAtomic. A load failure of any kind starts from an empty map rather than an error.
 */
#include "internal/sense/state.h"

#include "internal/base/atomic_file.h"
#include "internal/base/gofmt.h"
#include "internal/base/json.h"

namespace qv::sense {
namespace {

// The byte limit passed to ReadFile for the state file: 4 << 20 is 4,194,304 bytes, or 4 MiB.
constexpr size_t maxStateFile = 4u << 20;

std::map<std::string, entry> readEntries(const std::string& path) {
  Result<std::string> text = ReadFile(path, maxStateFile);
  if (!text) return {};
  Result<json::Value> doc = json::Parse(*text);
  if (!doc || !doc->is_object()) return {};
  auto plugins = doc->find("plugins");
  if (plugins == doc->end() || !plugins->is_object()) return {};
  std::map<std::string, entry> out;
  for (auto it = plugins->begin(); it != plugins->end(); ++it) {
    entry e;
    // One member with a field of the wrong type discards the whole file, not just that member, so
    // every other approval is lost too.
    if (json::GetBool(*it, "enabled", &e.Enabled) ||
        json::GetString(*it, "fingerprint", &e.Fingerprint)) {
      return {};
    }
    out.emplace(it.key(), std::move(e));
  }
  return out;
}

}  // namespace

Error writeFileAtomic(const std::string& path, std::string_view data) {
  // Only the part before the last slash is created, so a bare name such as "state.json" has no
  // folder to make and goes straight to the write.
  const size_t slash = path.rfind('/');
  if (slash != std::string::npos) {
    if (Error err = EnsureDir(path.substr(0, slash), 0700)) return Errorf("sense: state: %w", err);
  }
  if (Error err = WriteFileAtomic(path, data, 0600)) return Errorf("sense: state: %w", err);
  return nullptr;
}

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
  entries_[id] = e;
  return saveLocked();
}

Error enabledStore::keepOnly(const std::set<std::string>& ids) {
  std::lock_guard<std::mutex> lock(mu_);
  const size_t before = entries_.size();
  std::erase_if(entries_, [&](const auto& kv) { return !ids.contains(kv.first); });
  return entries_.size() == before ? nullptr : saveLocked();
}

Error enabledStore::saveLocked() {
  json::Value plugins = json::Value::object();
  for (const auto& [id, e] : entries_) {
    // Each save re-encodes every entry, so the file always holds the full map, keyed by id in the
    // map's sorted order.
    plugins[id] = json::Value{{"enabled", e.Enabled}, {"fingerprint", e.Fingerprint}};
  }
  Result<std::string> text = json::MarshalIndent(json::Value{{"plugins", plugins}});
  if (!text) return Errorf("sense: state: %w", text.error());
  return writeFileAtomic(path_, *text);
}

}  // namespace qv::sense
