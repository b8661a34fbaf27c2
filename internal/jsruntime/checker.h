#pragma once
// Private to the sandbox: the dialect check and the compiler.
//
// One checker serves the whole process: a QuickJS runtime of its own with acorn loaded, a walker
// that visits acorn's syntax tree iteratively (an explicit stack, never recursion) and a
// compiler. Scripts are compiled here, where eval exists, and handed to sandboxes as bytecode, so
// sandbox runtimes never need a compiler at all. The checker lives on a thread of its own with a
// large stack, which runs one job at a time while the loading thread waits; a checker whose walk
// failed (the time limit, the heap cap) is thrown away and built again on the next use.

#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/result.h"

namespace qv::jsruntime {

struct Compiled {
  std::string script;   // bytecode of the user's script
  std::string prelude;  // bytecode of the sandbox's own preparation
};

// Checks the dialect of `src`, then compiles it as a strict-mode script. Errors are complete
// texts as Load returns them. The work is bounded by `parent` and by `timeout`, counted from the
// moment the checker starts on this script.
Result<Compiled> checkAndCompile(const Context& parent, Duration timeout, std::string_view prefix,
                                 std::string_view name, std::string_view src);

}  // namespace qv::jsruntime
