// The QR picture of a text on Linux: libqrencode makes the modules, libpng writes the picture.

#include <png.h>
#include <qrencode.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "internal/desktop/account/topup.h"

namespace {

// Each QR module is drawn as a square of this many pixels on each side.
constexpr int moduleSize = 6;
// The white border in pixels on every side, which equals four modules at six pixels each.
constexpr int margin = 24;

struct qrFree {
  void operator()(QRcode* q) const { QRcode_free(q); }
};

}  // namespace

// Returns 1 and hands over a malloc'd PNG that the caller must free; returns 0 with *out null and
// *outLen zero on any failure. The picture side is n = width × 6 + 48, so a 29-module code gives
// 222 pixels.
extern "C" int ql_topup_qr_png(const char* text, unsigned char** out, size_t* outLen) {
  if (out == nullptr || outLen == nullptr) return 0;
  *out = nullptr;
  *outLen = 0;
  if (text == nullptr) return 0;
  // Version 0 lets libqrencode choose the smallest version that fits the text at error-correction
  // level M.
  std::unique_ptr<QRcode, qrFree> code(QRcode_encodeString8bit(text, 0, QR_ECLEVEL_M));
  if (!code || code->width <= 0) return 0;
  const int w = code->width;
  const int n = w * moduleSize + 2 * margin;
  std::vector<uint8_t> pixels(static_cast<size_t>(n) * n * 4, 0xFF);  // opaque white
  for (int y = 0; y < w; ++y) {
    for (int x = 0; x < w; ++x) {
      if ((code->data[y * w + x] & 1) == 0) continue;  // bit 0 marks a dark module
      for (int dy = 0; dy < moduleSize; ++dy) {
        uint8_t* row = pixels.data() + (static_cast<size_t>(margin + y * moduleSize + dy) * n +
                                        static_cast<size_t>(margin + x * moduleSize)) *
                                           4;
        for (int dx = 0; dx < moduleSize; ++dx) {
          row[dx * 4 + 0] = row[dx * 4 + 1] = row[dx * 4 + 2] = 0;
        }
      }
    }
  }
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(n);
  image.height = static_cast<png_uint_32>(n);
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // With a null buffer this call only reports the byte size the PNG needs, so the buffer can be
  // sized exactly before the real write.
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr) ||
      size == 0) {
    png_image_free(&image);
    return 0;
  }
  auto* buf = static_cast<unsigned char*>(std::malloc(size));
  if (buf == nullptr) return 0;
  if (!png_image_write_to_memory(&image, buf, &size, 0, pixels.data(), 0, nullptr)) {
    png_image_free(&image);
    std::free(buf);
    return 0;
  }
  *out = buf;
  *outLen = size;
  return 1;
}
