// quenlith-voice-sandbox: the process one script runs in (see internal/jsruntime/worker.h).

#include "internal/jsruntime/worker.h"

#if defined(__SANITIZE_ADDRESS__)
// The leak check at exit would need system calls the worker's filter refuses. A script that
// keeps allocating and freeing large texts would fill the default quarantine of freed memory (a
// quarter of a gigabyte) that a killed worker must then give back before the program hears of
// its end; a small one keeps a kill at its deadline quick.
extern "C" const char* __asan_default_options() { return "detect_leaks=0:quarantine_size_mb=16"; }
#endif

int main(int argc, char** argv) { return qv::jsruntime::worker::Main(argc, argv); }
