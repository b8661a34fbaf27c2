// Fuzz target of the recording reader: the input is written as a recording and read back as
// crash recovery reads it. No input may crash the reader; what it accepts holds the samples its
// header announces, each within [-1, 1].

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/base/atomic_file.h"
#include "internal/dictation/recorder.h"
#include "internal/testing/temp_dir.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

uint32_t u32(std::string_view b, size_t at) {
  return static_cast<uint32_t>(static_cast<uint8_t>(b[at])) |
         static_cast<uint32_t>(static_cast<uint8_t>(b[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(b[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(b[at + 3])) << 24;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static qv::testing::TempDir dir;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string path = dir.Join("dictation-fuzz.wav");
  check(!qv::WriteFileAtomic(path, bytes));
  qv::Result<qv::core::PCM> pcm = qv::dictation::ReadWAV(path);
  if (!pcm) return 0;
  check(size >= 44 && pcm->Samples.size() == u32(bytes, 40) / 2);
  for (float s : pcm->Samples) check(s >= -1.0f && s <= 1.0f);
  return 0;
}
