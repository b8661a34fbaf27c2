/*
 * KeyStore items the program can fall back on, and the process-wide choice of keychain.
 * NewKeychain reads the installed factory under factoryMu; without one it gives an item that
 * refuses every call. InstallKeychain probes the Secret Service and installs either its keychain
 * or a session factory whose items live in one shared map. It also records the probe's problem for
 * KeychainProblem. SetKeychainFactory replaces the factory directly, e.g. with a test's fake.
 */
#include "internal/settings/keystore.h"

#include <map>
#include <mutex>

#include "internal/base/gofmt.h"
#include "internal/base/strings.h"

#ifndef QV_BUNDLE_ID
#error "QV_BUNDLE_ID must be set by the build"
#endif

namespace qv::settings {
namespace {

// One value per store object; nothing is shared between instances.
class memoryKeyStore final : public KeyStore {
 public:
  Error Delete() override {
    std::lock_guard lock(mu_);
    value_.clear();
    return nullptr;
  }
  Result<std::string> Get() override {
    std::lock_guard lock(mu_);
    // Empty means absent: Set refuses empty values and Delete clears to empty.
    if (value_.empty()) return ErrKeyNotFound;
    return value_;
  }
  Error Set(const std::string& value) override {
    if (value.empty()) return New(errEmptyKeyText);
    std::lock_guard lock(mu_);
    value_ = value;
    return nullptr;
  }

 private:
  std::mutex mu_;
  std::string value_;  // guarded by mu_
};

class unavailableKeyStore final : public KeyStore {
 public:
  explicit unavailableKeyStore(std::string service) : service_(std::move(service)) {}
  Error Delete() override { return New(errUnavailableText); }
  Result<std::string> Get() override { return New(errUnavailableText); }
  Error Set(const std::string&) override { return New(errUnavailableText); }

 private:
  std::string service_;  // kept for diagnosis, not used
};

// Per-run items shared by every store the session factory makes.
struct sessionItems {
  std::mutex mu;
  std::map<std::string, std::string> items;  // guarded by mu
};

// Items keyed by service name in a shared map, so two stores made for one name see the same value.
class sessionKeyStore final : public KeyStore {
 public:
  sessionKeyStore(std::shared_ptr<sessionItems> items, std::string service)
      : items_(std::move(items)), service_(std::move(service)) {}
  Error Delete() override {
    std::lock_guard lock(items_->mu);
    items_->items.erase(service_);
    return nullptr;
  }
  Result<std::string> Get() override {
    std::lock_guard lock(items_->mu);
    auto it = items_->items.find(service_);
    if (it == items_->items.end() || it->second.empty()) return ErrKeyNotFound;
    return it->second;
  }
  Error Set(const std::string& value) override {
    if (value.empty()) return New(errEmptyKeyText);
    std::lock_guard lock(items_->mu);
    items_->items[service_] = value;
    return nullptr;
  }

 private:
  std::shared_ptr<sessionItems> items_;
  std::string service_;
};

std::mutex factoryMu;
KeychainFactory nativeKeychainFactory;  // guarded by factoryMu
Error keychainProblem;                  // guarded by factoryMu

}  // namespace

const std::string& BundleID() {
  static const std::string id = QV_BUNDLE_ID;
  return id;
}

std::unique_ptr<KeyStore> NewMemoryKeyStore() { return std::make_unique<memoryKeyStore>(); }

std::unique_ptr<KeyStore> NewUnavailableKeyStore(const std::string& service) {
  return std::make_unique<unavailableKeyStore>(service);
}

void SetKeychainFactory(KeychainFactory factory) {
  std::lock_guard lock(factoryMu);
  nativeKeychainFactory = std::move(factory);
}

std::unique_ptr<KeyStore> NewKeychain(const std::string& service) {
  // A blank or white-space-only name falls back to the bundle id; a non-blank name is passed on
  // untrimmed.
  std::string name = TrimSpace(service).empty() ? BundleID() : service;
  KeychainFactory factory;
  {
    std::lock_guard lock(factoryMu);
    // The factory is copied so that it runs outside the lock; a SetKeychainFactory during the call
    // does not change which factory this call uses.
    factory = nativeKeychainFactory;
  }
  if (!factory) return NewUnavailableKeyStore(name);
  return factory(name);
}

KeychainFactory NewSessionKeychainFactory() {
  auto items = std::make_shared<sessionItems>();
  // Each factory made here has its own map; stores from two different calls do not share items.
  return [items](const std::string& service) -> std::unique_ptr<KeyStore> {
    return std::make_unique<sessionKeyStore>(items, service);
  };
}

std::string KeyringError::Text() const {
  // The word starts as read, which Op::Read keeps.
  const char* word = "read";
  switch (Operation) {
    case Op::Read:
      break;
    case Op::Store:
      word = "store";
      break;
    case Op::Delete:
      word = "delete";
      break;
  }
  // E.g. Store with status -1002 gives "settings: keyring store failed (status -1002)".
  return Cat("settings: keyring ", word, " failed (status ", Status, ")");
}

Error keychainError(KeyringError::Op op, int status) { return MakeError<KeyringError>(op, status); }

Error KeychainProblem() {
  std::lock_guard lock(factoryMu);
  return keychainProblem;
}

namespace detail {
Error probeSecretService();
}

Error InstallKeychain() {
  // The probe runs before factoryMu is taken, so a slow bus does not hold the lock.
  Error problem = detail::probeSecretService();
  std::lock_guard lock(factoryMu);
  keychainProblem = problem;
  // Any probe problem selects per-run session items; a null problem selects the Secret Service
  // keychain.
  nativeKeychainFactory =
      problem ? NewSessionKeychainFactory() : KeychainFactory(NewSecretServiceKeychain);
  return problem;
}

}  // namespace qv::settings
