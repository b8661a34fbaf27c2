// Fuzz target of the credential vault's reader: a keychain item holding any bytes must neither
// crash the vault nor lose what it holds. When the item loads, an entry set afterwards is written
// to a document that a fresh vault loads with the same entries.

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "internal/settings/errors.h"
#include "internal/settings/vault.h"

namespace {

using namespace qv::settings;

struct Item {
  std::string value;
  bool present = false;
};

class itemStore final : public KeyStore {
 public:
  explicit itemStore(Item* item) : item_(item) {}
  qv::Error Delete() override {
    item_->present = false;
    return nullptr;
  }
  qv::Result<std::string> Get() override {
    if (!item_->present) return ErrKeyNotFound;
    return item_->value;
  }
  qv::Error Set(const std::string& value) override {
    *item_ = Item{value, true};
    return nullptr;
  }

 private:
  Item* item_;
};

// A keychain with the vault item and no old items.
struct Keychain {
  Item vault;
  Item none;
  KeychainFactory factory() {
    return [this](const std::string& service) -> std::unique_ptr<KeyStore> {
      return std::make_unique<itemStore>(service == VaultService() ? &vault : &none);
    };
  }
};

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Keychain kc;
  kc.vault = Item{std::string(reinterpret_cast<const char*>(data), size), true};
  auto v = NewVault(kc.factory(), LegacyItems{});
  if (qv::Error err = v->Load()) {
    // A refused item is left exactly as it was.
    check(kc.vault.present &&
          kc.vault.value == std::string(reinterpret_cast<const char*>(data), size));
    return 0;
  }
  qv::Result<std::string> creds = v->Blob("credentials")->Get();
  qv::Result<std::string> account = v->Blob("account")->Get();
  if (qv::Error err = v->Blob("fuzz.entry")->Set("value")) return 0;  // e.g. the vault's size cap

  Keychain again;
  again.vault = kc.vault;
  auto w = NewVault(again.factory(), LegacyItems{});
  check(!w->Load());
  qv::Result<std::string> creds2 = w->Blob("credentials")->Get();
  qv::Result<std::string> account2 = w->Blob("account")->Get();
  check(creds.has_value() == creds2.has_value() && (!creds || *creds == *creds2));
  check(account.has_value() == account2.has_value() && (!account || *account == *account2));
  qv::Result<std::string> entry = w->Blob("fuzz.entry")->Get();
  check(entry && *entry == "value");
  return 0;
}
