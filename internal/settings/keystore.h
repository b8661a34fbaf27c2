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
//
// Statuses. The Secret Service layer answers every failure (a locked keyring, no service, a
// refusal, any other) with a numeric status, which reaches the caller as "settings: keyring
// <op> failed (status <n>)"; nothing stored is ErrKeyNotFound, never a status. The status is
// minus (1000 × domain + code) of the GError that libsecret or D-Bus gave: domain 1 is
// libsecret's own (SECRET_ERROR), 2 is D-Bus (G_DBUS_ERROR), 3 is GIO (G_IO_ERROR), 9 any
// other. The code alone does not tell the failures apart (2 is "locked" to libsecret and "no
// such service" to D-Bus); with the domain it does. An item found in a keyring that stayed
// locked gives libsecret's locked status. The statuses met in practice are named below. What
// the service said goes to stderr beside the status, never into the error's text.

#include <functional>
#include <memory>
#include <string>

#include "internal/base/result.h"
#include "internal/settings/errors.h"

namespace qv::settings {

inline constexpr char errEmptyKeyText[] = "settings: refusing to store an empty key";
// What every operation answers where no keychain was installed (NewKeychain without a factory).
inline constexpr char errUnavailableText[] =
    "settings: secure key storage is unavailable in this build";

// Statuses of the Secret Service layer (see above); never 0, which is success.
inline constexpr int keyringStatusFailed = -1001;     // libsecret's protocol failure, or no reason
inline constexpr int keyringStatusLocked = -1002;     // the item's keyring stayed locked
inline constexpr int keyringStatusNoService = -2002;  // nothing on the bus provides the service
inline constexpr int keyringStatusDenied = -2009;     // the bus refused access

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

// The keyring failure of an operation with its status (a KeyringError): "settings: keyring
// read failed (status -1002)" with the operation word "read", "store" or "delete".
Error keychainError(KeyringError::Op op, int status);

}  // namespace qv::settings
