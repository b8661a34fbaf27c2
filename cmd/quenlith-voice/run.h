#pragma once
// The whole life of the program on the main thread: start-up, the application loop and the
// shutdown. Returns the first fatal start-up error, or the loop's result.

#include "internal/base/error.h"

namespace qv::cmd {

Error run(int argc, char** argv);

}  // namespace qv::cmd
