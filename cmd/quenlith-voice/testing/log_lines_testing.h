#pragma once
// The lines a component writes to its log hook, kept for the test to read; the hook may be
// called from any thread.

#include <mutex>
#include <string>
#include <vector>

#include "cmd/quenlith-voice/runtime/runtime_loops.h"

namespace qv::cmd {

class logLines {
 public:
  // The hook to hand to the component.
  lineLog fn() {
    return [this](const std::string& l) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.push_back(l);
    };
  }
  // The lines written so far, in order.
  std::vector<std::string> get() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_
};

}  // namespace qv::cmd
