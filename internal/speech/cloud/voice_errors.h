#pragma once
// What the errors of cloud speech clients may tell their callers. The roles live with the cloud
// contract in core (internal/core/cloud.h), where the cloud packages subclass them through
// `core::CloudError`; the speech engine knows them by these names. Callers never read an
// error's members, they look through the error chain (wraps and joins) for the roles. Pure
// functions, any thread.

#include <string>

#include "internal/base/error.h"
#include "internal/core/cloud.h"

namespace qv::speech {

// Role: whether the same call may succeed if made again.
using RetryableError = core::RetryableError;
// Role: a short reason the user can read in a notice ("" when there is none to give): an outside
// service's fixed Chinese text, or the maker's own service's text of the catalog it is asked with.
using ExplainedError = core::ExplainedError;

// True when an error in the chain offers Retryable and answers true.
inline bool isRetryable(const Error& err) { return core::Retryable(err); }
// The Explain text, asked with the catalog `m`, of the first error in the chain that offers
// Explain, else "".
inline std::string explainError(const Error& err, const i18n::Messages& m) {
  return core::ExplainError(err, m);
}

}  // namespace qv::speech
