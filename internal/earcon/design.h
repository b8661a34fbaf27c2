#pragma once
// The design table of the cues and the two steps of rendering one, for the package and its tests.

#include <map>
#include <vector>

#include "internal/base/result.h"
#include "internal/earcon/earcon.h"

namespace qv::earcon {

inline constexpr int frameMs = 10;

struct partial {
  double ratio = 0;  // multiple of the note's frequency
  double gain = 0;
  double tau = 0;  // decay time constant, seconds
};

struct note {
  int startMs = 0;
  int durMs = 0;
  double hz = 0;
  double gain = 0;
  std::vector<partial> partials;
};

struct tap {
  int ms = 0;  // delay
  double gain = 0;
};

struct cueDesign {
  int ms = 0;       // total length, a whole number of 10 ms frames
  double peak = 0;  // the loudest sample after normalisation, inside (0, 1)
  double attackMs = 0;
  std::vector<note> notes;
  std::vector<tap> taps;
};

// The table, body notes included; built once.
const std::map<Kind, cueDesign>& cueDesigns();

// One cue of `design` at `rate`: checked, synthesised and normalised (what Render does with the
// table's entry).
Result<std::vector<float>> render(const cueDesign& design, int rate);
// The summed partials and taps of `design` at `rate`, before normalisation.
Result<std::vector<float>> synthesize(const cueDesign& design, int rate);
// Scales `buf` to the design's peak and fades out its end.
Error normalize(const cueDesign& design, int rate, std::vector<float>& buf);

}  // namespace qv::earcon
