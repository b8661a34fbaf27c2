// The gate of the memory folder: the one write pass, the threads of the memories' work and the
// end of that work at the quit.

#include "internal/memory/gate.h"

#include <tuple>
#include <utility>

namespace qv::memory {

Gate::Gate() : passes_(std::make_shared<passes>()) {
  std::tie(passes_->life, end_) = WithCancel(Background());
}

Gate::~Gate() { Close(); }

void Gate::Close() {
  end_();
  threads_.Stop();
}

bool Gate::carry(std::function<void()> fn) { return threads_.Spawn(std::move(fn)); }

bool Gate::passes::enter() {
  std::lock_guard<std::mutex> lock(mu);
  if (running) return false;
  running = true;
  return true;
}

void Gate::passes::leave() {
  std::lock_guard<std::mutex> lock(mu);
  running = false;
}

bool Gate::passes::idle() {
  std::lock_guard<std::mutex> lock(mu);
  return !running;
}

}  // namespace qv::memory
