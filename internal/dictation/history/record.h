#pragma once
// The history file's line format: one record as one JSON object, and back. Internal to the
// history package; pure functions, any thread.

#include <string>
#include <string_view>

#include "internal/base/result.h"
#include "internal/dictation/history/store.h"

namespace qv::dictation::history {

// The record as one JSON object without line breaks (keys in order, empty optional ones left
// out); its time in the local zone.
qv::Result<std::string> encodeRecord(const Record& r);

// One line back into a record. Unknown keys are ignored and null counts as absent; anything else
// that is not a record gives the reader's error text. The id may be empty here.
qv::Result<Record> decodeRecord(std::string_view line);

}  // namespace qv::dictation::history
