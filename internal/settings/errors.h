#pragma once
// Failures of the settings package that callers compare by identity.

#include "internal/base/error.h"

namespace qv::settings {

// Nothing is stored under the key.
inline constinit const Sentinel ErrKeyNotFound{"settings: key is not configured"};

inline constinit const Sentinel ErrSubscriptionAuth{
    "settings: subscription login is not supported; use an API key"};
inline constinit const Sentinel ErrUnsupportedAuth{"settings: auth must be api_key"};

inline constinit const Sentinel ErrVaultUnreadable{"settings: the keychain vault is unreadable"};
inline constinit const Sentinel ErrVaultUnsupported{
    "settings: the keychain vault version is not supported"};
inline constinit const Sentinel ErrVaultTooLarge{"settings: the keychain vault is too large"};
inline constinit const Sentinel ErrVaultLegacy{
    "settings: some legacy keychain items could not be read"};

}  // namespace qv::settings
