// The one function the session interface defines itself: wrapping a capture sink's failure.

#include "internal/speech/contract/session.h"

namespace qv::speech {

Error WrapSinkError(const Error& err) {
  if (!err) return nullptr;
  return MakeError<SinkError>(err);
}

}  // namespace qv::speech
