/*
 * Renders a doubao failure as log text and as the service's fixed Chinese reason, checking a
 * timeout first, then a refused handshake, then the service's code and message.
 */
#include "internal/asr/doubao/errors.h"

namespace qv::asr::doubao {

std::string Error::Text() const {
  if (Timeout) return "doubao: the provider did not answer in time";
  if (Code == 0 && HTTP != 0) {
    return "doubao: provider request failed with HTTP " + std::to_string(HTTP);
  }
  if (!Message.empty()) {
    return "doubao: provider error " + std::to_string(Code) + ": " + Message;
  }
  if (Code == 0) return "doubao: the connection failed before any audio was sent";
  return "doubao: provider error " + std::to_string(Code);
}

std::string Error::Explain(const i18n::Messages&) const {
  if (Timeout) return std::string(core::WhyNetworkSilent);
  if (HTTP == 401 || HTTP == 403) return std::string(core::WhyCredentialsInvalid);
  if (HTTP >= 500) return std::string(core::WhyServerError);
  // Checked before the message, so a local failure with code 0 explains as empty even when it
  // carries text.
  if (Code == 0) return "";
  if (Code == 45000001 || Code == 45000151) return "请求不被接受";
  if (Code == 45000002) return "空音频";
  if (!Message.empty()) return "服务端拒绝";
  return "";
}

}  // namespace qv::asr::doubao
