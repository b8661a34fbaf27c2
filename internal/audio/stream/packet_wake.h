#pragma once
// packetWake: how the driver tells the device worker that a packet is waiting.
//
// The driver's thread (PortAudio's real-time callback, or the sound server's event thread) calls
// Post once per buffer it puts in the ring; the worker sleeps in Wait until something was posted
// or its own deadline comes, so it runs once per driver buffer instead of polling the ring. Post
// never blocks and takes no lock: one atomic add, plus a futex wake only while a reader sleeps.
// The device's own signals (a stop, a failure, a context's end) post too, so one wait covers
// every reason the worker has to look.
//
// Threads: Post from any thread, including a real-time one; Seen and Wait from readers. A reader
// takes Seen before it looks at what it waits for, then Waits on that value: a Post in between
// makes the Wait return at once, so nothing posted is slept through.

#include <atomic>
#include <chrono>
#include <cstdint>

namespace qv::audio {

class packetWake {
 public:
  void Post() noexcept;
  uint32_t Seen() const noexcept { return word_.load(); }
  // Returns once the word differs from `seen` (true) or `until` has passed (false).
  bool Wait(uint32_t seen, std::chrono::steady_clock::time_point until) noexcept;

 private:
  std::atomic<uint32_t> word_{0};
  std::atomic<uint32_t> sleepers_{0};
};

}  // namespace qv::audio
