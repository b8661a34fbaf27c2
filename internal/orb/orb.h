#pragma once
// The voice visuals drawn in software, with no toolkit: the phase orb and the floating orb of the
// voice visual (a 200 x 200 picture a frame) and the aurora wave of the voice strip (a band of
// any size). Pictures are premultiplied RGBA; the desktop puts them on screen.
//
// A `Renderer` keeps the animation's state between frames and belongs to the one view that owns
// it, on the UI thread; nothing here is locked. `DrawAurora` has no state.

#include <cstdint>
#include <vector>

#include "internal/base/clock.h"

namespace qv::orb {

// A premultiplied RGBA picture, four bytes a pixel, rows of `Stride` bytes from the top.
struct RGBA {
  int Width = 0, Height = 0, Stride = 0;
  std::vector<uint8_t> Pix;

  uint8_t* At(int x, int y) { return Pix.data() + static_cast<size_t>(y) * Stride + 4 * x; }
  const uint8_t* At(int x, int y) const {
    return Pix.data() + static_cast<size_t>(y) * Stride + 4 * x;
  }
};
// A transparent picture of that size (empty for sizes below 1).
RGBA NewRGBA(int width, int height);

// The phase of the voice session, as every visual of the desktop shows it.
enum class Phase : uint8_t {
  Off = 0,        // no session, or nothing to show
  Muted = 1,      // the microphone is muted
  Listen = 2,     // listening for speech
  Hear = 3,       // speech is being heard
  Work = 4,       // the assistant is working
  Speak = 5,      // the assistant is speaking
  Hold = 6,       // waiting on the user
  Dictating = 7,  // a dictation is recording
  Polishing = 8,  // a dictation is being polished
};

// One frame's request.
struct Input {
  bool Floating = false;  // the floating orb instead of the phase orb
  bool Static = false;    // no motion (reduced motion, closing)
  orb::Phase Phase = orb::Phase::Off;
  float Level = 0;       // input level, nominally 0..1
  Duration Elapsed{};    // since the visual's clock started
  Duration Delta{};      // since the previous frame
  float RingWeight = 0;  // ring width factor of the glyph; 0 or below counts as 1
  bool Ink = false;      // light appearance: dark strokes on a light background
};

// Side of the orb's raster in pixels.
inline constexpr int Size = 200;
// The longest step one frame advances the animation by.
inline constexpr Duration maxDelta = std::chrono::milliseconds(50);
// Rate (per second) at which the shown level eases towards the input level.
inline constexpr double smoothing = 12;

struct Params;
struct RGB;
struct Roles;
struct Shape;

class Renderer {
 public:
  // Renders one frame into `dst`'s pixels (0..199, 0..199). Nothing happens when `dst` is null
  // or smaller than 200 x 200.
  void Frame(RGBA* dst, const Input& in);
  // Starts the animation over (a new session, voice or playback); keeps the buffers.
  void Reset();

 private:
  void frameFloating(RGBA* dst, const Input& in);

  // Light accumulation, in pixels of the 200 x 200 raster.
  void add(int x, int y, const RGB& v, float a);
  void fill(const Shape& s, const RGB& v, float peak);
  void fillGlow(float cx, float cy, float inner, float outer, const RGB& v, float peak);
  void fillRingSweep(float cx, float cy, float rad, float w, float head, float spread, const RGB& v,
                     float peak, float base);
  void toneMap(RGBA* dst, const Roles& cols, float gain);
  void inkToneMap(RGBA* dst, float gain);

  // The layers of the phase orb, in the order the frame draws them.
  void addGlow(float cx, float cy, float radius, float core, const Params& t, const Roles& cols,
               float breathing);
  void addSky(float cx, float cy, const Params& t, const Roles& cols);
  void addNebula(float cx, float cy, float radius, const Params& t, const Roles& cols);
  void paintShape(const Shape& s, float cx, float cy, float scale, const Roles& cols);
  void paintCore(const Shape& s, float cx, float cy, float scale, const Roles& cols);
  void paintRingSweep(const Shape& s, float cx, float cy, float scale, const Roles& cols,
                      const Params& t, const Input& in);
  void addMeter(float cx, float cy, float radius, const Roles& cols);

  float energy = 0;        // eased towards the phase's energy
  float smooth = 0;        // the smoothed level
  double breath = 0;       // breathing angle in radians, in [0, 2*pi)
  double sky = 0;          // seconds of sky animation
  std::vector<float> acc;  // R, G, B light per pixel, row-major
  std::vector<float> cov;  // coverage per pixel (ink look only)
  bool ink = false;        // the look of the last phase-orb frame
};

// 0 for x <= 0, 1 for x > 1, else 1 - e^-x.
float ease(double x);

// One request of the voice strip's wave band.
struct AuroraInput {
  orb::Phase Phase = orb::Phase::Off;  // selects the tint
  float Level = 0;                     // input level, 0..1
  Duration Elapsed{};                  // since the strip's visual clock started
  bool Ink = false;                    // light appearance
  bool Scan = false;                   // working or polishing: a constant gentle wave
  bool Static = false;                 // no motion
  double StrokeShare = 0;  // stroke thickness as a share of the band's height; <= 0: 0.09375
};

inline constexpr int auroraLayers = 4;

// Redraws the whole of `dst` (nothing when it is null; transparent when under 2 pixels either way).
void DrawAurora(RGBA* dst, const AuroraInput& in);
// The height of one layer at u in (0, 1), in units of the band's amplitude; 0 at the ends.
double AuroraSample(int layer, Duration elapsed, double u, float level);
// Anti-aliased vertical coverage of one horizontal stroke in one column; overlapping strokes keep
// the brightest.
void coverStroke(std::vector<double>& band, double y, double thickness, double alpha);

// Source-over of one colour at alpha `a` onto one pixel; nothing outside the picture.
void putTint(RGBA* dst, int x, int y, double r, double g, double b, double a);
// 0 for a level that is not a finite number, else the level clamped to [0, 1].
double finiteLevel(float v);

}  // namespace qv::orb
