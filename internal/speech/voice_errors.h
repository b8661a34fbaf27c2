#pragma once
// What the errors of cloud speech clients may tell their callers. Each cloud package's error
// type subclasses ErrorValue and offers these roles; callers never read its members, they look
// through the error chain (wraps and joins) for the roles. Pure functions, any thread.

#include <string>

#include "internal/base/error.h"

namespace qv::speech {

// Role: whether the same call may succeed if made again.
class RetryableError {
 public:
  virtual ~RetryableError() = default;
  virtual bool Retryable() const = 0;
};

// Role: a short reason the user can read in a notice ("" when there is none to give).
class ExplainedError {
 public:
  virtual ~ExplainedError() = default;
  virtual std::string Explain() const = 0;
};

// True when an error in the chain offers Retryable and answers true.
bool isRetryable(const Error& err);
// The Explain text of the first error in the chain that offers Explain, else "".
std::string explainError(const Error& err);

}  // namespace qv::speech
