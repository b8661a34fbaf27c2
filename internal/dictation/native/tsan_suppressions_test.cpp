// Reports of ThreadSanitizer that belong to libraries we call, not to our code.

// libdbus (under the accessibility client) hands its connection locks over between its own
// mutexes in a way ThreadSanitizer reads as a lock-order cycle within one thread.
extern "C" const char* __tsan_default_suppressions() { return "deadlock:libdbus-1.so\n"; }
