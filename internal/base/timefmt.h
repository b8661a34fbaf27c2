#pragma once
// Calendar times and RFC 3339 text.
//
// Files of ours store times as RFC 3339 text with the writer's zone offset and with fractional
// seconds when there are any ("2025-03-14T09:30:05.0123+08:00"); this is the form that readers
// of those files expect. `Time` itself is an instant; the offset is carried beside it where a
// text needs one. Local time comes from the C library's zone rules (TZ and the system's zone
// files). Pure functions, any thread.

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/result.h"

namespace qv {

// An instant read on the calendar of a fixed zone.
struct CivilTime {
  int year = 1970;
  int month = 1;  // 1-12
  int day = 1;    // 1-31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int nanosecond = 0;
  int offset = 0;  // seconds east of UTC
};

// The local zone's offset from UTC at `t`, in seconds east.
int LocalOffset(Time t);

// `t` on the calendar of the zone `offsetSeconds` east of UTC.
CivilTime InZone(Time t, int offsetSeconds);
inline CivilTime InLocalZone(Time t) { return InZone(t, LocalOffset(t)); }

// RFC 3339 with up to nine fractional digits, trailing zeros (and a bare point) dropped, and the
// zone as "Z" for UTC or "+hh:mm": "2025-03-14T01:30:05.0123Z".
std::string FormatRFC3339Nano(Time t, int offsetSeconds);
inline std::string FormatRFC3339NanoLocal(Time t) { return FormatRFC3339Nano(t, LocalOffset(t)); }

// Reads "YYYY-MM-DDTHH:MM:SS[.fraction](Z|±hh:mm)", with checked field ranges; fractional digits
// beyond the ninth are dropped. *offsetSeconds, when given, receives the text's zone offset.
// Times outside what `Time` can hold (about the years 1678 to 2262) are refused.
Result<Time> ParseRFC3339(std::string_view text, int* offsetSeconds = nullptr);

}  // namespace qv
