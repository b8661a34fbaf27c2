#pragma once
// The failures callers of model access compare by identity, and the status failure.
//
// Every failure of a model call, listing or probe is reported as one of these (through
// `classify`), as the caller's cancellation or deadline value, or as a `StatusError` with the
// HTTP status of the service's answer.

#include <string>

#include "internal/base/error.h"

namespace qv::llm {

inline constinit const Sentinel ErrKeyUnavailable{"llm: model api key is unavailable"};
inline constinit const Sentinel ErrUnreachable{"llm: the endpoint could not be reached"};
inline constinit const Sentinel ErrModelFailed{"llm: model request failed"};
inline constinit const Sentinel ErrNoModelList{"llm: this provider does not list its models"};
// An answer over the size limits; callers report it as ErrModelFailed.
inline constinit const Sentinel errResponseTooLarge{
    "llm: provider response exceeds the size limit"};

// The service answered with an HTTP status outside 200–299.
class StatusError final : public ErrorValue {
 public:
  explicit StatusError(int status) : Status(status) {}
  std::string Text() const override {
    return "llm: provider answered HTTP " + std::to_string(Status);
  }
  int Status;
};

}  // namespace qv::llm
