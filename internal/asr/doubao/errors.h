#pragma once
// The failure of a doubao call.

#include <string>

#include "internal/core/cloud.h"
#include "internal/i18n/messages.h"

namespace qv::asr::doubao {

// `HTTP` is the status of a refused handshake (0 otherwise), `Code` and `Message` the
// service's error (or a local description), `Timeout` that the service did not answer in
// time. Whether the same call may succeed again is fixed where the error is made.
class Error final : public core::CloudError {
 public:
  struct Fields {
    int HTTP = 0;
    int Code = 0;
    std::string Message;
    bool Timeout = false;
    bool retryable = false;
  };
  explicit Error(Fields f)
      : HTTP(f.HTTP),
        Code(f.Code),
        Message(std::move(f.Message)),
        Timeout(f.Timeout),
        retryable_(f.retryable) {}

  std::string Text() const override;
  bool Retryable() const override { return retryable_; }
  // The service's fixed Chinese reason, whatever the catalog.
  std::string Explain(const i18n::Messages& m) const override;

  int HTTP;
  int Code;
  std::string Message;
  bool Timeout;

 private:
  bool retryable_;
};

}  // namespace qv::asr::doubao
