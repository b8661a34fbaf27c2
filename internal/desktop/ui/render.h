#pragma once
// Drawing without a window: a paint function or a whole view rendered into a bitmap with the
// Qt backend's painter, and PNG encoding and decoding. For icons made at run time and for
// pictures of pages in tests.
//
// Shapes, bitmaps and icons render in any process. Text needs Qt's fonts, so RenderView fails
// with "desktop: rendering text needs the platform" until a platform exists (NewQtPlatform; the
// "offscreen" Qt platform serves without a display). UI thread (or before any loop runs).

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"
#include "internal/desktop/ui/bitmap.h"
#include "internal/desktop/ui/element.h"
#include "internal/desktop/ui/layout_audit.h"
#include "internal/desktop/ui/painter.h"

namespace qv::desktop::ui {

// A width × height bitmap (device pixels: points × scale), transparent, drawn by `paint` in
// points.
Result<Bitmap> RenderPaint(int width, int height, float scale,
                           const std::function<void(Painter&)>& paint);
// One frame of `view` in a window of width × height points.
Result<Bitmap> RenderView(const std::function<void(Ctx&)>& view, int width, int height,
                          float scale = 1);
Result<std::string> EncodePNG(const Bitmap& bmp);

// A view painted again and again into one picture, the way a window repaints its backing store
// (for pictures of pages and for measuring). Text needs the platform, as for RenderView.
class OffscreenWindow {
 public:
  OffscreenWindow(std::function<void(Ctx&)> view, int width, int height, float scale = 1);
  ~OffscreenWindow();
  OffscreenWindow(const OffscreenWindow&) = delete;
  OffscreenWindow& operator=(const OffscreenWindow&) = delete;

  // Builds, lays out and paints one frame over the previous one.
  Error Paint();
  // The picture of the last frame.
  Bitmap Picture() const;
  // The layout faults of the last frame, measured with the platform's fonts (layout_audit.h).
  std::vector<LayoutFault> Audit() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};
// "desktop: not a PNG image" for anything that does not decode.
Result<Bitmap> DecodePNG(std::string_view png);

}  // namespace qv::desktop::ui
