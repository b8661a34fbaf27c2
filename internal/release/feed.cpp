/*
 * Turns update feed bytes into a Manifest and checks it. decode reads the JSON with strict member
 * types, and Parse refuses oversize data, a version that is not three dotted numbers, an empty
 * artifact list and any artifact outside the feed's scheme and host. Signatures are base64 Ed25519
 * signatures over the exact manifest bytes, checked through OpenSSL. Compare orders versions
 * numerically and Select picks an artifact. Failures collapse to the fixed release errors.
 */
#include "internal/release/feed.h"

#include <arpa/inet.h>
#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <memory>

#include "internal/base/base64.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/base/timefmt.h"
#include "internal/release/errors.h"

namespace qv::release {
namespace {

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Decodes one member by type; a wrong type or a value that cannot be read fails the manifest.
Error readNotes(const json::Value& obj, release::Notes* out) {
  auto it = obj.find("notes");
  // An absent or null notes member leaves the notes empty.
  if (it == obj.end() || it->is_null()) return nullptr;
  if (!it->is_object()) return ErrManifest;
  if (json::GetString(*it, "zh", &out->Zh) || json::GetString(*it, "en", &out->En)) {
    return ErrManifest;
  }
  return nullptr;
}

Error readArtifact(const json::Value& v, Artifact* out) {
  if (v.is_null()) return nullptr;  // stays empty, and validation refuses it
  if (!v.is_object()) return ErrManifest;
  if (json::GetString(v, "os", &out->OS) || json::GetString(v, "arch", &out->Arch) ||
      json::GetString(v, "kind", &out->Kind) || json::GetString(v, "url", &out->URL) ||
      json::GetInt64(v, "bytes", &out->Bytes) || json::GetString(v, "sha256", &out->SHA256)) {
    return ErrManifest;
  }
  return nullptr;
}

Result<Manifest> decode(std::string_view data) {
  Result<json::Value> doc = json::Parse(data);
  if (!doc) return ErrManifest;
  Manifest m;
  // A null document gives an empty manifest, which Parse refuses for its empty version.
  if (doc->is_null()) return m;
  if (!doc->is_object()) return ErrManifest;
  if (json::GetString(*doc, "version", &m.Version)) return ErrManifest;
  std::string released;
  auto r = doc->find("released");
  if (r != doc->end() && !r->is_null()) {
    if (!r->is_string()) return ErrManifest;
    // A release time, when present, must be an RFC 3339 string.
    Result<Time> t = ParseRFC3339(r->get<std::string>());
    if (!t) return ErrManifest;
    m.Released = *t;
  }
  if (readNotes(*doc, &m.Notes)) return ErrManifest;
  auto a = doc->find("artifacts");
  if (a != doc->end() && !a->is_null()) {
    if (!a->is_array()) return ErrManifest;
    for (const json::Value& v : *a) {
      Artifact art;
      if (readArtifact(v, &art)) return ErrManifest;
      m.Artifacts.push_back(std::move(art));
    }
  }
  return m;
}

// A feed address's scheme, host and user information; the query is the caller's concern.
Result<net::URL> feedAddress(std::string_view address) {
  Result<net::URL> u = net::ParseURL(address);
  // User information and fragments are refused outright.
  if (!u || u->Host.empty() || u->User || u->HasFragment) return ErrManifest;
  if (u->Scheme != "https" && !(u->Scheme == "http" && loopback(*u))) return ErrManifest;
  return u;
}

bool artifactOK(const Artifact& a, const net::URL& feed) {
  // The digest must be 64 lower-case hex characters and the size must be positive.
  if (a.OS.empty() || a.Arch.empty() || a.Kind.empty() || a.Bytes <= 0 || !hex64(a.SHA256)) {
    return false;
  }
  Result<net::URL> u = net::ParseURL(a.URL);
  if (!u || u->User || u->HasFragment) return false;
  // The host is compared as written, port included: an artifact elsewhere is refused even when
  // the name would lead to the same server.
  return !u->Host.empty() && u->Host == feed.Host && u->Scheme == feed.Scheme;
}

// One version piece as its digits without leading zeros; "0" when it is not a number.
std::string_view piece(std::string_view p) {
  if (!allDigits(p)) return "0";
  size_t first = p.find_first_not_of('0');
  // An all-zero piece such as "000" still reads as "0".
  return first == std::string_view::npos ? std::string_view("0") : p.substr(first);
}

std::array<std::string_view, 3> parts(std::string_view v) {
  std::array<std::string_view, 3> out{"0", "0", "0"};
  for (int i = 0; i < 3; ++i) {
    size_t dot = i < 2 ? v.find('.') : std::string_view::npos;
    out[i] = piece(v.substr(0, dot));
    if (dot == std::string_view::npos) break;
    v.remove_prefix(dot + 1);
  }
  return out;
}

bool ed25519Verify(std::string_view message, std::string_view sig, std::string_view key) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                  reinterpret_cast<const unsigned char*>(key.data()), key.size()),
      EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Ed25519 takes no separate digest, so the init gets a null one and the message is verified in a
  // single call.
  if (!md || EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
    return false;
  }
  return EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                          reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

}  // namespace

bool dotted(std::string_view text) {
  for (int i = 0; i < 3; ++i) {
    size_t dot = i < 2 ? text.find('.') : std::string_view::npos;
    // Exactly two dots must come before the final piece, and every piece needs at least one digit;
    // leading zeros pass.
    if (i < 2 && dot == std::string_view::npos) return false;
    if (!allDigits(text.substr(0, dot))) return false;
    if (dot != std::string_view::npos) text.remove_prefix(dot + 1);
  }
  return true;
}

bool hex64(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool loopback(const net::URL& u) {
  const std::string host = u.Hostname();
  // ".localhost" is ten characters long, so at least one character must come before it.
  if (host == "localhost" || (host.size() > 10 && host.ends_with(".localhost"))) return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) != 1) return false;
  static const unsigned char one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(v6.s6_addr, one, 16) == 0) return true;
  // Besides ::1, an IPv4-mapped address counts when its IPv4 part starts with 127.
  return std::memcmp(v6.s6_addr, mapped, 12) == 0 && v6.s6_addr[12] == 127;
}

Result<net::URL> feedOrigin(std::string_view address) {
  Result<net::URL> u = feedAddress(address);
  // Unlike feedAddress, this refuses any query, including one flagged only by ForceQuery.
  if (!u || !u->RawQuery.empty() || u->ForceQuery) return ErrManifest;
  return u;
}

Result<Manifest> Parse(std::string_view data, std::string_view feedURL) {
  if (data.empty() || data.size() > MaxManifestBytes) return ErrManifest;
  Result<Manifest> m = decode(data);
  if (!m || !dotted(m->Version) || m->Artifacts.empty()) return ErrManifest;
  // Here the feed address may carry a query; only its scheme and host are compared with each
  // artifact.
  Result<net::URL> feed = feedAddress(feedURL);
  if (!feed) return ErrManifest;
  for (const Artifact& a : m->Artifacts) {
    if (!artifactOK(a, *feed)) return ErrManifest;
  }
  return m;
}

Result<std::string> DecodeSignature(std::string_view text) {
  constexpr std::string_view space = " \t\n\r";
  size_t first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return ErrSignature;
  // Both ends are trimmed; the last non-space character always exists once the first one does.
  text = text.substr(first, text.find_last_not_of(space) - first + 1);
  Result<std::string> raw = Base64Decode(text);
  // An Ed25519 signature is 64 bytes, so any other length is refused before verifying.
  if (!raw || raw->size() != 64) return ErrSignature;
  return raw;
}

Error VerifyWith(std::string_view manifest, std::string_view signature, std::string_view key) {
  Result<std::string> sig = DecodeSignature(signature);
  if (!sig) return sig.error();
  // A raw Ed25519 public key is 32 bytes.
  if (key.size() != 32 || !ed25519Verify(manifest, *sig, key)) return ErrSignature;
  return nullptr;
}

Error Verify(std::string_view manifest, std::string_view signature) {
  // The key comes from QV_UPDATE_PUBLIC_KEY; if it does not decode to 32 bytes, every manifest is
  // refused.
  Result<std::string> key = Base64Decode(QV_UPDATE_PUBLIC_KEY);
  if (!key || key->size() != 32) return ErrSignature;
  return VerifyWith(manifest, signature, *key);
}

int Compare(std::string_view a, std::string_view b) {
  const auto pa = parts(a), pb = parts(b);
  for (int i = 0; i < 3; ++i) {
    // Pieces carry no leading zeros, so a longer digit run is larger and equal lengths compare as
    // text. For example, "1.10.0" comes after "1.9.0", and long numbers cannot overflow.
    if (pa[i].size() != pb[i].size()) return pa[i].size() < pb[i].size() ? -1 : 1;
    if (int c = pa[i].compare(pb[i]); c != 0) return c < 0 ? -1 : 1;
  }
  return 0;
}

Result<Artifact> Select(const Manifest& m, std::string_view os, std::string_view arch) {
  for (const Artifact& a : m.Artifacts) {
    // The first match in manifest order wins; Kind is not considered.
    if (a.OS == os && a.Arch == arch) return a;
  }
  return ErrNoArtifact;
}

}  // namespace qv::release
