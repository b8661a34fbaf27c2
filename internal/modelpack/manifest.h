#pragma once
// The model manifest: which packs exist, where each comes from, and the files (with their
// SHA-256 digests) that make a pack installed.
//
// The manifest ships with the application beside the packaged models. `LoadManifest` is strict:
// it reads at most the first MiB, refuses unknown members at every level, a second value after
// the first, and any pack whose provenance, size, paths or digests are not usable, so nothing
// later has to distrust a path or a digest from it. Values are plain data, safe to share.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"

namespace qv::modelpack {

struct File {
  std::string Path;    // relative to the model root, clean and local: "asr/tokens.txt"
  std::string SHA256;  // 64 lower-case hexadecimal digits
};

struct Package {
  std::string ID;      // also the pack's folder name under the model root
  std::string Source;  // https address of the tar.bz2 archive
  std::string License;
  int64_t Bytes = 0;   // total size of the installed files
  int SampleRate = 0;  // of the model's audio; informational
  std::vector<File> Files;
};

struct Manifest {
  std::vector<Package> Models;

  // The first pack with `id`.
  std::optional<Package> Get(std::string_view id) const;
};

// How much of a manifest file is read.
inline constexpr size_t manifestLimit = 1 << 20;

Result<Manifest> LoadManifest(const std::string& path);

// The manifest a checkout's run command prepares beside the shipped one, on this machine only:
// the packs whose sizes and digests it computed from their pinned archives.
inline constexpr std::string_view preparedManifestName = "manifest.prepared.json";

// The shipped manifest at `path` together with the prepared manifest in the same folder, when
// that file exists. The prepared one is read by the same strict rules (its failures name it);
// its packs follow the shipped ones, and a pack whose id the shipped manifest lists is left out,
// so a pack that later ships with the application is always taken from the application.
Result<Manifest> LoadSourceManifest(const std::string& path);

}  // namespace qv::modelpack
