// Sanitizer reports that belong to the libraries under Qt, not to our code.

// fontconfig keeps the patterns of the fonts it matched in caches that live as long as the
// process; the leak checker counts them at exit.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
