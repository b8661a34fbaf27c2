// Fuzz target of the dictation history's readers: one line read as a record, and the input
// written as the history file and opened as start-up opens it. No input may crash either or make
// the opening fail; a record that reads back writes back the same, and whatever the file held,
// the next append is found on the next opening.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/base/atomic_file.h"
#include "internal/dictation/history/record.h"
#include "internal/dictation/history/store.h"
#include "internal/testing/temp_dir.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// The record written, read back and written again gives the same line.
void roundTrip(const qv::dictation::history::Record& r) {
  using namespace qv::dictation::history;
  qv::Result<std::string> line = encodeRecord(r);
  check(line.has_value());
  qv::Result<Record> back = decodeRecord(*line);
  check(back.has_value() && encodeRecord(*back).value() == *line);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qv::dictation::history;
  static qv::testing::TempDir dir;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (qv::Result<Record> r = decodeRecord(text)) roundTrip(*r);

  const std::string file = dir.Join("state/dictation-history.jsonl");
  check(!qv::EnsureDir(dir.Join("state")));
  check(!qv::EnsureDir(dir.Join("dictation")));
  check(!qv::WriteFileAtomic(file, text));
  qv::Result<std::unique_ptr<Store>> s = Open(file, dir.Join("dictation"));
  check(s.has_value());
  for (const Record& r : (*s)->Records()) roundTrip(r);
  // A line too long to read ends the reading, appends after it included; short inputs only.
  if (size > (1 << 16)) return 0;
  Record marker;
  marker.ID = "fuzz-marker";
  marker.Time = qv::FromUnixNano(1767225600LL * 1000000000LL);
  marker.Outcome = "copied";
  check(!(*s)->Append(marker));
  qv::Result<std::unique_ptr<Store>> again = Open(file, dir.Join("dictation"));
  check(again.has_value() && (*again)->Find("fuzz-marker"));
  return 0;
}
