// Sanitizer suppressions for the audio tests: reports from inside the uninstrumented sound
// libraries (ALSA and its plug-ins, JACK, PortAudio, libpulse), never from our code.

// ALSA's plug-ins keep small allocations for the life of the process; the sound server tests
// keep them loaded so these frames can be named.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:/alsa-lib/\n"
         "leak:libjack.so\n";
}

// libpulse, PortAudio and ALSA synchronise their threads with primitives the race detector
// cannot see (they are not instrumented), so it cannot order what our callbacks running on their
// threads do under the sound server loop's lock.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libpulsecommon\n"
         "race:libpulse.so\n"
         "race:libportaudio.so\n"
         "race:libasound.so\n"
         "race:libjack.so\n";
}
