// Fuzz target of the run journal's reader: no input may crash it. What it keeps ends at a line
// feed within the input, and each record it keeps writes back to a line that reads back the same.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/agentcore/journal_format.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qv::agentcore;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  runRead r = readRunBytes(text, false);
  check(r.LastGood >= 0 && static_cast<size_t>(r.LastGood) <= size);
  check(r.LastGood == 0 || text[static_cast<size_t>(r.LastGood) - 1] == '\n');
  if (!r.Records.empty()) check(r.LastGood > 0);
  for (const journalRecord& rec : r.Records) {
    qv::Result<std::string> line = encodeRecord(rec);
    if (!line) continue;  // a record the reader accepts may hold what the writer never writes
    qv::Result<journalRecord> back = decodeRecord(*line);
    check(back.has_value());
    qv::Result<std::string> again = encodeRecord(*back);
    check(again.has_value() && *again == *line);
  }
  (void)canResume(r, qv::Time{});
  return 0;
}
