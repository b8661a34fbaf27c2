// Sanitizer suppressions for the program's tests: some run the speech engine's on-device
// recogniser, and ONNX Runtime (inside the engine) keeps its description of the CPU for the life
// of the process and never frees it; some draw the guide with the toolkit's own painter, and
// fontconfig (under Qt) keeps the patterns of the fonts it matched for the life of the process.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:cpuinfo_x86_linux_init\nleak:libfontconfig.so\n";
}
