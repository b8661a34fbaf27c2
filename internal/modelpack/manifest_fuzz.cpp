// Fuzz target of the model manifest reader: no manifest may crash it, and every pack it accepts
// names one plain folder under the model root and only clean relative file paths inside it.

#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "internal/fspath/root.h"
#include "internal/fspath/within.h"
#include "internal/modelpack/manifest.h"
#include "internal/testing/fuzzing/input_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static qv::testing::InputFile input;
  qv::Result<qv::modelpack::Manifest> m = qv::modelpack::LoadManifest(input.Hold(data, size));
  if (!m) return 0;
  std::set<std::string> ids;
  for (const qv::modelpack::Package& p : m->Models) {
    // The id is a folder name: one element, not "." or "..", not hidden, seen once.
    if (p.ID.empty() || p.ID.find_first_of(std::string("/\0", 2)) != std::string::npos ||
        p.ID[0] == '.' || !ids.insert(p.ID).second) {
      std::abort();
    }
    if (p.Files.empty() || p.Bytes < 0 || p.Source.rfind("https://", 0) != 0) std::abort();
    for (const qv::modelpack::File& f : p.Files) {
      if (!qv::fspath::IsLocal(f.Path) || qv::fspath::Clean(f.Path) != f.Path) std::abort();
      if (f.SHA256.size() != 64 ||
          f.SHA256.find_first_not_of("0123456789abcdef") != std::string::npos) {
        std::abort();
      }
    }
  }
  return 0;
}
