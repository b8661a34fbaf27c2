#pragma once
// Private to the sandbox: the dialect check, which runs in the program.
//
// One checker serves the whole process: a QuickJS runtime of its own with acorn loaded and a
// walker that visits acorn's syntax tree iteratively (an explicit stack, never recursion). The
// script's text is only data to it: no script code runs here, and the script is compiled and run
// in its worker process. The checker lives on the sandbox's thread (job_thread.h), which has a
// large stack and runs one job at a time while the loading thread waits; a checker whose walk
// failed (the time limit, the heap cap) is thrown away and built again on the next use.

#include <string_view>

#include "internal/base/context.h"
#include "internal/base/result.h"

namespace qv::jsruntime {

// Checks the dialect of `src`. Errors are complete texts as Load returns them. The work is
// bounded by `parent` and by `timeout`, counted from the moment the checker starts on this
// script.
Error checkDialect(const Context& parent, Duration timeout, std::string_view prefix,
                   std::string_view name, std::string_view src);

}  // namespace qv::jsruntime
