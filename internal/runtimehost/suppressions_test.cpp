// Sanitizer suppressions for the conversation host's tests: the end-to-end test runs the speech
// engine's local decoder, and ONNX Runtime (inside the engine) keeps its description of the CPU
// for the life of the process and never frees it.
extern "C" const char* __lsan_default_suppressions() { return "leak:cpuinfo_x86_linux_init\n"; }
