#pragma once
// A test signing key for update feeds.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <string_view>

#include "internal/base/base64.h"

namespace qv::release {

// A fresh Ed25519 key pair that signs texts the way the publisher does.
class signer {
 public:
  signer() {
    EVP_PKEY_CTX* kctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EXPECT_EQ(EVP_PKEY_keygen_init(kctx), 1);
    EXPECT_EQ(EVP_PKEY_keygen(kctx, &key), 1);
    EVP_PKEY_CTX_free(kctx);
  }
  ~signer() { EVP_PKEY_free(key); }
  std::string publicKey() const {
    std::string out(32, '\0');
    size_t n = out.size();
    EXPECT_EQ(EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(out.data()), &n),
              1);
    return out;
  }
  // The signature file of `message`: standard base64 of the 64 signature bytes.
  std::string sign(std::string_view message) const {
    std::string sig(64, '\0');
    size_t n = sig.size();
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EXPECT_EQ(EVP_DigestSignInit(md, nullptr, nullptr, nullptr, key), 1);
    EXPECT_EQ(
        EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &n,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()),
        1);
    EVP_MD_CTX_free(md);
    return Base64Encode(sig);
  }

 private:
  EVP_PKEY* key = nullptr;
};

}  // namespace qv::release
