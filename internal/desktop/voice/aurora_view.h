#pragma once
// The voice strip's wave view: keeps the aurora's picture at the element's size in device
// pixels and hands it to the toolkit as a bitmap. One per strip, created on first use and kept
// with the strip; UI thread only.

#include "internal/desktop/ui/bitmap.h"
#include "internal/orb/orb.h"

namespace qv::desktop {

class auroraView {
 public:
  // Redraws the band for an element `width` points wide and 16 points high at `scale` device
  // pixels a point. The picture is replaced only when its size changes.
  ui::BitmapRef draw(const orb::AuroraInput& in, float width, float scale);

 private:
  orb::RGBA buf;
  ui::BitmapRef bmp;
};

}  // namespace qv::desktop
