/*
 * In-memory KeyStore items for tests. factory() hands each name a fakeItem that points back at one
 * FakeKeychain, so items of the same name share a value. Every write and delete shows in items,
 * writes and deletes. Tests script failures by adding names to failGet, failSet or failDelete,
 * which then return KeyringError values with fixed statuses.
 */
#pragma once
// A scripted keychain for tests: items in memory by name, with per-name failures for reads,
// writes and deletes, and a record of every write and delete.

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "internal/settings/keystore.h"

namespace qv::settings::testing {

struct FakeKeychain {
  std::mutex mu;
  std::map<std::string, std::string> items;
  std::set<std::string> failGet, failSet, failDelete;
  std::vector<std::string> writes, deletes;

  KeychainFactory factory();
};

class fakeItem final : public KeyStore {
 public:
  fakeItem(FakeKeychain* k, std::string name) : k_(k), name_(std::move(name)) {}
  Result<std::string> Get() override {
    std::lock_guard lock(k_->mu);
    if (k_->failGet.count(name_)) return keychainError(KeyringError::Op::Read, keyringStatusDenied);
    auto it = k_->items.find(name_);
    // An empty stored string reads as absent, as in the memory and session stores.
    if (it == k_->items.end() || it->second.empty()) return ErrKeyNotFound;
    return it->second;
  }
  Error Set(const std::string& v) override {
    // An empty value is refused before the lock and before failSet is checked, so it is never
    // recorded as a write.
    if (v.empty()) return New(errEmptyKeyText);
    std::lock_guard lock(k_->mu);
    if (k_->failSet.count(name_))
      return keychainError(KeyringError::Op::Store, keyringStatusLocked);
    k_->items[name_] = v;
    k_->writes.push_back(name_);
    return nullptr;
  }
  Error Delete() override {
    std::lock_guard lock(k_->mu);
    if (k_->failDelete.count(name_)) {
      return keychainError(KeyringError::Op::Delete, keyringStatusNoService);
    }
    k_->items.erase(name_);
    k_->deletes.push_back(name_);
    return nullptr;
  }

 private:
  FakeKeychain* k_;
  std::string name_;
};

// The returned factory captures this, so it must not outlive the FakeKeychain.
inline KeychainFactory FakeKeychain::factory() {
  return [this](const std::string& name) -> std::unique_ptr<KeyStore> {
    return std::make_unique<fakeItem>(this, name);
  };
}

}  // namespace qv::settings::testing
