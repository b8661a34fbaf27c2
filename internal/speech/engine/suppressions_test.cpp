// Sanitizer suppressions for the speech tests: reports from inside uninstrumented libraries
// (ONNX Runtime, ALSA and its plug-ins, PortAudio, libpulse), never from our code.

// ONNX Runtime (inside the engine) keeps its description of the CPU for the life of the process
// and never frees it; ALSA's plug-ins keep small allocations for the life of the process (the
// sound server tests keep them loaded so these frames can be named).
extern "C" const char* __lsan_default_suppressions() {
  return "leak:cpuinfo_x86_linux_init\n"
         "leak:/alsa-lib/\n"
         "leak:libjack.so\n";
}

// libpulse, PortAudio and ALSA synchronise their threads with primitives the race detector
// cannot see, so it cannot order what the device's callbacks do on their threads.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libpulsecommon\n"
         "race:libpulse.so\n"
         "race:libportaudio.so\n"
         "race:libasound.so\n"
         "race:libjack.so\n";
}
