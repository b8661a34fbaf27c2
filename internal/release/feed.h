#pragma once
// The update feed: one small JSON manifest at a fixed address and, beside it at the same address
// with ".sig" appended, a detached Ed25519 signature of the manifest's bytes as served. The
// updater fetches both and checks them in this order: Verify, Parse, Compare, Select.
//
// Everything here is computation over bytes and texts: nothing reads files or the network, and
// every function is safe to call from any thread at the same time.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/result.h"
#include "internal/net/url.h"

namespace qv::release {

inline constexpr size_t MaxManifestBytes = 65536;

struct Notes {
  std::string Zh;
  std::string En;
};

struct Artifact {
  std::string OS;    // operating system of the build, e.g. "linux"
  std::string Arch;  // processor of the build, e.g. "amd64"
  std::string Kind;  // kind of package
  std::string URL;   // absolute address on the feed's scheme and host
  int64_t Bytes = 0;
  std::string SHA256;  // 64 lower-case hexadecimal digits
};

struct Manifest {
  std::string Version;  // three dotted decimal numbers
  Time Released{};
  release::Notes Notes;
  std::vector<Artifact> Artifacts;
};

// The manifest bytes fetched from `feedURL`, validated. The only error is ErrManifest, unwrapped:
// the manifest does not say which rule it broke. Every artifact must be downloadable from the
// feed's own scheme and host.
Result<Manifest> Parse(std::string_view data, std::string_view feedURL);

// Checks the signature file's bytes against the manifest's bytes under the built-in public key:
// null or ErrSignature.
Error Verify(std::string_view manifest, std::string_view signature);
// The same under `key`, the 32 raw bytes of an Ed25519 public key.
Error VerifyWith(std::string_view manifest, std::string_view signature, std::string_view key);
// The 64 signature bytes of a signature file: padded standard base64, with spaces, tabs, line
// feeds and carriage returns around it ignored. Error ErrSignature.
Result<std::string> DecodeSignature(std::string_view text);

// -1 when version `a` is older than `b`, 0 when they are equal, +1 when `a` is newer. Versions
// are three dotted whole numbers of any length; a missing or non-numeric piece counts as 0.
int Compare(std::string_view a, std::string_view b);

// The first artifact built for `os` and `arch` exactly; ErrNoArtifact when there is none.
Result<Artifact> Select(const Manifest& m, std::string_view os, std::string_view arch);

// Whether `text` is a version of three dotted decimal numbers.
bool dotted(std::string_view text);
// Whether `text` is 64 lower-case hexadecimal digits.
bool hex64(std::string_view text);

// Accepts an address as a feed address: a host, no user information, no query, no fragment, and
// "https" (or "http" on this machine). Error ErrManifest.
Result<net::URL> feedOrigin(std::string_view address);
// Whether the address's host is this machine: "localhost", a name under ".localhost", or a
// loopback IP literal. Names are not resolved.
bool loopback(const net::URL& u);

}  // namespace qv::release
