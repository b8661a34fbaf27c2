#pragma once
// Failures of the settings package that callers compare by identity.

#include <string>

#include "internal/base/error.h"

namespace qv::settings {

// Nothing is stored under the key.
inline constinit const Sentinel ErrKeyNotFound{"settings: key is not configured"};

inline constinit const Sentinel ErrSubscriptionAuth{
    "settings: subscription login is not supported; use an API key"};
inline constinit const Sentinel ErrUnsupportedAuth{"settings: auth must be api_key"};

// The keyring item that holds every stored key could not be read or understood; an unreadable
// item keeps what the keyring said attached (a KeyringError).
inline constinit const Sentinel ErrVaultUnreadable{
    "settings: the keys stored in the keyring could not be read"};
inline constinit const Sentinel ErrVaultUnsupported{
    "settings: the keys stored in the keyring are in a newer form than this version reads"};
inline constinit const Sentinel ErrVaultTooLarge{
    "settings: the keyring item holding the keys is too large"};
inline constinit const Sentinel ErrVaultLegacy{
    "settings: some keys kept by an older version could not be read from the keyring"};

// What the credential store answers; the settings window says each in its own language. An
// unread item keeps what the keyring said attached; a refused write does not (it is pending).
inline constinit const Sentinel ErrCredentialsUnread{
    "settings: the stored keys could not be read from the keyring"};
inline constinit const Sentinel ErrCredentialsMalformed{
    "settings: the stored keys are malformed or of an unsupported version; they were left as "
    "they are"};
inline constinit const Sentinel ErrCredentialsUntrusted{
    "settings: read the keyring again first; keys that were not read cannot be overwritten"};
inline constinit const Sentinel ErrCredentialsNoService{
    "settings: a model key without its service was not saved"};
inline constinit const Sentinel ErrCredentialsNotSaved{
    "settings: the keys could not be saved to the keyring"};

// The keyring (the Secret Service) refused an operation on an item. `ServiceMessage` is the
// Secret Service's own explanation; `Locked` says the item's keyring stayed locked.
class KeyringError final : public ErrorValue {
 public:
  enum class Op { Read, Store, Delete };
  KeyringError(Op op, std::string serviceMessage, bool locked)
      : Operation(op), ServiceMessage(std::move(serviceMessage)), Locked(locked) {}
  std::string Text() const override;

  const Op Operation;
  const std::string ServiceMessage;
  const bool Locked;
};

}  // namespace qv::settings
