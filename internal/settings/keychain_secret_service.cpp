// Keychain items in the Secret Service through libsecret. Each item of the program carries the
// item's name in both its "service" and "account" attributes under one schema, so the same
// name always reaches the same item and another process of the program sees it too.

#include <libsecret/secret.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "internal/settings/keystore.h"

namespace qv::settings {
namespace {

const SecretSchema* schema() {
  static const std::string name = BundleID() + ".Keychain";
  static const SecretSchema s = {name.c_str(),
                                 SECRET_SCHEMA_DONT_MATCH_NAME,
                                 {
                                     {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                 },
                                 0,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr};
  return &s;
}

// The layer's status of a GError (keystore.h): minus (1000 × domain + code). A failure that
// came without an error counts as libsecret's protocol failure; a code outside 0–999 as 999.
int statusOf(const GError* err) {
  if (err == nullptr) return keyringStatusFailed;
  int domain = 9;
  if (err->domain == SECRET_ERROR) {
    domain = 1;
  } else if (err->domain == G_DBUS_ERROR) {
    domain = 2;
  } else if (err->domain == G_IO_ERROR) {
    domain = 3;
  }
  const int code = err->code >= 0 && err->code < 1000 ? err->code : 999;
  return -(1000 * domain + code);
}

// The keyring failure with the layer's status. What the service said goes to the log, where it
// helps whoever reads the status there; the error itself carries only the status. Frees `err`.
Error refusal(KeyringError::Op op, GError* err) {
  Error failure = keychainError(op, statusOf(err));
  if (err != nullptr) {
    std::fprintf(stderr, "%s: %s\n", failure.Text().c_str(),
                 err->message != nullptr ? err->message : "");
    g_error_free(err);
  }
  return failure;
}

// Items go to the default collection (the login keyring). A keyring without one (a service
// that would have to prompt for creating it) gets the session collection, which the service
// keeps in memory only until the session ends: never on disk in the clear.
const char* targetCollection() {
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, nullptr);
  if (service == nullptr) return SECRET_COLLECTION_DEFAULT;
  SecretCollection* def = secret_collection_for_alias_sync(
      service, "default", SECRET_COLLECTION_NONE, nullptr, nullptr);
  g_object_unref(service);
  if (def == nullptr) return SECRET_COLLECTION_SESSION;
  g_object_unref(def);
  return SECRET_COLLECTION_DEFAULT;
}

class secretServiceKeychain final : public KeyStore {
 public:
  explicit secretServiceKeychain(std::string service) : service_(std::move(service)) {}

  Result<std::string> Get() override {
    GError* err = nullptr;
    gchar* secret = secret_password_lookup_sync(
        schema(), nullptr, &err, "service", service_.c_str(), "account", service_.c_str(), nullptr);
    if (err != nullptr) return refusal(KeyringError::Op::Read, err);
    if (secret == nullptr) return absentOrLocked();
    std::string value(secret);
    secret_password_free(secret);  // zeroes the buffer before releasing it
    if (value.empty()) return ErrKeyNotFound;
    return value;
  }

  Error Set(const std::string& value) override {
    if (value.empty()) return New(errEmptyKeyText);
    GError* err = nullptr;
    gboolean ok = store(targetCollection(), value, &err);
    if (!ok || err != nullptr) return refusal(KeyringError::Op::Store, err);
    return nullptr;
  }

  Error Delete() override {
    GError* err = nullptr;
    secret_password_clear_sync(schema(), nullptr, &err, "service", service_.c_str(), "account",
                               service_.c_str(), nullptr);
    // Nothing to delete is not an error.
    if (err != nullptr) return refusal(KeyringError::Op::Delete, err);
    return nullptr;
  }

 private:
  // A lookup whose item sits in a keyring that stayed locked (its unlock prompt dismissed or
  // impossible) answers as if nothing were stored. Telling the two apart keeps callers from
  // writing over an item they could not read.
  Error absentOrLocked() {
    GError* err = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    GVariant* found = nullptr;
    if (bus != nullptr) {
      GVariantBuilder attrs;
      g_variant_builder_init(&attrs, G_VARIANT_TYPE("a{ss}"));
      g_variant_builder_add(&attrs, "{ss}", "service", service_.c_str());
      g_variant_builder_add(&attrs, "{ss}", "account", service_.c_str());
      found = g_dbus_connection_call_sync(
          bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
          "org.freedesktop.Secret.Service", "SearchItems", g_variant_new("(a{ss})", &attrs),
          G_VARIANT_TYPE("(aoao)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &err);
      g_object_unref(bus);
    }
    if (found == nullptr) return refusal(KeyringError::Op::Read, err);
    GVariant* unlocked = g_variant_get_child_value(found, 0);
    GVariant* locked = g_variant_get_child_value(found, 1);
    const bool present = g_variant_n_children(unlocked) + g_variant_n_children(locked) > 0;
    g_variant_unref(unlocked);
    g_variant_unref(locked);
    g_variant_unref(found);
    if (present) return keychainError(KeyringError::Op::Read, keyringStatusLocked);
    return ErrKeyNotFound;
  }

  gboolean store(const char* collection, const std::string& value, GError** err) {
    return secret_password_store_sync(schema(), collection, service_.c_str(), value.c_str(),
                                      nullptr, err, "service", service_.c_str(), "account",
                                      service_.c_str(), nullptr);
  }

  std::string service_;
};

// Whether a session bus is named: by its address in the environment, or by the socket of the
// user's bus in the runtime folder, which GLib looks for before starting a bus of its own.
bool sessionBusNamed() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address != nullptr && *address != '\0') return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == '\0') return false;
  struct stat st {};
  const std::string bus = std::string(runtime) + "/bus";
  return ::stat(bus.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

}  // namespace

std::unique_ptr<KeyStore> NewSecretServiceKeychain(const std::string& service) {
  return std::make_unique<secretServiceKeychain>(service);
}

namespace detail {

Error probeSecretService() {
  // With no session bus named, GLib would start one of its own (dbus-launch), which stalls for
  // about 25 s before it gives up where there is no display. No bus, no Secret Service: say so
  // at once.
  if (!sessionBusNamed()) {
    return New(
        "settings: secure key storage is unavailable (no session bus); secrets are kept in "
        "memory for this run");
  }
  GError* err = nullptr;
  gchar* secret = secret_password_lookup_sync(schema(), nullptr, &err, "service", "probe.unused",
                                              "account", "probe.unused", nullptr);
  if (secret != nullptr) secret_password_free(secret);
  if (err == nullptr) return nullptr;
  std::string msg = err->message != nullptr ? err->message : "unknown failure";
  g_error_free(err);
  return New("settings: secure key storage is unavailable (no Secret Service: " + msg +
             "); secrets are kept in memory for this run");
}

}  // namespace detail
}  // namespace qv::settings
