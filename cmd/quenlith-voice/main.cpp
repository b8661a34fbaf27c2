#include <cstdio>
#include <string>

#include "cmd/quenlith-voice/run.h"

// Under the leak checker (sanitizer builds) two libraries keep memory for the life of the
// process on purpose: ONNX Runtime its description of the CPU, fontconfig its font caches.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:cpuinfo_x86_linux_init\nleak:libfontconfig.so\n";
}

int main(int argc, char** argv) {
  if (qv::Error err = qv::cmd::run(argc, argv)) {
    std::string text = err.Text();
    std::fprintf(stderr, "%s\n", text.c_str());
    return 1;
  }
  return 0;
}
