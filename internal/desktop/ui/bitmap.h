#pragma once
// Bitmaps the toolkit draws: 8-bit RGBA with premultiplied alpha, rows top to bottom without
// padding (a row is 4 × Width bytes). Software renderers (the orb, the aurora) fill one and hand
// it to an image element as a shared, immutable value, so a frame never copies the pixels.

#include <cstdint>
#include <memory>
#include <vector>

namespace qv::desktop::ui {

struct Bitmap {
  int Width = 0;
  int Height = 0;
  std::vector<uint8_t> Pixels;  // Width × Height × 4 bytes, premultiplied RGBA

  Bitmap() = default;
  Bitmap(int w, int h) : Width(w), Height(h), Pixels(static_cast<size_t>(w) * h * 4, 0) {}
  bool Valid() const {
    return Width > 0 && Height > 0 && Pixels.size() == static_cast<size_t>(Width) * Height * 4;
  }
  uint8_t* Row(int y) { return Pixels.data() + static_cast<size_t>(y) * Width * 4; }
  const uint8_t* Row(int y) const { return Pixels.data() + static_cast<size_t>(y) * Width * 4; }
};

using BitmapRef = std::shared_ptr<const Bitmap>;

}  // namespace qv::desktop::ui
