#pragma once
// KeyStore: the one interface through which every secret is read and written (get, set and
// delete of one secret text), with its plain implementations: one keychain item, an in-memory
// value, and the store of a build without a keychain.
//
// On Linux a keychain item lives in the Secret Service (GNOME Keyring, KWallet's bridge,
// KeePassXC) as an item of one schema whose "service" and "account" attributes both carry the
// item's name. When no Secret Service answers, the factory hands out per-run memory items so
// the program keeps working, and KeychainProblem() says so; nothing secret is ever written to
// disk here. Item names are attribute values, never file names.
//
// Threads: every store may be used from any thread; the memory store has its own lock. The
// factory is installed once at program start, before other threads use it.

#include <functional>
#include <memory>
#include <string>

#include "internal/base/result.h"
#include "internal/settings/errors.h"

namespace qv::settings {

inline constexpr char errEmptyKeyText[] = "settings: refusing to store an empty key";
inline constexpr char errUnavailableText[] =
    "settings: no keyring is set up for this program, so keys cannot be kept";

class KeyStore {
 public:
  virtual ~KeyStore() = default;
  virtual Error Delete() = 0;
  // The secret; ErrKeyNotFound when nothing is stored (never an empty text with success).
  virtual Result<std::string> Get() = 0;
  virtual Error Set(const std::string& value) = 0;
};

// The optional role of a store that can read its backing store again (a vault entry).
class Reloader {
 public:
  virtual ~Reloader() = default;
  virtual Error Reload() = 0;
};

// The application's bundle identifier, a build setting; it names the keychain items.
const std::string& BundleID();

// Makes the store of one keychain item.
using KeychainFactory = std::function<std::unique_ptr<KeyStore>(const std::string& service)>;

// A KeyStore for the keychain item `service`; a name that is blank after trimming addresses
// the item named by the bundle identifier. Without an installed factory it is a store that
// fails every operation with the unavailable-storage text. Never fails itself.
std::unique_ptr<KeyStore> NewKeychain(const std::string& service);

// An empty in-memory store.
std::unique_ptr<KeyStore> NewMemoryKeyStore();

// A store that fails every operation with the unavailable-storage text.
std::unique_ptr<KeyStore> NewUnavailableKeyStore(const std::string& service);

// Installs the factory NewKeychain uses (null: none). Call once at start, before other threads.
void SetKeychainFactory(KeychainFactory factory);

// The store of one keychain item in the Secret Service.
std::unique_ptr<KeyStore> NewSecretServiceKeychain(const std::string& service);

// A factory of per-run memory items: the same name always reaches the same value while the
// factory lives. The stand-in when no Secret Service can be reached.
KeychainFactory NewSessionKeychainFactory();

// Probes the Secret Service and installs the matching factory: the Secret Service when it
// answers, per-run memory items otherwise. Returns why secure storage is unavailable, or null.
Error InstallKeychain();

// The last problem InstallKeychain reported (null when the Secret Service is in use).
Error KeychainProblem();

// The keyring's refusal of an operation, with the Secret Service's own message (a KeyringError:
// "settings: the keys could not be read from the keyring: <message>").
Error keyringError(KeyringError::Op op, std::string serviceMessage);
// An item whose keyring stayed locked (its unlock prompt dismissed or impossible).
Error keyringLocked();

}  // namespace qv::settings
