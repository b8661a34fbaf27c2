#include "internal/extension/text.h"

namespace qv::extension {

std::string CutText(std::string_view s, size_t limit) {
  if (s.size() <= limit) return std::string(s);
  size_t keep = limit > truncationMarker.size() ? limit - truncationMarker.size() : 0;
  // Step back over continuation bytes so that no character is split.
  while (keep > 0 && (static_cast<unsigned char>(s[keep]) & 0xC0) == 0x80) keep--;
  std::string out(s.substr(0, keep));
  out.append(truncationMarker);
  return out;
}

}  // namespace qv::extension
