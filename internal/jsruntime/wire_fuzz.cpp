// Fuzz target of the reader of a worker's frames: no input may crash it or make it read past
// the frame, and what it accepts stays within an export's limits and encodes back to itself.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/jsruntime/wire.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qv::jsruntime;
  const std::string_view payload(reinterpret_cast<const char*>(data), size);
  qv::Result<wire::Frame> f = wire::Decode(payload, wire::WorkerLimits(), nullptr);
  if (!f) return 0;
  size_t text = 0;
  for (const Value& v : f->body) text += TextBytes(v, ~size_t{0});
  check(text <= wire::WorkerLimits().text + wire::WorkerLimits().values);
  const std::string again = wire::Encode(*f);
  check(again.size() == size + wire::headerBytes);
  check(std::string_view(again).substr(wire::headerBytes) == payload);
  return 0;
}
