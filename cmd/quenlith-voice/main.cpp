#include <cstdio>
#include <memory>
#include <string>

#include "cmd/quenlith-voice/run/run.h"
#include "internal/tools/child_reaper.h"

// Under the leak checker (sanitizer builds) two libraries keep memory for the life of the
// process on purpose: ONNX Runtime its description of the CPU, fontconfig its font caches.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:cpuinfo_x86_linux_init\nleak:libfontconfig.so\n";
}

int main(int argc, char** argv) {
  // Before any secret is read: no process of the same user may read this one's memory or
  // environment. What the program's helpers leave running comes back to it and is reaped.
  if (qv::Error err = qv::tools::ProtectProcess()) {
    std::string text = err.Text();
    std::fprintf(stderr, "%s\n", text.c_str());
  }
  std::unique_ptr<qv::tools::ChildReaper> reaper = qv::tools::ChildReaper::Start();
  if (qv::Error err = qv::cmd::run(argc, argv)) {
    std::string text = err.Text();
    std::fprintf(stderr, "%s\n", text.c_str());
    return 1;
  }
  return 0;
}
