// quenlith-voice-sandbox: the process one script runs in (see internal/jsruntime/worker.h).

#include "internal/jsruntime/worker.h"

#if defined(__SANITIZE_ADDRESS__)
// The leak check at exit would need system calls the worker's filter refuses.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }
#endif

int main(int argc, char** argv) { return qv::jsruntime::worker::Main(argc, argv); }
