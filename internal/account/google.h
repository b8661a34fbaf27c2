#pragma once
// The pending browser sign-in, used only inside this package (google.cpp and the service).

#include <cstdint>
#include <memory>
#include <string>

#include "internal/account/service.h"
#include "internal/base/context.h"

namespace qv::account {

struct googleWait {
  uint64_t epoch = 0;  // sessionEpoch when it began
  uint64_t op = 0;     // its sign-in step number
  std::string state;   // 32 lower-case hexadecimal digits
  std::string redirect;
  std::shared_ptr<Listener> listener;
  Context ctx;  // the wait's lifetime, a child of the service context
  CancelFunc cancel;
};

// What the callback hands to the waiting step: a code or an error code, never both.
struct googleResult {
  std::string code;
  std::string error;
};

// The completion page shown in the browser: `text` escaped in one paragraph.
std::string googleDonePage(const std::string& text);

}  // namespace qv::account
