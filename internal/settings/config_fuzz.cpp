// Fuzz target of the configuration reader: no config.json may crash Load, and a file that loads
// saves and loads again to the same record.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "internal/settings/config.h"
#include "internal/testing/fuzzing/input_file.h"
#include "internal/testing/temp_dir.h"

namespace {

// A home folder of the fuzzer's own: an empty workspace setting makes Load create the default
// workspace there.
qv::testing::TempDir* home() {
  static auto* dir = [] {
    auto* d = new qv::testing::TempDir();
    setenv("HOME", d->path().c_str(), 1);
    return d;
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static qv::testing::InputFile input;
  const std::string saved = home()->Join("config.json");
  qv::Result<qv::settings::Config> cfg = qv::settings::Load(input.Hold(data, size));
  if (!cfg) return 0;
  if (qv::Error err = qv::settings::Save(saved, *cfg)) std::abort();
  qv::Result<qv::settings::Config> again = qv::settings::Load(saved);
  if (!again || !(*again == *cfg)) std::abort();
  return 0;
}
