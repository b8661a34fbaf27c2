#pragma once
// The secrets typed into the settings window (the language-model keys, one per endpoint service
// name, and the cloud speech keys) kept together as one versioned JSON document in one key
// store entry, and the CredentialStore that loads, merges and writes it. The store refuses to
// write before it has read its key store successfully, so credentials it has not seen are never
// overwritten.
//
// Threads: CredentialSnapshot is immutable and shared freely. CredentialStore has one lock,
// mu_, held for each whole operation including the key-store access.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"
#include "internal/settings/errors.h"
#include "internal/settings/keystore.h"

namespace qv::settings {

// Speech key id -> value; the id is SpeechKeyID(vendor, field).
using SpeechKeys = std::map<std::string, std::string>;

// "<vendor>.<field>", e.g. "doubao.api_key".
std::string SpeechKeyID(std::string_view vendor, std::string_view field);

inline constexpr size_t maxCredentialsBytes = 1048576;
inline constexpr char badCredentialsText[] = "credentials: invalid or unsupported secure document";
inline constexpr char readOnlySnapshotText[] = "credentials: snapshot is read only";

class CredentialSnapshot {
 public:
  CredentialSnapshot() = default;
  CredentialSnapshot(std::map<std::string, std::string> modelKeys, SpeechKeys speech)
      : modelKeys_(std::move(modelKeys)), speech_(std::move(speech)) {}

  std::string ModelKey(const std::string& service) const;
  // A read-only store over one model key: ErrKeyNotFound when it is empty.
  std::unique_ptr<KeyStore> ModelStore(const std::string& service) const;
  std::string SpeechKey(std::string_view vendor, std::string_view field) const;
  // The distinct non-empty values of both maps, sorted by bytes.
  std::vector<std::string> Secrets() const;
  // A copy with service -> modelKey (when modelKey is not empty) and every non-empty speech
  // entry set; nothing is removed.
  CredentialSnapshot With(const std::string& service, const std::string& modelKey,
                          const SpeechKeys& speech) const;
  bool Equal(const CredentialSnapshot& other) const;

  const std::map<std::string, std::string>& modelKeys() const { return modelKeys_; }
  const SpeechKeys& speech() const { return speech_; }

 private:
  std::map<std::string, std::string> modelKeys_;
  SpeechKeys speech_;
};

CredentialSnapshot EmptyCredentials();

struct CredentialLoad {
  CredentialSnapshot Snapshot;
  bool Trusted = false;  // the snapshot is what the key store holds
  Error Problem;         // ErrCredentialsUnread or ErrCredentialsMalformed, or null
};

struct CredentialWrite {
  std::string Service;
  std::string ModelKey;  // empty: none
  SpeechKeys Speech;
};

// The document's writer and strict reader; every failure is badCredentialsText. Names and values
// that are not UTF-8 text (or lone surrogate escapes) are refused both ways, never replaced.
Result<std::string> encodeCredentials(const CredentialSnapshot& s);
Result<CredentialSnapshot> decodeCredentials(std::string_view text);

class CredentialStore {
 public:
  explicit CredentialStore(std::shared_ptr<KeyStore> store) : store_(std::move(store)) {}

  // The load; reads the key store on the first call only.
  CredentialLoad Load();
  // Asks the key store to re-read its backing store when it can, then reads again.
  CredentialLoad Reload();
  // Whether a merged snapshot waits to be written.
  bool NeedsSave();
  // Merges the write into the pending or saved snapshot and writes it when it changed or a
  // pending one exists. Refused with ErrCredentialsUntrusted while the key store was not read,
  // with ErrCredentialsNoService for a model key without its service; a write the key store
  // refuses stays pending and answers ErrCredentialsNotSaved.
  Error Save(const CredentialWrite& write);

 private:
  void loadLocked();
  Error persistLocked(const CredentialSnapshot& next);

  std::mutex mu_;
  std::shared_ptr<KeyStore> store_;
  bool loaded_ = false;         // guarded by mu_
  CredentialLoad last_;         // guarded by mu_
  CredentialSnapshot saved_;    // guarded by mu_
  CredentialSnapshot pending_;  // guarded by mu_
  bool hasPending_ = false;     // guarded by mu_
  bool trusted_ = false;        // guarded by mu_
};

std::unique_ptr<CredentialStore> NewCredentialStore(std::shared_ptr<KeyStore> store);

}  // namespace qv::settings
