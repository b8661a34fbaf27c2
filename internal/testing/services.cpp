#include "internal/testing/services.h"

#include <cstdlib>
#include <string>

namespace qv::testing {

bool ServiceAvailable(std::string_view envVar) {
  const char* value = std::getenv(std::string(envVar).c_str());
  return value != nullptr && std::string_view(value) == "1";
}

bool ServicesRequired() { return ServiceAvailable("QV_REQUIRE_SERVICES"); }

}  // namespace qv::testing
