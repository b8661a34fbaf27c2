/*
 * Reads and writes the credentials document and keeps a CredentialStore's cached view of it.
 * decodeCredentials parses token by token and accepts only one object with version 1 or 2 and a
 * required model_keys. speech_keys is optional, and a legacy doubao_api_key is folded into the
 * speech keys; any other or repeated member is refused. encodeCredentials always writes the
 * version-2 form. CredentialStore reads its key store through loadLocked and becomes trusted only
 * when the entry is missing or decodes. Save merges a write into the pending or saved snapshot,
 * and persistLocked writes it, keeping it pending when the key store refuses.
 */
#include "internal/settings/credentials.h"

#include <algorithm>
#include <set>

#include "internal/base/json.h"
#include "internal/base/utf8.h"

namespace qv::settings {
namespace {

// A KeyStore over one fixed key: Get returns it, or ErrKeyNotFound when it is empty, and every
// write or delete fails as read only.
class snapshotKeyStore final : public KeyStore {
 public:
  explicit snapshotKeyStore(std::string key) : key_(std::move(key)) {}
  Error Delete() override { return New(readOnlySnapshotText); }
  Result<std::string> Get() override {
    if (key_.empty()) return ErrKeyNotFound;
    return key_;
  }
  Error Set(const std::string&) override { return New(readOnlySnapshotText); }

 private:
  std::string key_;
};

Error bad() { return New(badCredentialsText); }

// Reads one object of non-empty names to non-empty strings into out; a name already in out
// is refused.
Error readKeyObject(json::Reader& r, std::map<std::string, std::string>* out) {
  // Each name and each value must be a single string token, so a nested object or a number as a
  // value is refused. More reports whether another member comes before the closing brace.
  Result<json::Token> open = r.Next();
  if (!open || open->kind != json::TokenKind::BeginObject) return bad();
  while (r.More()) {
    Result<json::Token> name = r.Next();
    if (!name || name->kind != json::TokenKind::String || name->text.empty()) return bad();
    // out may already hold entries from outside this object: when doubao_api_key came earlier, a
    // speech_keys entry with the same id is refused here.
    if (out->count(name->text) != 0) return bad();
    Result<json::Token> value = r.Next();
    if (!value || value->kind != json::TokenKind::String || value->text.empty()) return bad();
    (*out)[name->text] = value->text;
  }
  Result<json::Token> close = r.Next();
  if (!close || close->kind != json::TokenKind::EndObject) return bad();
  return nullptr;
}

}  // namespace

std::string SpeechKeyID(std::string_view vendor, std::string_view field) {
  return std::string(vendor) + "." + std::string(field);
}

std::string CredentialSnapshot::ModelKey(const std::string& service) const {
  auto it = modelKeys_.find(service);
  return it == modelKeys_.end() ? "" : it->second;
}

std::unique_ptr<KeyStore> CredentialSnapshot::ModelStore(const std::string& service) const {
  return std::make_unique<snapshotKeyStore>(ModelKey(service));
}

std::string CredentialSnapshot::SpeechKey(std::string_view vendor, std::string_view field) const {
  auto it = speech_.find(SpeechKeyID(vendor, field));
  return it == speech_.end() ? "" : it->second;
}

std::vector<std::string> CredentialSnapshot::Secrets() const {
  // The set drops duplicate values and sorts them by bytes.
  std::set<std::string> all;
  for (const auto& [k, v] : modelKeys_) {
    if (!v.empty()) all.insert(v);
  }
  for (const auto& [k, v] : speech_) {
    if (!v.empty()) all.insert(v);
  }
  return {all.begin(), all.end()};
}

CredentialSnapshot CredentialSnapshot::With(const std::string& service, const std::string& modelKey,
                                            const SpeechKeys& speech) const {
  CredentialSnapshot next = *this;
  // Empty values are skipped, so With can add or replace keys but never clear one.
  if (!modelKey.empty()) next.modelKeys_[service] = modelKey;
  for (const auto& [id, v] : speech) {
    if (!v.empty()) next.speech_[id] = v;
  }
  return next;
}

bool CredentialSnapshot::Equal(const CredentialSnapshot& other) const {
  return modelKeys_ == other.modelKeys_ && speech_ == other.speech_;
}

CredentialSnapshot EmptyCredentials() { return CredentialSnapshot(); }

Result<std::string> encodeCredentials(const CredentialSnapshot& s) {
  // JSON holds only UTF-8: a key of other bytes would be written changed, so it is refused.
  for (const auto* keys : {&s.modelKeys(), &s.speech()}) {
    for (const auto& [name, value] : *keys) {
      if (!ValidUTF8(name) || !ValidUTF8(value)) return bad();
    }
  }
  json::OrderedValue doc = json::OrderedValue::object();
  doc["version"] = 2;
  json::OrderedValue models = json::OrderedValue::object();
  for (const auto& [service, key] : s.modelKeys()) {
    if (service.empty() || key.empty()) return bad();
    models[service] = key;
  }
  json::OrderedValue speech = json::OrderedValue::object();
  for (const auto& [id, v] : s.speech()) {
    // Any id the reader accepts is written back: SpeechKeyID makes "vendor.field", but a stored
    // document may hold others, and refusing them would block every later save.
    if (id.empty() || v.empty()) return bad();
    speech[id] = v;
  }
  doc["model_keys"] = std::move(models);
  doc["speech_keys"] = std::move(speech);
  Result<std::string> out = json::Marshal(doc);
  // The output gets the same size limit the decoder applies, so a document that is written can
  // always be read back.
  if (!out || out->size() > maxCredentialsBytes) return bad();
  return out;
}

Result<CredentialSnapshot> decodeCredentials(std::string_view text) {
  // The size check comes before any parsing.
  if (text.size() > maxCredentialsBytes) return bad();
  // A key read with its invalid bytes replaced would be saved back changed: such a document is
  // refused, and left as it is.
  json::ReadOptions strict;
  strict.strictUTF8 = true;
  json::Reader r(text, strict);
  Result<json::Token> open = r.Next();
  if (!open || open->kind != json::TokenKind::BeginObject) return bad();
  std::set<std::string> seen;
  std::map<std::string, std::string> models;
  SpeechKeys speech;
  while (r.More()) {
    Result<json::Token> name = r.Next();
    if (!name || name->kind != json::TokenKind::String) return bad();
    // seen makes each top-level member appear at most once.
    if (!seen.insert(name->text).second) return bad();
    if (name->text == "version") {
      Result<json::Token> v = r.Next();
      if (!v || v->kind != json::TokenKind::Number || (v->text != "1" && v->text != "2")) {
        return bad();
      }
    } else if (name->text == "model_keys") {
      if (Error err = readKeyObject(r, &models)) return err;
    } else if (name->text == "speech_keys") {
      if (Error err = readKeyObject(r, &speech)) return err;
    } else if (name->text == "doubao_api_key") {
      Result<json::Token> v = r.Next();
      if (!v) return bad();
      if (v->kind == json::TokenKind::String) {
        // When speech_keys came first, this legacy value replaces its doubao entry; an empty
        // string or null adds nothing.
        if (!v->text.empty()) speech[SpeechKeyID("doubao", "api_key")] = v->text;
      } else if (v->kind != json::TokenKind::Null) {
        return bad();
      }
    } else {
      return bad();
    }
  }
  Result<json::Token> close = r.Next();
  if (!close || close->kind != json::TokenKind::EndObject) return bad();
  // version and model_keys are required; speech_keys and doubao_api_key are optional.
  if (seen.count("version") == 0 || seen.count("model_keys") == 0) return bad();
  Result<json::Token> rest = r.Next();
  // Nothing may follow the object: the next read must fail with EOF, so a second value or stray
  // bytes are refused.
  if (rest || !Is(rest.error(), json::ErrEOF)) return bad();
  return CredentialSnapshot(std::move(models), std::move(speech));
}

std::unique_ptr<CredentialStore> NewCredentialStore(std::shared_ptr<KeyStore> store) {
  return std::make_unique<CredentialStore>(std::move(store));
}

void CredentialStore::loadLocked() {
  loaded_ = true;
  // An untrusted empty load is set first, so every early return reports ErrCredentialsUnread
  // unless a branch replaces it. trusted_ and saved_ are not reset, so after Reload they keep the
  // values of an earlier good read.
  last_ = CredentialLoad{EmptyCredentials(), false, Error(ErrCredentialsUnread)};
  Result<std::string> doc = store_->Get();
  if (!doc) {
    if (Is(doc.error(), ErrKeyNotFound)) {
      saved_ = EmptyCredentials();
      // A missing entry is a first run: an empty snapshot is trusted, so Save may create the
      // entry.
      trusted_ = true;
      last_ = CredentialLoad{EmptyCredentials(), true, nullptr};
    } else {
      // Why the keyring could not be read stays attached for the settings window.
      const Error unread(ErrCredentialsUnread);
      last_.Problem = WrapText(unread.Text(), {unread, doc.error()});
    }
    return;
  }
  Result<CredentialSnapshot> snap = decodeCredentials(*doc);
  if (!snap) {
    // A malformed document leaves the store untrusted, so Save refuses and the stored entry stays
    // as it is.
    last_.Problem = ErrCredentialsMalformed;
    return;
  }
  saved_ = *snap;
  trusted_ = true;
  last_ = CredentialLoad{*snap, true, nullptr};
}

CredentialLoad CredentialStore::Load() {
  std::lock_guard lock(mu_);
  if (!loaded_) loadLocked();
  return last_;
}

CredentialLoad CredentialStore::Reload() {
  std::lock_guard lock(mu_);
  // Only key stores that implement Reloader are asked to re-read; their error is ignored and the
  // read happens anyway.
  if (auto* r = dynamic_cast<Reloader*>(store_.get())) (void)r->Reload();
  loadLocked();
  return last_;
}

bool CredentialStore::NeedsSave() {
  std::lock_guard lock(mu_);
  return hasPending_;
}

Error CredentialStore::Save(const CredentialWrite& write) {
  std::lock_guard lock(mu_);
  if (!trusted_) return ErrCredentialsUntrusted;
  if (!write.ModelKey.empty() && write.Service.empty()) return ErrCredentialsNoService;
  // A write that failed earlier is still pending, so new keys merge on top of it and are not lost.
  CredentialSnapshot next = hasPending_ ? pending_ : saved_;
  if (!write.ModelKey.empty()) next = next.With(write.Service, write.ModelKey, {});
  if (!write.Speech.empty()) next = next.With("", "", write.Speech);
  // Nothing is written when the merge changed nothing and no earlier write is waiting.
  if (next.Equal(saved_) && !hasPending_) return nullptr;
  return persistLocked(next);
}

Error CredentialStore::persistLocked(const CredentialSnapshot& next) {
  if (!trusted_) return ErrCredentialsUntrusted;
  Result<std::string> doc = encodeCredentials(next);
  if (!doc) return doc.error();
  if (Error err = store_->Set(*doc)) {
    // The unsaved snapshot is kept so the next Save retries it; NeedsSave reports it meanwhile.
    pending_ = next;
    hasPending_ = true;
    return ErrCredentialsNotSaved;  // the store's own error is not passed on
  }
  saved_ = next;
  hasPending_ = false;
  pending_ = CredentialSnapshot();
  last_ = CredentialLoad{next, true, nullptr};
  return nullptr;
}

}  // namespace qv::settings
