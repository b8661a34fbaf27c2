#pragma once
// A scripted model for the memory's tests: answers in order, records every call, and can run a
// hook inside a call (to edit files or call the memory meanwhile).

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "internal/memory/completer.h"

namespace qv::memory {

class FakeCompleter final : public Completer {
 public:
  struct Call {
    std::string system, user;
  };

  Result<std::string> Complete(const Context&, std::string_view system,
                               std::string_view user) override {
    std::function<void()> hook;
    Result<std::string> answer = qv::New("fake: no answer scripted");
    {
      std::lock_guard<std::mutex> lock(mu_);
      calls_.push_back({std::string(system), std::string(user)});
      hook = std::exchange(during_, nullptr);
      if (!answers_.empty()) {
        answer = std::move(answers_.front());
        answers_.pop_front();
      }
    }
    if (hook) hook();
    return answer;
  }

  void Answer(Result<std::string> a) {
    std::lock_guard<std::mutex> lock(mu_);
    answers_.push_back(std::move(a));
  }
  // Runs once, inside the next call, before it answers.
  void During(std::function<void()> f) {
    std::lock_guard<std::mutex> lock(mu_);
    during_ = std::move(f);
  }
  std::vector<Call> Calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::deque<Result<std::string>> answers_;
  std::vector<Call> calls_;
  std::function<void()> during_;
};

// Puts "[R]" in place of "secret".
class FakeRedactor final : public Redactor {
 public:
  std::string Redact(std::string_view text) override {
    std::string out(text);
    for (size_t at; (at = out.find("secret")) != std::string::npos;) out.replace(at, 6, "[R]");
    return out;
  }
};

}  // namespace qv::memory
