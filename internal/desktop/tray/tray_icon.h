#pragma once
// The tray icon's and the application icon's pictures, drawn by the program from two images
// that ship inside it and tinted with the accent colour the user chose, so that both icons
// follow the accent setting; and the small cache the paint cycle asks on every tick to push
// them: the tray image again every two seconds (a tray host that restarted gets it back), the
// application image until it has been accepted once.
//
// The cache is the UI thread's and has no lock; the artwork and a rendering started ahead are
// handed over under their own. Rendering walks all 262,144 pixels of the artwork, so it happens
// only when the accent changes, and the first one is started ahead on a thread of start-up's.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/desktop/ui/bitmap.h"
#include "internal/desktop/ui/geometry.h"

namespace qv::desktop {

// The two images as the program ships them: 512 × 512 PNG with alpha. The background's green
// channel is the brightness of the tinted result and its alpha the icon's shape; the foreground
// is the light mark drawn untinted on top.
const std::string& iconBackgroundPNG();
const std::string& iconForegroundPNG();
// The same, premultiplied, drawn once per process: the first caller draws, the others wait.
const ui::Bitmap& iconBackground();
const ui::Bitmap& iconForeground();
// Draws them on a thread of its own that ends when they are drawn, so that the first rendering
// (when the tray icon is made) finds them ready: start-up starts it before the toolkit.
std::jthread drawIconArtworkAhead();

inline constexpr int trayIconSize = 36;
inline constexpr Duration trayHeartbeat = std::chrono::seconds(2);

struct iconImages {
  std::string tray;  // PNG, 36 × 36
  std::string dock;  // PNG, the background's size
};

// Both images for `accent` (its alpha is not used). A rendering started ahead for the same
// accent (all four channels) is waited for and taken instead, once.
Result<iconImages> renderIcons(ui::Color accent);
// Renders both pictures for `accent` on a thread of its own for the first renderIcons, which
// only encodes them (the toolkit's encoder stays on the UI thread), so that making the tray
// icon does not wait for the rendering: start-up starts it as soon as it knows the accent. An
// empty thread when one is already under way.
std::jthread renderIconsAhead(ui::Color accent);
// The same from the given artwork (PNG: for tests of broken artwork).
Result<iconImages> renderIconsFrom(std::string_view background, std::string_view foreground,
                                   ui::Color accent);
Result<iconImages> renderIconsFrom(const ui::Bitmap& background, const ui::Bitmap& foreground,
                                   ui::Color accent);

// The tint of one background pixel (not premultiplied): each channel g × accent ÷ 101, at most
// 255, so a green level of 101 gives the accent itself; the alpha stays the pixel's.
ui::Color tintPixel(ui::Color background, ui::Color accent);

// Scales a bitmap (premultiplied) to width × height with the Catmull-Rom kernel.
ui::Bitmap scaleCatmullRom(const ui::Bitmap& src, int width, int height);

using pushImage = std::function<Error(std::string_view png)>;

struct iconState {
  iconImages images;  // empty before the first rendering
  ui::Color accent;   // the accent the images were rendered with
  Time trayAt;        // when the tray image was last pushed; zero: at the next sync
  bool dockReady = false;

  // Renders when there are no images yet or the accent changed in any channel; a failure keeps
  // the old images.
  Error prepare(ui::Color accent);
  // Prepares, then pushes the tray image at every heartbeat and the application image until it
  // was accepted; the failures of both pushes are joined.
  Error sync(Time now, ui::Color accent, const pushImage& setTray, const pushImage& setDock);
};

}  // namespace qv::desktop
