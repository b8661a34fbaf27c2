#include "internal/audio/stream/packet_wake.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>

namespace qv::audio {
namespace {

long futex(std::atomic<uint32_t>* word, int op, uint32_t value, const timespec* timeout) {
  // The kernel reads and compares the 32-bit word itself; std::atomic<uint32_t> has its layout.
  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
  return syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), op | FUTEX_PRIVATE_FLAG, value,
                 timeout, nullptr, 0);
}

}  // namespace

void packetWake::Post() noexcept {
  // Sequentially consistent on both sides: a Post that finds no sleeper came before the
  // sleeper's count, so the kernel's compare in its Wait already sees the new word.
  word_.fetch_add(1);
  if (sleepers_.load() != 0) futex(&word_, FUTEX_WAKE, INT_MAX, nullptr);
}

bool packetWake::Wait(uint32_t seen, std::chrono::steady_clock::time_point until) noexcept {
  sleepers_.fetch_add(1);
  bool posted = false;
  for (;;) {
    if (word_.load() != seen) {
      posted = true;
      break;
    }
    const auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) break;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    // EAGAIN (the word moved), EINTR, ETIMEDOUT and spurious wakes all lead back to the checks.
    (void)futex(&word_, FUTEX_WAIT, seen, &ts);
  }
  sleepers_.fetch_sub(1);
  return posted;
}

}  // namespace qv::audio
