#pragma once
// What a test measures of its own process: the processor time of the calling thread, and the
// resident memory (what is held once freed memory is handed back, and the peak since then).
// Resetting the peak is process-wide: one measuring test at a time.

#include "internal/base/clock.h"

namespace qv::testing {

// Processor time the calling thread has used, which other programs on a loaded machine cannot
// stretch the way they stretch real time.
Duration ThreadCPUTime();

// The resident size in bytes once freed memory is handed back (under AddressSanitizer freed
// blocks wait in a quarantine first); the peak restarts from here.
long SettledResidentBytes();

// The highest resident size in bytes since the last SettledResidentBytes.
long PeakResidentBytes();

}  // namespace qv::testing
