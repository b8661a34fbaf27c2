/*
 * Keeps every named secret entry in one keychain item as a versioned JSON document, and moves old
 * single-secret items into it. Load parses the item once through parseVault and fills blobs_ from
 * it and from readable old items. It rewrites the item when its format or migration state needs
 * it, and deletes absorbed old items through flushLegacyLocked only after a write marked migrated.
 * Entry stores made by Blob call getBlob, setBlob and deleteBlob; the last two work on a copy of
 * blobs_ and replace it only once writeEntriesLocked has stored the whole document. The Locked
 * helpers are called with mu_ held.
 */
#include "internal/settings/vault.h"

#include <algorithm>

#include "internal/base/gofmt.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/base/utf8.h"
#include "internal/settings/credentials.h"

namespace qv::settings {
namespace {

// Holding the vault by shared_ptr keeps it alive as long as any entry store exists; Reload on one
// entry reloads every entry.
class vaultBlob final : public KeyStore, public Reloader {
 public:
  vaultBlob(std::shared_ptr<Vault> v, std::string name)
      : v_(std::move(v)), name_(std::move(name)) {}
  Error Delete() override { return v_->deleteBlob(name_); }
  Result<std::string> Get() override { return v_->getBlob(name_); }
  Error Set(const std::string& value) override { return v_->setBlob(name_, value); }
  Error Reload() override { return v_->Reload(); }

 private:
  std::shared_ptr<Vault> v_;
  std::string name_;
};

struct parsedVault {
  bool credentials = false;  // the item holds a credentials document
  // The document's migrated flag; false when the key is absent or null.
  bool migrated = false;
  // Entry name to entry text; a version 1 or 2 item becomes the single entry credentials.
  std::map<std::string, std::string> blobs;
};

// Checks in order: UTF-8, a strict JSON object, an integer version not above vaultVersion, then
// the shape of that version. Each refusal returns a sentinel, and the item is left untouched.
Result<parsedVault> parseVault(const std::string& text) {
  // Any entry read with its invalid bytes replaced would be written back changed: a secret would
  // change without a word. Such an item is refused and left as it is.
  if (!ValidUTF8(text)) {
    return Errorf("%w: an entry's name or value is not UTF-8 text; the item is left as it is",
                  Error(ErrVaultUnreadable));
  }
  json::ReadOptions strict;
  strict.strictUTF8 = true;
  Result<json::Value> doc = json::Parse(text, strict);
  if (!doc || !doc->is_object()) return ErrVaultUnreadable;
  auto version = doc->find("version");
  if (version == doc->end() || !version->is_number_integer()) return ErrVaultUnreadable;
  const int64_t v = version->get<int64_t>();
  // Tested on the unsigned value, so a number too large for int64_t is still refused as a newer
  // version and is not compared after conversion.
  if (version->is_number_unsigned() && version->get<uint64_t>() > 3) return ErrVaultUnsupported;
  if (v > vaultVersion) return ErrVaultUnsupported;
  // Versions 1 and 2 are a bare credentials document. It must decode and is kept whole, and
  // credentials=true makes loadLocked rewrite it as version 3.
  if (v == 1 || v == 2) {
    if (!decodeCredentials(text)) return ErrVaultUnreadable;
    parsedVault p;
    p.credentials = true;
    p.blobs["credentials"] = text;
    return p;
  }
  // Any other version, such as 0 or a negative number, is unreadable.
  if (v != vaultVersion) return ErrVaultUnreadable;
  parsedVault p;
  auto migrated = doc->find("migrated");
  if (migrated != doc->end() && !migrated->is_null()) {
    if (!migrated->is_boolean()) return ErrVaultUnreadable;
    p.migrated = migrated->get<bool>();
  }
  auto blobs = doc->find("blobs");
  if (blobs == doc->end() || !blobs->is_object()) return ErrVaultUnreadable;
  for (const auto& [name, value] : blobs->items()) {
    // One non-string value refuses the whole item.
    if (!value.is_string()) return ErrVaultUnreadable;
    p.blobs[name] = value.get<std::string>();
  }
  return p;
}

}  // namespace

std::string VaultService() { return BundleID() + ".credentials"; }

std::shared_ptr<Vault> NewVault(KeychainFactory factory, LegacyItems legacy) {
  return std::make_shared<Vault>(std::move(factory), std::move(legacy));
}

Error Vault::Load() {
  std::lock_guard lock(mu_);
  return loadLocked();
}

Error Vault::Reload() {
  std::lock_guard lock(mu_);
  loaded_ = false;
  loadErr_ = nullptr;
  legacyErr_ = nullptr;
  migrated_ = false;
  absorbed_.clear();
  blobs_.clear();
  deleted_.clear();
  return loadLocked();
}

Error Vault::LegacyProblem() {
  std::lock_guard lock(mu_);
  return legacyErr_;
}

// Uses shared_from_this, so the vault must be owned by a shared_ptr, as NewVault makes it. No
// entry exists until it is set.
std::shared_ptr<KeyStore> Vault::Blob(const std::string& name) {
  return std::make_shared<vaultBlob>(shared_from_this(), name);
}

// Plugin entries share the flat name space: plugin id a and name k give plugin.a.k.
std::shared_ptr<KeyStore> Vault::PluginBlob(const std::string& pluginID, const std::string& name) {
  return Blob("plugin." + pluginID + "." + name);
}

// An absent item, an empty service name and a blank value all give found false with no error. Only
// a failed read other than not-found, or a value that is not UTF-8, sets err.
Vault::legacyRead Vault::readLegacyLocked(const std::string& service) {
  legacyRead out;
  if (service.empty()) return out;
  Result<std::string> v = factory_(service)->Get();
  if (!v) {
    if (!Is(v.error(), ErrKeyNotFound)) out.err = v.error();
    return out;
  }
  if (TrimSpace(*v).empty()) return out;
  // Copied into the vault's JSON it would change: the old item stays where it is instead.
  if (!ValidUTF8(*v)) {
    out.err = New(errNotUTF8BlobText);
    return out;
  }
  out.found = true;
  out.value = *v;
  return out;
}

// Returns an empty string with *built false when neither old service is configured or found, and
// an error when either read fails. Services join absorbed_ only once the document has been
// encoded.
Result<std::string> Vault::legacyCredentialsLocked(bool* built) {
  *built = false;
  if (legacy_.Provider.empty() && legacy_.Doubao.empty()) return std::string();
  legacyRead provider = readLegacyLocked(legacy_.Provider);
  if (provider.err) return provider.err;
  legacyRead doubao = readLegacyLocked(legacy_.Doubao);
  if (doubao.err) return doubao.err;
  if (!provider.found && !doubao.found) return std::string();
  CredentialSnapshot snap;
  // The provider key is stored as the model key of the provider's own service name.
  if (provider.found) snap = snap.With(legacy_.Provider, provider.value, {});
  if (doubao.found) snap = snap.With("", "", {{SpeechKeyID("doubao", "api_key"), doubao.value}});
  Result<std::string> doc = encodeCredentials(snap);
  if (!doc) return doc.error();
  if (provider.found) absorbed_.push_back(legacy_.Provider);
  if (doubao.found) absorbed_.push_back(legacy_.Doubao);
  *built = true;
  return doc;
}

// loaded_ is set first, so a failed load is cached: every later call and every write returns the
// same loadErr_ until Reload.
Error Vault::loadLocked() {
  if (loaded_) return loadErr_;
  loaded_ = true;
  Result<std::string> item = factory_(VaultService())->Get();
  parsedVault p;
  bool changed = false;
  // A missing item is not an error: the vault starts empty and is written only if old items supply
  // entries.
  if (!item) {
    // What the keyring said stays attached for the settings window.
    if (!Is(item.error(), ErrKeyNotFound)) {
      return loadErr_ =
                 WrapText(ErrVaultUnreadable.text(), {Error(ErrVaultUnreadable), item.error()});
    }
  } else {
    // The size is checked before parsing; exactly maxVaultBytes still loads.
    if (item->size() > maxVaultBytes) return loadErr_ = Error(ErrVaultTooLarge);
    Result<parsedVault> parsed = parseVault(*item);
    if (!parsed) return loadErr_ = parsed.error();
    p = std::move(*parsed);
    // A credentials document, or a vault not marked migrated, has to be written back.
    changed = p.credentials || !p.migrated;
  }
  migrated_ = p.migrated;
  // Old items are consulted only until a write marks the vault migrated, and never replace an
  // entry already present.
  if (!migrated_) {
    if (p.blobs.count("credentials") == 0) {
      bool built = false;
      Result<std::string> doc = legacyCredentialsLocked(&built);
      if (!doc) {
        // Only the sentinel is kept, not the keychain's error.
        legacyErr_ = ErrVaultLegacy;
      } else if (built) {
        p.blobs["credentials"] = *doc;
        changed = true;
      }
    }
    if (!legacy_.Account.empty() && p.blobs.count("account") == 0) {
      legacyRead account = readLegacyLocked(legacy_.Account);
      if (account.err) {
        legacyErr_ = ErrVaultLegacy;
      } else if (account.found) {
        p.blobs["account"] = account.value;
        changed = true;
      }
    }
  }
  // With an old item unreadable, nothing is written or deleted, so the next start finds the same
  // state and tries again. A failed write here is not returned: migrated_ stays false and old
  // items are kept.
  if (changed && !legacyErr_) {
    if (!persistLocked(p.blobs, true)) {
      migrated_ = true;
      flushLegacyLocked();
    }
  } else if (!changed) {
    // Nothing to write: an already migrated vault still deletes leftover old items, such as the
    // account item.
    flushLegacyLocked();
  }
  // The in-memory entries include absorbed values even when they were not written.
  blobs_ = std::move(p.blobs);
  return nullptr;
}

void Vault::deleteLegacyLocked(const std::string& service) {
  // deleted_ makes each service deleted at most once per load. A failed delete is not recorded, so
  // the next flush tries it again.
  if (service.empty() || deleted_.count(service) != 0) return;
  Error err = factory_(service)->Delete();
  if (!err || Is(err, ErrKeyNotFound)) deleted_.insert(service);
}

void Vault::flushLegacyLocked() {
  if (!migrated_) return;
  std::vector<std::string> left;
  for (const std::string& s : absorbed_) {
    deleteLegacyLocked(s);
    // Services whose deletion failed stay queued; empty names are dropped.
    if (!s.empty() && deleted_.count(s) == 0) left.push_back(s);
  }
  absorbed_ = std::move(left);
  deleteLegacyLocked(legacy_.Account);
}

// migrated is written only when true, so a vault not yet migrated has no migrated key. Iterating
// the std::map orders blobs by name, so the same entries give the same text.
Error Vault::persistLocked(const std::map<std::string, std::string>& entries, bool migrated) {
  json::OrderedValue doc = json::OrderedValue::object();
  doc["version"] = vaultVersion;
  if (migrated) doc["migrated"] = true;
  json::OrderedValue blobs = json::OrderedValue::object();
  for (const auto& [name, value] : entries) blobs[name] = value;  // sorted by name
  doc["blobs"] = std::move(blobs);
  Result<std::string> text = json::Marshal(doc);
  if (!text) return text.error();
  // Checked on the final text, so a value that pushes the document over the cap is refused before
  // anything is written.
  if (text->size() > maxVaultBytes) return ErrVaultTooLarge;
  return factory_(VaultService())->Set(*text);
}

// Does not load: before Load, every name reads as ErrKeyNotFound.
Result<std::string> Vault::getBlob(const std::string& name) {
  std::lock_guard lock(mu_);
  if (loadErr_) return loadErr_;
  auto it = blobs_.find(name);
  if (it == blobs_.end()) return ErrKeyNotFound;
  return it->second;
}

Error Vault::writeEntriesLocked(std::map<std::string, std::string> next) {
  // The document is marked migrated unless this run hit an unreadable old item.
  const bool migrated = migrated_ || !legacyErr_;
  if (Error err = persistLocked(next, migrated)) return err;
  // blobs_ changes, and old items are deleted, only after the write succeeded. On failure the
  // keychain and memory both keep the previous entries.
  blobs_ = std::move(next);
  migrated_ = migrated;
  flushLegacyLocked();
  return nullptr;
}

Error Vault::setBlob(const std::string& name, const std::string& value) {
  // Checked before the lock and before loading; a blank value is refused, not stored.
  if (TrimSpace(value).empty()) return New(errEmptyBlobText);
  if (!ValidUTF8(value) || !ValidUTF8(name)) return New(errNotUTF8BlobText);
  std::lock_guard lock(mu_);
  // Loads on first use; a vault that failed to load refuses every write.
  if (Error err = loadLocked()) return err;
  std::map<std::string, std::string> next = blobs_;
  next[name] = value;
  return writeEntriesLocked(std::move(next));
}

Error Vault::deleteBlob(const std::string& name) {
  std::lock_guard lock(mu_);
  if (Error err = loadLocked()) return err;
  // A missing entry writes nothing.
  if (blobs_.count(name) == 0) return ErrKeyNotFound;
  std::map<std::string, std::string> next = blobs_;
  next.erase(name);
  return writeEntriesLocked(std::move(next));
}

Error Vault::AbsorbPlugins(const std::vector<PluginSecret>& refs) {
  std::lock_guard lock(mu_);
  if (Error err = loadLocked()) return err;
  std::map<std::string, std::string> next = blobs_;
  std::vector<std::string> services;
  bool changed = false;
  for (const PluginSecret& ref : refs) {
    // References with an empty plugin id or name are ignored.
    if (ref.PluginID.empty() || ref.Name.empty()) continue;
    const std::string entry = "plugin." + ref.PluginID + "." + ref.Name;
    // An existing entry wins over the old item, but the old item is still queued for deletion.
    if (next.count(entry) != 0) {
      services.push_back(ref.Service);
      continue;
    }
    legacyRead old = readLegacyLocked(ref.Service);
    if (!old.found) continue;  // unreadable or absent: skipped without a problem
    next[entry] = old.value;
    services.push_back(ref.Service);
    changed = true;
  }
  // blobs_ and absorbed_ take the new values even when the write fails. The error returns before
  // migrated_ changes and before any old item is deleted.
  if (changed) {
    const bool migrated = migrated_ || !legacyErr_;
    Error err = persistLocked(next, migrated);
    blobs_ = std::move(next);
    absorbed_.insert(absorbed_.end(), services.begin(), services.end());
    if (err) return err;
    migrated_ = migrated;
  } else {
    // Services are queued even with nothing new to write, so already absorbed old items are
    // deleted once the vault is migrated.
    absorbed_.insert(absorbed_.end(), services.begin(), services.end());
  }
  flushLegacyLocked();
  return nullptr;
}

}  // namespace qv::settings
