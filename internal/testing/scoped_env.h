#pragma once
// Test-only: an environment variable set (or removed) for one scope, its old value put back when
// the scope ends. The environment is the process's, so tests that use it run one at a time in
// their process, as GoogleTest runs them.

#include <cstdlib>
#include <optional>
#include <string>

namespace qv::testing {

class ScopedEnv {
 public:
  // Sets `name` to `value`, or removes it when there is none.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ScopedEnv(const char* name, const char* value)
      : ScopedEnv(name, value ? std::optional<std::string>(value) : std::nullopt) {}
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace qv::testing
