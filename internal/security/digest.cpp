/*
 * Computes SHA-256 through an OpenSSL digest context kept in a private Ctx, so the header needs no
 * OpenSSL types. Update feeds bytes, and HexSum finishes once, writing each byte as two hex
 * digits, high nibble first: 32 bytes give 64 characters.
 */
#include "internal/security/digest.h"

#include <openssl/evp.h>

#include <cstdlib>

namespace qv::security {

// Frees the context when its Sha256 is destroyed.
struct Sha256::Ctx {
  EVP_MD_CTX* md = nullptr;
  ~Ctx() { EVP_MD_CTX_free(md); }
};

Sha256::Sha256() : ctx_(std::make_unique<Ctx>()) {
  ctx_->md = EVP_MD_CTX_new();
  // Both only fail when memory runs out, where nothing sensible can follow.
  if (ctx_->md == nullptr || EVP_DigestInit_ex(ctx_->md, EVP_sha256(), nullptr) != 1) {
    std::abort();
  }
}

Sha256::~Sha256() = default;

void Sha256::Update(std::string_view bytes) {
  if (!bytes.empty()) EVP_DigestUpdate(ctx_->md, bytes.data(), bytes.size());
}

std::string Sha256::HexSum() {
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx_->md, sum, &n);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (unsigned int i = 0; i < n; ++i) {
    out.push_back(hex[sum[i] >> 4]);
    out.push_back(hex[sum[i] & 0xF]);
  }
  return out;
}

std::string sha256Hex(std::string_view bytes) {
  Sha256 h;
  h.Update(bytes);
  return h.HexSum();
}

}  // namespace qv::security
