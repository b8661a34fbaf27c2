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
inline constinit const Sentinel ErrVaultUnreadable{"settings: the keyring vault is unreadable"};
inline constinit const Sentinel ErrVaultUnsupported{
    "settings: the keyring vault version is not supported"};
inline constinit const Sentinel ErrVaultTooLarge{"settings: the keyring vault is too large"};
inline constinit const Sentinel ErrVaultLegacy{
    "settings: some legacy keyring items could not be read"};

// What the credential store answers. Each text is the one the settings window shows, the same
// in every language of the window. An unread item keeps what the keyring said attached behind
// the text; a refused write does not (it is pending).
inline constinit const Sentinel ErrCredentialsUnread{"凭据读取失败，请在设置中重新读取密钥环"};
inline constinit const Sentinel ErrCredentialsMalformed{
    "密钥环凭据格式无效或版本不支持，原数据未修改"};
inline constinit const Sentinel ErrCredentialsUntrusted{
    "请先重新读取密钥环，不能覆盖尚未读取的凭据"};
inline constinit const Sentinel ErrCredentialsNoService{"凭据未保存"};
inline constinit const Sentinel ErrCredentialsNotSaved{"凭据未能保存到密钥环"};

// The keyring (the Secret Service) failed an operation on an item: "settings: keyring %s failed
// (status %d)" with the operation word and the layer's numeric status (keystore.h lists them).
class KeyringError final : public ErrorValue {
 public:
  enum class Op { Read, Store, Delete };
  KeyringError(Op op, int status) : Operation(op), Status(status) {}
  std::string Text() const override;

  const Op Operation;
  const int Status;
};

}  // namespace qv::settings
