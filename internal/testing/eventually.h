#pragma once
// Waiting in tests for something another thread or process brings about (a window shown, a file
// written, a server's answer): polls a condition until it holds or a generous limit passes. The
// limit only catches a hang; never use it to assert how fast something happens.

#include <chrono>
#include <thread>

namespace qv::testing {

// Calls `done` every `step` until it answers true (then true) or `limit` has passed (then the
// last answer, asked once more at the end).
template <class F>
bool Eventually(F done, std::chrono::nanoseconds limit = std::chrono::seconds(15),
                std::chrono::nanoseconds step = std::chrono::milliseconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(step);
  }
  return done();
}

}  // namespace qv::testing
