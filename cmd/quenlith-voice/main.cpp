#include <cstdio>
#include <string>

#include "cmd/quenlith-voice/run.h"

int main(int argc, char** argv) {
  if (qv::Error err = qv::cmd::run(argc, argv)) {
    std::string text = err.Text();
    std::fprintf(stderr, "%s\n", text.c_str());
    return 1;
  }
  return 0;
}
