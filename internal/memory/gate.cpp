// The gate of the memory folder: the one write pass, the threads of the memories' work and the
// end of that work at the quit.

#include "internal/memory/gate.h"

#include <tuple>

namespace qv::memory {

Gate::Gate() : passes_(std::make_shared<passes>()) {
  std::tie(passes_->life, end_) = WithCancel(Background());
}

Gate::~Gate() { Close(); }

void Gate::Close() {
  std::vector<std::pair<std::shared_ptr<std::atomic<bool>>, std::jthread>> threads;
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    threads.swap(threads_);
  }
  end_();
  threads.clear();  // joins them
}

bool Gate::carry(std::function<void()> fn) {
  // Threads that have returned, joined once the lock is released.
  std::vector<std::pair<std::shared_ptr<std::atomic<bool>>, std::jthread>> finished;
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return false;
  for (auto it = threads_.begin(); it != threads_.end();) {
    if (it->first->load()) {
      finished.push_back(std::move(*it));
      it = threads_.erase(it);
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  threads_.emplace_back(done, std::jthread([fn = std::move(fn), done]() mutable {
                          fn();
                          fn = nullptr;  // what the work held goes here, before the flag
                          done->store(true);
                        }));
  return true;
}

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
