/*
 * Produces the application's tray and dock images for a chosen accent. A 512-pixel artwork is
 * drawn once in software as two premultiplied bitmaps: a background whose green channel encodes
 * brightness, and a white foreground mark. Composing tints each background pixel with the accent
 * and lays the mark over it. The full canvas becomes the dock image, and a copy scaled down with a
 * Catmull-Rom filter becomes the tray image; both are then PNG-encoded. renderIconsAhead can
 * compose on a worker through a mutex-guarded slot that renderIcons takes when the accent matches.
 * iconState caches the images per accent and decides when to push them.
 */
#include "internal/desktop/tray/tray_icon.h"

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

#include "internal/base/gofmt.h"
#include "internal/desktop/ui/render.h"

namespace qv::desktop {

namespace {

// Width and height of both artwork bitmaps, and so of the dock image.
constexpr int artSize = 512;

// The artwork, drawn once in software (plain arithmetic, so it is the same everywhere): a
// rounded square whose green level runs from a little above the accent at the top to a little
// below it at the bottom, and a white microphone. Shapes are distance fields, edges
// anti-aliased over one pixel.
float segmentDistance(float px, float py, float ax, float ay, float bx, float by) {
  // Distance from point p to the segment a–b. The projection of p onto the line is clamped to the
  // segment's ends, and a zero-length segment measures to a.
  float dx = bx - ax, dy = by - ay;
  float len2 = dx * dx + dy * dy;
  float t = len2 > 0 ? std::clamp(((px - ax) * dx + (py - ay) * dy) / len2, 0.0f, 1.0f) : 0;
  return std::hypot(px - (ax + t * dx), py - (ay + t * dy));
}

// Inside distances are negative. A distance of -0.5 or less gives full cover, 0 (on the edge)
// gives 0.5, and 0.5 or more outside gives none.
float coverage(float distance) { return std::clamp(0.5f - distance, 0.0f, 1.0f); }

ui::Bitmap drawArtwork(bool foreground) {
  ui::Bitmap bmp(artSize, artSize);
  for (int y = 0; y < artSize; y++) {
    uint8_t* row = bmp.Row(y);
    for (int x = 0; x < artSize; x++) {
      // Sampled at pixel centres.
      float px = x + 0.5f, py = y + 0.5f;
      float a = 0;
      ui::Color c;
      if (!foreground) {
        // The rounded square from 32 to 480 with corners of 104.
        float qx = std::max(std::fabs(px - 256) - (224 - 104), 0.0f);
        float qy = std::max(std::fabs(py - 256) - (224 - 104), 0.0f);
        a = coverage(std::hypot(qx, qy) - 104);
        // Green falls linearly from 128 at y 32 to 86 at y 480, for example 107 at the centre row;
        // tintPixel treats 101 as the accent itself.
        float g = 128 - (std::clamp(py, 32.0f, 480.0f) - 32) / 448 * 42;
        c = {0, static_cast<uint8_t>(std::lround(g)), 0, 255};
      } else {
        float body = segmentDistance(px, py, 256, 160, 256, 260) - 40;
        // Only the lower half of a ring of radius 82 around (256, 250), extending 12 either side
        // of it. Above y 250, the huge distance keeps the ring out of the union.
        float ring = py >= 250 ? std::fabs(std::hypot(px - 256, py - 250) - 82) - 12 : 1e9f;
        float stem = segmentDistance(px, py, 256, 332, 256, 372) - 12;
        float foot = segmentDistance(px, py, 210, 372, 302, 372) - 12;
        // The union of the four shapes is their smallest distance.
        a = coverage(std::min({body, ring, stem, foot}));
        c = ui::Color::RGB(255, 255, 255);
      }
      // Stored premultiplied: each channel is scaled by alpha with rounding, so 255 at alpha 128
      // gives 128.
      auto alpha = static_cast<uint8_t>(std::lround(a * 255));
      auto pre = [&](uint8_t v) { return static_cast<uint8_t>((v * alpha + 127) / 255); };
      row[x * 4] = pre(c.R);
      row[x * 4 + 1] = pre(c.G);
      row[x * 4 + 2] = pre(c.B);
      row[x * 4 + 3] = alpha;
    }
  }
  return bmp;
}

std::string encoded(const ui::Bitmap& bmp) {
  Result<std::string> png = ui::EncodePNG(bmp);
  // An encoding failure yields an empty string.
  return png ? *png : std::string();
}

// Premultiplied to plain colour, and back.
ui::Color unpremultiply(const uint8_t* px) {
  uint8_t a = px[3];
  // A fully transparent pixel has no recoverable colour and becomes transparent black.
  if (a == 0) return {0, 0, 0, 0};
  // Rounds to nearest and clamps at 255; for example, 64 at alpha 128 gives 128.
  auto un = [a](uint8_t c) { return static_cast<uint8_t>(std::min(255, (c * 255 + a / 2) / a)); };
  return {un(px[0]), un(px[1]), un(px[2]), a};
}

void premultiply(ui::Color c, uint8_t* px) {
  auto pre = [&](uint8_t v) { return static_cast<uint8_t>((v * c.A + 127) / 255); };
  px[0] = pre(c.R);
  px[1] = pre(c.G);
  px[2] = pre(c.B);
  px[3] = c.A;
}

// Source-over of a plain foreground pixel onto a plain canvas pixel.
ui::Color over(ui::Color fg, ui::Color bg) {
  // Opaque and fully transparent foregrounds skip the blend.
  if (fg.A == 255) return fg;
  if (fg.A == 0) return bg;
  double fa = fg.A / 255.0, ba = bg.A / 255.0;
  // oa is above 0 here because fa is, so the division below is defined.
  double oa = fa + ba * (1 - fa);
  auto ch = [&](uint8_t f, uint8_t b) {
    return static_cast<uint8_t>(std::lround((f * fa + b * ba * (1 - fa)) / oa));
  };
  return {ch(fg.R, bg.R), ch(fg.G, bg.G), ch(fg.B, bg.B),
          static_cast<uint8_t>(std::lround(oa * 255))};
}

// A cubic convolution kernel: 1 at 0, 0 at every other integer and from 2 on. Between 1 and 2 it
// dips below zero; for example, it is 0.5625 at 0.5 and -0.0625 at 1.5.
double catmullRom(double x) {
  x = std::fabs(x);
  if (x < 1) return (1.5 * x - 2.5) * x * x + 1;
  if (x < 2) return ((-0.5 * x + 2.5) * x - 4) * x + 2;
  return 0;
}

// The weights of one output position along an axis of `in` samples scaled to `out`.
struct tap {
  int first = 0;
  std::vector<double> weights;
};

std::vector<tap> taps(int in, int out) {
  double scale = static_cast<double>(in) / out;
  // When shrinking, the kernel is stretched by the scale, so every source pixel under an output
  // pixel contributes. Enlarging keeps the plain two-pixel support.
  double support = 2 * std::max(1.0, scale);
  std::vector<tap> t(out);
  for (int i = 0; i < out; i++) {
    // Maps the output pixel's centre into source coordinates. For 512 to 64, the scale is 8 and
    // the support 16; output 0 has centre 3.5 and taps -12 to 19, 32 of them. Indices outside the
    // source are clamped when used.
    double centre = (i + 0.5) * scale - 0.5;
    int lo = static_cast<int>(std::ceil(centre - support));
    int hi = static_cast<int>(std::floor(centre + support));
    double sum = 0;
    t[i].first = lo;
    for (int j = lo; j <= hi; j++) {
      double w = catmullRom((j - centre) / std::max(1.0, scale));
      t[i].weights.push_back(w);
      sum += w;
    }
    // Normalising makes the weights sum to 1, so a flat colour stays flat.
    if (sum != 0) {
      for (double& w : t[i].weights) w /= sum;
    }
  }
  return t;
}

}  // namespace

const ui::Bitmap& iconBackground() {
  static const ui::Bitmap bmp = drawArtwork(false);
  return bmp;
}

const ui::Bitmap& iconForeground() {
  static const ui::Bitmap bmp = drawArtwork(true);
  return bmp;
}

const std::string& iconBackgroundPNG() {
  static const std::string png = encoded(iconBackground());
  return png;
}

const std::string& iconForegroundPNG() {
  static const std::string png = encoded(iconForeground());
  return png;
}

std::jthread drawIconArtworkAhead() {
  // Draws both artworks on a worker so a later caller finds them ready. Because function-local
  // statics initialise only once, a concurrent first call waits instead of drawing again. The
  // jthread joins when it is destroyed.
  return std::jthread([] {
    pthread_setname_np(pthread_self(), "qv-icon-art");
    iconBackground();
    iconForeground();
  });
}

ui::Color tintPixel(ui::Color bg, ui::Color accent) {
  // Scales each accent channel by the background's green level over 101, clamped at 255, and keeps
  // the background's alpha. For an accent channel of 200, green 128 gives 253 and green 86 gives
  // 170.
  auto ch = [&](uint8_t a) { return static_cast<uint8_t>(std::min(255, bg.G * a / 101)); };
  return {ch(accent.R), ch(accent.G), ch(accent.B), bg.A};
}

ui::Bitmap scaleCatmullRom(const ui::Bitmap& src, int width, int height) {
  ui::Bitmap dst(width, height);
  // An invalid source or a non-positive size returns the freshly made bitmap untouched.
  if (!src.Valid() || width <= 0 || height <= 0) return dst;
  std::vector<tap> tx = taps(src.Width, width), ty = taps(src.Height, height);
  // Across first, into floating point rows of the source's height.
  std::vector<double> mid(static_cast<size_t>(width) * src.Height * 4);
  for (int y = 0; y < src.Height; y++) {
    const uint8_t* row = src.Row(y);
    for (int x = 0; x < width; x++) {
      double acc[4] = {};
      for (size_t k = 0; k < tx[x].weights.size(); k++) {
        // Taps past either edge reuse the edge pixel.
        int sx = std::clamp(tx[x].first + static_cast<int>(k), 0, src.Width - 1);
        for (int c = 0; c < 4; c++) acc[c] += tx[x].weights[k] * row[sx * 4 + c];
      }
      for (int c = 0; c < 4; c++) mid[(static_cast<size_t>(y) * width + x) * 4 + c] = acc[c];
    }
  }
  for (int y = 0; y < height; y++) {
    uint8_t* out = dst.Row(y);
    for (int x = 0; x < width; x++) {
      double acc[4] = {};
      for (size_t k = 0; k < ty[y].weights.size(); k++) {
        int sy = std::clamp(ty[y].first + static_cast<int>(k), 0, src.Height - 1);
        for (int c = 0; c < 4; c++) {
          acc[c] += ty[y].weights[k] * mid[(static_cast<size_t>(sy) * width + x) * 4 + c];
        }
      }
      // The kernel's lobes overshoot: clamp, and keep every colour within its alpha.
      double a = std::clamp(acc[3], 0.0, 255.0);
      out[x * 4 + 3] = static_cast<uint8_t>(std::lround(a));
      for (int c = 0; c < 3; c++) {
        out[x * 4 + c] = static_cast<uint8_t>(std::lround(std::clamp(acc[c], 0.0, a)));
      }
    }
  }
  return dst;
}

Result<iconImages> renderIconsFrom(std::string_view background, std::string_view foreground,
                                   ui::Color accent) {
  Result<ui::Bitmap> bg = ui::DecodePNG(background);
  // Errors keep the underlying error, prefixed with which image failed to decode.
  if (!bg) return Errorf("decode icon background: %w", bg.error());
  Result<ui::Bitmap> fg = ui::DecodePNG(foreground);
  if (!fg) return Errorf("decode icon foreground: %w", fg.error());
  return renderIconsFrom(*bg, *fg, accent);
}

namespace {

// The two pictures, before they are encoded: pure arithmetic, safe on any thread.
struct iconBitmaps {
  ui::Bitmap tray, dock;
};

iconBitmaps composeIcons(const ui::Bitmap& bg, const ui::Bitmap& fg, ui::Color accent) {
  ui::Bitmap canvas(bg.Width, bg.Height);
  for (int y = 0; y < bg.Height; y++) {
    const uint8_t* in = bg.Row(y);
    // Where the foreground is smaller than the background, the rest of the canvas shows only the
    // tinted background.
    const uint8_t* mark = y < fg.Height ? fg.Row(y) : nullptr;
    uint8_t* out = canvas.Row(y);
    for (int x = 0; x < bg.Width; x++) {
      // Tinting and blending work on plain colours; the result is premultiplied again for the
      // bitmap.
      ui::Color c = tintPixel(unpremultiply(in + x * 4), accent);
      if (mark != nullptr && x < fg.Width) c = over(unpremultiply(mark + x * 4), c);
      premultiply(c, out + x * 4);
    }
  }
  ui::Bitmap tray = scaleCatmullRom(canvas, trayIconSize, trayIconSize);
  // The full-size canvas becomes the dock image and is moved rather than copied.
  return {std::move(tray), std::move(canvas)};
}

// Encoded by the toolkit, on the UI thread.
Result<iconImages> encodeIcons(const iconBitmaps& b) {
  // The first failing encode is returned as it is, without naming which image failed.
  Result<std::string> dock = ui::EncodePNG(b.dock);
  if (!dock) return dock.error();
  Result<std::string> tray = ui::EncodePNG(b.tray);
  if (!tray) return tray.error();
  return iconImages{std::move(*tray), std::move(*dock)};
}

}  // namespace

Result<iconImages> renderIconsFrom(const ui::Bitmap& background, const ui::Bitmap& foreground,
                                   ui::Color accent) {
  return encodeIcons(composeIcons(background, foreground, accent));
}

namespace {

// The rendering started ahead, until renderIcons takes it.
struct renderedAhead {
  std::mutex mu;
  std::condition_variable cv;
  bool pending = false;                  // guarded by mu
  ui::Color accent;                      // guarded by mu
  std::optional<iconBitmaps> out;        // guarded by mu
};

renderedAhead& ahead() {
  static renderedAhead a;
  return a;
}

}  // namespace

std::jthread renderIconsAhead(ui::Color accent) {
  renderedAhead& a = ahead();
  {
    std::lock_guard<std::mutex> lock(a.mu);
    // While a render is running, it is left alone and this call returns an empty, non-joinable
    // jthread; the accent recorded stays the running render's.
    if (a.pending) return {};
    a.pending = true;
    a.accent = accent;
    // Drops a result from an earlier accent so that renderIcons never takes it for this one.
    a.out.reset();
  }
  // The lambda holds a reference to the static slot, which outlives the thread.
  return std::jthread([accent, &a] {
    pthread_setname_np(pthread_self(), "qv-icon-render");
    // Composition runs outside the lock; only publishing the result takes it.
    iconBitmaps b = composeIcons(iconBackground(), iconForeground(), accent);
    {
      std::lock_guard<std::mutex> lock(a.mu);
      a.out.emplace(std::move(b));
      a.pending = false;
    }
    // Wakes renderIcons if it is waiting for this accent.
    a.cv.notify_all();
  });
}

Result<iconImages> renderIcons(ui::Color accent) {
  renderedAhead& a = ahead();
  std::optional<iconBitmaps> taken;
  {
    std::unique_lock<std::mutex> lock(a.mu);
    // Only a render for the same accent is waited for. One for another accent is left running, and
    // this call renders by itself.
    if ((a.pending || a.out) && a.accent == accent) {
      a.cv.wait(lock, [&] { return !a.pending; });
      // Moving out of an optional leaves it engaged, so the reset below is what empties the slot.
      taken = std::move(a.out);
    }
    // Taken, or asked for another accent: what was rendered ahead is of no more use.
    if (!a.pending) a.out.reset();
  }
  // Only the PNG encoding is left to do on this thread.
  if (taken) return encodeIcons(*taken);
  return renderIconsFrom(iconBackground(), iconForeground(), accent);
}

Error iconState::prepare(ui::Color want) {
  // Nothing to do while images already exist for this exact accent.
  if (!images.tray.empty() && want == accent) return nullptr;
  Result<iconImages> r = renderIcons(want);
  // On failure, images and accent stay as they were, so the next call tries again.
  if (!r) return r.error();
  images = std::move(*r);
  accent = want;
  // Clearing both makes the next sync push the tray and dock images afresh.
  trayAt = Time{};
  dockReady = false;
  return nullptr;
}

Error iconState::sync(Time now, ui::Color want, const pushImage& setTray,
                      const pushImage& setDock) {
  if (Error err = prepare(want)) return err;
  // Between heartbeats nothing is pushed, the dock included; a zero trayAt, as after fresh images,
  // always pushes.
  if (trayAt != Time{} && now - trayAt < trayHeartbeat) return nullptr;
  trayAt = now;
  // A missing callback counts as success.
  Error trayErr = setTray ? setTray(images.tray) : nullptr;
  Error dockErr;
  if (!dockReady) {
    dockErr = setDock ? setDock(images.dock) : nullptr;
    // The dock is pushed until one push succeeds, while the tray is pushed again on every
    // heartbeat.
    dockReady = !dockErr;
  }
  // Both errors are reported together. A failed tray push has already updated trayAt, so it is
  // retried only after the next heartbeat.
  return Join({trayErr, dockErr});
}

}  // namespace qv::desktop
