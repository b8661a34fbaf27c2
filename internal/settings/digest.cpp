/*
 * Hashes bytes with GLib's SHA-256 checksum, copying GLib's allocated hex text into a std::string
 * before freeing it.
 */
#include "internal/settings/digest.h"

#include <glib.h>

namespace qv::settings {

std::string SHA256Hex(std::string_view data) {
  gchar* hex = g_compute_checksum_for_data(
      G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(data.data()), data.size());
  std::string out(hex);
  g_free(hex);
  return out;
}

}  // namespace qv::settings
