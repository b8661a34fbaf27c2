/*
 * Opens an extensions directory and loads each subfolder's manifest and script into a sandbox,
 * then reconciles the results with a state file in the same directory. The state file records each
 * id's approved fingerprint, enabled flag and, for extensions with network hosts, script hash. An
 * extension counts as approved only while its current fingerprint matches the stored one, so
 * editing its manifest withdraws approval until `Approve` is called again. `List`, `SetEnabled`,
 * `Approve` and `Close` take `mu_`, which guards the per-plugin flags and the state store.
 */
#include "internal/extension/registry.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "internal/base/atomic_file.h"
#include "internal/base/gofmt.h"
#include "internal/base/json.h"
#include "internal/extension/plugin.h"
#include "internal/extension/state.h"
#include "internal/security/digest.h"

namespace qv::extension {
namespace {

// Kept inside the extensions directory itself. It is a file, not a folder, so `subfolders` never
// mistakes it for an extension.
constexpr char stateFile[] = "extensions.state.json";

// The names of the subfolders of `dir` that are folders themselves (links are skipped), sorted.
Result<std::vector<std::string>> subfolders(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return PathErr("open", dir, errno);
  std::vector<std::string> out;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // `lstat` does not follow links, so a link to a folder fails `S_ISDIR` and is skipped. Entries
    // that vanish between `readdir` and `lstat` are skipped the same way.
    if (lstat((dir + "/" + name).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    out.push_back(name);
  }
  closedir(d);
  // The sorted order decides the load order. That order determines which of two folders declaring
  // the same id wins, and which folders fall past the `maxExtensions` cut.
  std::sort(out.begin(), out.end());
  return out;
}

// Loads one folder into `p`; every failure leaves it invalid with the failure's text.
void load(Registry::plugin& p, const std::string& folder, const Context& budget, const Deps& deps) {
  // The read is capped at `maxManifest`, so an oversized file is never read whole. The size error
  // is reworded to state the limit in bytes.
  Result<std::string> data = ReadFile(folder + "/extension.json", maxManifest);
  if (!data) {
    p.setError(Is(data.error(), ErrFileTooLarge)
                   ? Sprintf("the manifest is larger than %d bytes", maxManifest)
                   : data.error().Text());
    return;
  }
  Result<Manifest> m = ParseManifest(*data);
  if (!m) {
    p.setError(m.error().Text());
    return;
  }
  // From here the plugin carries the manifest's id instead of its folder name. `parsed` stays true
  // even if the script later fails, so the status can still show the parameters and the id is kept
  // in the state file.
  p.manifest = std::move(*m);
  p.parsed = true;
  p.id = p.manifest.ID;
  p.name = p.manifest.Name;
  p.description = p.manifest.Description;

  Result<std::string> script = ReadFile(folder + "/extension.js", maxSource);
  if (!script) {
    p.setError(Is(script.error(), ErrFileTooLarge)
                   ? Sprintf("the script is larger than %d bytes", maxSource)
                   : script.error().Text());
    return;
  }
  // Computed from the script text before the sandbox runs it, so the approval check compares what
  // is on disk.
  p.fingerprint = Fingerprint(*script, p.manifest);
  p.scriptHash = ScriptHash(*script);
  // The call state is filled in before `Load` because the setup callback installs `log` and `http`
  // bound to it. The lambda holds its own `shared_ptr`, keeping the state alive as long as the
  // globals.
  p.call->sink = deps.Log;
  if (!p.manifest.Network.empty()) {
    auto access = std::make_unique<netAccess>();
    access->hosts.insert(p.manifest.Network.begin(), p.manifest.Network.end());
    access->transport = deps.HTTP;
    access->check = deps.CheckURL;
    p.call->net = std::move(access);
  }

  jsruntime::Options opts;
  opts.Name = p.id + ".js";
  opts.Timeout = p.manifest.Timeout;
  // Parenting the sandbox's context on the shared load budget bounds the total time all loads
  // together can take, not just this one.
  opts.Parent = budget;
  std::shared_ptr<callState> call = p.call;
  Result<std::unique_ptr<jsruntime::Sandbox>> sb = jsruntime::Load(
      opts, *script, [call](jsruntime::Sandbox& s) { return installGlobals(s, call); });
  if (!sb) {
    p.setError(sb.error().Text());
    return;
  }
  if (!(*sb)->HasFunction("run")) {
    p.setError("extension: run is not a function");
    return;
  }
  p.sandbox = std::move(*sb);
  p.valid = true;
}

}  // namespace

Registry::Registry() = default;
Registry::~Registry() = default;

std::string ScriptHash(std::string_view script) {
  return security::sha256Hex(script).substr(0, 16);
}

// For an extension without hosts, the script is not part of the fingerprint, so editing only its
// script keeps the approval. With hosts, the script's hash is included, so any script edit
// withdraws approval. The timeout is written as the raw count of the `Duration`.
std::string Fingerprint(std::string_view script, const Manifest& m) {
  std::string doc = R"({"id":)";
  json::AppendQuoted(&doc, m.ID);
  doc += R"(,"name":)";
  json::AppendQuoted(&doc, m.Name);
  doc += R"(,"description":)";
  json::AppendQuoted(&doc, m.Description);
  doc += R"(,"parameters":)" + m.Parameters;
  doc += R"(,"timeout":)" + std::to_string(m.Timeout.count());
  if (!m.Network.empty()) {
    doc += R"(,"network":[)";
    for (size_t i = 0; i < m.Network.size(); i++) {
      if (i > 0) doc += ",";
      json::AppendQuoted(&doc, m.Network[i]);
    }
    doc += "]";
    doc += R"(,"script":)";
    json::AppendQuoted(&doc, ScriptHash(script));
  }
  doc += "}";
  return security::sha256Hex(doc).substr(0, 16);
}

Result<std::unique_ptr<Registry>> OpenRegistry(std::string dir, Deps deps) {
  // The directory is created owner-only if missing; failures are wrapped with the package prefix.
  if (Error err = EnsureDir(dir, 0700)) return Errorf("extension: %w", err);
  Result<std::vector<std::string>> folders = subfolders(dir);
  if (!folders) return Errorf("extension: %w", folders.error());

  std::unique_ptr<Registry> r(new Registry());
  r->dir_ = dir;
  r->deps_ = std::move(deps);
  const Duration budgetLimit =
      r->deps_.LoadBudget > Duration::zero() ? r->deps_.LoadBudget : defaultLoadBudget;
  // A non-positive `LoadBudget` falls back to `defaultLoadBudget`. Once the budget expires, the
  // remaining folders are listed as invalid without being read.
  auto [budget, cancelBudget] = WithTimeout(Background(), budgetLimit);

  std::set<std::string> ids;
  for (const std::string& folder : *folders) {
    auto p = std::make_shared<Registry::plugin>();
    p->id = folder;
    p->name = folder;
    if (budget.Err()) {
      p->setError("loading extensions exceeded the budget");
    } else {
      load(*p, dir + "/" + folder, budget, r->deps_);
    }
    // `listed_` counts every folder seen, including invalid ones. So once `maxExtensions` folders
    // have been listed, every later folder is refused even if it loaded, and its sandbox is
    // dropped.
    if (r->listed_.size() >= maxExtensions) {
      p->valid = false;
      p->sandbox.reset();
      p->setError(Sprintf("at most %d extensions may be loaded", maxExtensions));
    }
    // The first folder in name order keeps the id, and later valid duplicates become invalid.
    // Invalid plugins are never entered in `plugins_`, so they cannot be enabled or approved.
    if (p->parsed && p->valid && r->plugins_.contains(p->id)) {
      p->valid = false;
      p->sandbox.reset();
      p->setError("another extension already declares the id " + p->id);
    }
    if (p->valid) r->plugins_.emplace(p->id, p);
    // Ids of parsed but invalid extensions are still collected, so `keepOnly` preserves their
    // stored approval while discarding entries for ids no folder declares any more.
    if (p->parsed) ids.insert(p->id);
    r->listed_.push_back(std::move(p));
  }
  cancelBudget();
  // The stable sort orders the list by id while keeping folder order among plugins that share one.
  // A plugin never parsed is sorted by its folder name.
  std::stable_sort(r->listed_.begin(), r->listed_.end(),
                   [](const auto& a, const auto& b) { return a->id < b->id; });

  r->state_ = std::make_unique<enabledStore>(dir + "/" + stateFile);
  if (Error err = r->state_->keepOnly(ids)) return err;
  // `approved` requires a stored fingerprint equal to the current one, and `enabled` additionally
  // requires the stored flag. `scriptChanged` is set only for extensions with hosts whose recorded
  // script hash differs from the current one.
  for (auto& [id, p] : r->plugins_) {
    std::optional<entry> e = r->state_->get(id);
    p->stored = e.has_value();
    p->approved = e && e->fingerprint == p->fingerprint;
    p->scriptChanged =
        e && !p->manifest.Network.empty() && !e->script.empty() && e->script != p->scriptHash;
    p->enabled = p->approved && e->enabled;
  }
  return r;
}

// The caller must hold `mu_`. An invalid plugin reports "invalid", and a valid one is "ok" only
// when both approved and enabled. An unapproved plugin is split into never stored
// (`NeedsApproval`) and stored under another fingerprint (`ApprovalChanged`).
Status Registry::statusLocked(const plugin& p) const {
  Status s;
  s.ID = p.id;
  s.Name = p.name;
  s.Description = p.description;
  if (p.parsed) {
    s.Parameters = p.manifest.Parameters;
    s.Params = Params(p.manifest.Schema);
    s.Timeout = p.manifest.Timeout;
    s.Network = p.manifest.Network;
  }
  s.State = !p.valid ? "invalid" : (p.approved && p.enabled ? "ok" : "off");
  s.LastError = p.error();
  s.Enabled = s.State == "ok";
  s.NeedsApproval = p.valid && !p.approved && !p.stored;
  s.ApprovalChanged = p.valid && !p.approved && p.stored;
  s.ScriptChanged = p.scriptChanged;
  return s;
}

std::vector<Status> Registry::List() {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<Status> out;
  out.reserve(listed_.size());
  for (const auto& p : listed_) out.push_back(statusLocked(*p));
  return out;
}

Error Registry::SetEnabled(std::string_view id, bool on) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = plugins_.find(id);
  if (it == plugins_.end()) return Errorf("extension: no extension %q", id);
  plugin& p = *it->second;
  std::optional<entry> stored = state_->get(p.id);
  // An unapproved extension can only be switched off. Its stored entry keeps the old fingerprint,
  // so it still reports `ApprovalChanged` afterwards.
  if (!p.approved) {
    if (on) return ErrNeedsApproval;
    if (stored && stored->enabled) {
      entry e = *stored;
      e.enabled = false;
      if (Error err = state_->set(p.id, e)) return err;
    }
    p.enabled = false;
    return nullptr;
  }
  entry e = stored.value_or(entry{});
  e.enabled = on;
  // The state file is written before the in-memory flag, so a failed write leaves `enabled` as it
  // was.
  if (Error err = state_->set(p.id, e)) return err;
  p.enabled = on;
  return nullptr;
}

Error Registry::Approve(std::string_view id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = plugins_.find(id);
  if (it == plugins_.end()) return Errorf("extension: no extension %q", id);
  plugin& p = *it->second;
  // Approval replaces the whole entry with the current fingerprint and switches the extension on.
  // The script hash is recorded only for extensions with hosts, matching where `scriptChanged`
  // looks for it.
  entry e;
  e.enabled = true;
  e.fingerprint = p.fingerprint;
  if (!p.manifest.Network.empty()) e.script = p.scriptHash;
  if (Error err = state_->set(p.id, e)) return err;
  p.stored = true;
  p.approved = true;
  p.enabled = true;
  p.scriptChanged = false;
  return nullptr;
}

void Registry::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  closed_ = true;
}

}  // namespace qv::extension
