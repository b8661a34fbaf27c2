// Cue synthesis: decaying partials summed per note, delayed copies of the dry sound for the long
// cues, then one gain to the cue's peak and a short fade at the end. Every cue starts and ends
// on an exact zero, so it never clicks.

#include "internal/earcon/earcon.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "internal/earcon/design.h"

namespace qv::earcon {
namespace {

// Four partials whose decay times all scale with d; bell(0.4), for example, gives the fundamental
// a tau of 0.092 s and the 2.76 partial one of 0.028 s.
std::vector<partial> bell(double d) {
  return {{1, 1, 0.23 * d}, {2, 0.24, 0.14 * d}, {3, 0.07, 0.09 * d}, {2.76, 0.045, 0.07 * d}};
}

// A fundamental decaying with tau d plus its octave at gain 0.16 decaying with 0.7·d; the table
// uses it only for 110 Hz notes, which withBody skips.
std::vector<partial> low(double d) { return {{1, 1, d}, {2, 0.16, 0.7 * d}}; }

// Echo delays in ms with falling gains, shared by the Start and Quit cues.
const std::vector<tap> room = {{31, 0.1}, {53, 0.065}, {89, 0.035}, {137, 0.018}};

// Every listed note of 200 Hz or more gets a quieter note an octave below, starting 12 ms later,
// that gives the cue its body.
cueDesign withBody(cueDesign c) {
  // The count is taken before the loop, so the body notes pushed below are never visited and given
  // bodies of their own.
  const std::size_t listed = c.notes.size();
  for (std::size_t i = 0; i < listed; ++i) {
    // A copy, not a reference, because push_back below may reallocate the vector.
    const note n = c.notes[i];
    if (n.hz < 200) continue;
    // Working's 554.37 Hz note uses bell(0.275), so its first tau is 0.06325 s. Its body is then
    // 277.185 Hz at gain 0.22, from 12 ms for 118 ms, with taus 0.0537625 and 0.031625 s.
    const double tau = n.partials.front().tau;
    c.notes.push_back({n.startMs + 12,
                       n.durMs - 12,
                       n.hz / 2,
                       0.22 * n.gain,
                       {{1, 1, 0.85 * tau}, {2, 0.1, 0.5 * tau}}});
  }
  return c;
}

// 0 at x = 0 rising to 1 at x = 1, as half a cosine.
double raisedCosine(double x) { return 0.5 - 0.5 * std::cos(std::numbers::pi * x); }

}  // namespace

// Built on first call as a function-local static, which the language initialises once even under
// concurrent calls. Each entry reads {ms, peak, attackMs, notes, taps}, and each note reads
// {startMs, durMs, hz, gain, partials}.
const std::map<Kind, cueDesign>& cueDesigns() {
  static const std::map<Kind, cueDesign> designs = {
      {Kind::Working, withBody({130, 0.085, 9, {{0, 130, 554.37, 1.0, bell(0.275)}}, {}})},
      {Kind::NeedsYou,
       withBody({260,
                 0.14,
                 9,
                 {{0, 150, 659.25, 0.9, bell(0.4)}, {90, 170, 880, 1.0, bell(0.45)}},
                 {}})},
      {Kind::Start, withBody({780,
                              0.2,
                              12,
                              {{0, 640, 110, 0.5, low(0.42)},
                               {0, 380, 440, 1.0, bell(0.7)},
                               {130, 420, 659.25, 0.8, bell(0.75)},
                               {260, 480, 880, 0.55, bell(0.8)}},
                              room})},
      {Kind::Quit, withBody({780,
                             0.2,
                             12,
                             {{0, 700, 110, 0.55, low(0.45)},
                              {0, 380, 880, 0.85, bell(0.75)},
                              {120, 420, 659.25, 0.8, bell(0.8)},
                              {240, 520, 440, 1.0, bell(1.0)}},
                             room})},
      {Kind::Dictate, withBody({170,
                                0.12,
                                9,
                                {{0, 90, 659.25, 0.85, bell(0.3)}, {60, 110, 880, 1.0, bell(0.35)}},
                                {}})},
      {Kind::DictateDone,
       withBody({170,
                 0.12,
                 9,
                 {{0, 90, 880, 0.85, bell(0.3)}, {60, 110, 659.25, 1.0, bell(0.35)}},
                 {}})},
  };
  return designs;
}

Result<std::vector<float>> synthesize(const cueDesign& design, int rate) {
  // The sample count is computed in 64 bits and truncated: Working's 130 ms at 44100 gives 5733
  // samples.
  const auto n = static_cast<std::size_t>(static_cast<int64_t>(rate) * design.ms / 1000);
  std::vector<float> buf(n, 0.0f);
  // The attack spans at least two samples; 9 ms at 44100 gives 396.9.
  const double attack = std::max(2.0, rate * design.attackMs / 1000);
  const int fade = rate / 50;  // 20 ms
  for (const note& nt : design.notes) {
    const int64_t from = static_cast<int64_t>(rate) * nt.startMs / 1000;
    const int64_t len = static_cast<int64_t>(rate) * nt.durMs / 1000;
    if (from < 0 || len < 2 || from + len > static_cast<int64_t>(n) || nt.partials.empty()) {
      return New("earcon: note does not fit its cue");
    }
    // Each note's release is 20 ms, capped at a tenth of the note and at least one sample:
    // Working's first note has len 5733, so release = min(882, 573) = 573.
    const int64_t release = std::max<int64_t>(1, std::min<int64_t>(fade, len / 10));
    for (const partial& p : nt.partials) {
      if (p.ratio <= 0 || p.gain == 0 || p.tau <= 0) {
        return New("earcon: partial needs a pitch, a level and a decay");
      }
      // sin((i + 1) · step) and exp(-i / rate / tau) by recurrence: a multiply or two a sample
      // instead of a sine and an exponential; the samples match the direct formulas to float precision.
      const double step = 2 * std::numbers::pi * nt.hz * p.ratio / rate;
      const double twoCos = 2 * std::cos(step);
      const double fall = std::exp(-1.0 / rate / p.tau);
      // These seed the recurrence sin((k+1)·step) = 2cos(step)·sin(k·step) − sin((k−1)·step):
      // before holds sin(0), sine holds sin(step), and decay starts at 1.
      double sine = std::sin(step), before = 0, decay = 1;
      for (int64_t i = 0; i < len; ++i) {
        const double x = static_cast<double>(i);
        // At i = 0 the raised cosine is exactly 0, so every note's first sample is an exact zero
        // whatever sine holds.
        const double rise = x < attack ? raisedCosine(x / attack) : 1;
        const int64_t left = len - 1 - i;
        // At i = len − 1, left is 0, so every note also ends on an exact zero.
        const double tail = left < release ? raisedCosine(static_cast<double>(left) / release) : 1;
        // Overlapping notes and partials add into the same samples.
        buf[static_cast<std::size_t>(from + i)] +=
            static_cast<float>(sine * rise * decay * tail * p.gain * nt.gain);
        const double next = twoCos * sine - before;
        before = sine;
        sine = next;
        decay *= fall;
      }
    }
  }
  if (!design.taps.empty()) {
    // Taps add delayed copies of the dry sound, never of each other.
    const std::vector<float> dry = buf;
    for (const tap& t : design.taps) {
      // 31 ms at 8000 Hz gives a shift of 248 samples; 137 ms gives 1096.
      const int64_t shift = static_cast<int64_t>(rate) * t.ms / 1000;
      // A shift of zero, or of at least the cue's length, is refused; a 130 ms tap on a 130 ms cue
      // gives shift == n.
      if (shift <= 0 || shift >= static_cast<int64_t>(n)) {
        return New("earcon: tap does not fit its cue");
      }
      const auto gain = static_cast<float>(t.gain);
      for (std::size_t i = 0; static_cast<std::size_t>(shift) + i < n; ++i) {
        buf[static_cast<std::size_t>(shift) + i] += gain * dry[i];
      }
    }
  }
  return buf;
}

Error normalize(const cueDesign& design, int rate, std::vector<float>& buf) {
  float p = 0;
  for (float s : buf) p = std::max(p, std::fabs(s));
  // An all-zero buffer has no peak to scale to, and the gain below would divide by zero.
  if (p == 0) return New("earcon: cue rendered silence");
  const std::size_t n = buf.size();
  // The same release rule as synthesize, applied to the whole cue: Working at 44100 has n = 5733,
  // so fade = min(882, 573) = 573.
  const std::size_t fade =
      std::max<std::size_t>(1, std::min<std::size_t>(static_cast<std::size_t>(rate / 50), n / 10));
  // Maps the loudest sample to design.peak. The fade below only lowers samples, so the cue's peak
  // stays exact only if it lies before the fade.
  const double gain = design.peak / p;
  for (std::size_t i = 0; i < n; ++i) {
    double v = gain * buf[i];
    const std::size_t left = n - 1 - i;
    // The last sample has left = 0 and is multiplied by 0, keeping the end exactly silent after
    // scaling and taps.
    if (left < fade) v *= raisedCosine(static_cast<double>(left) / static_cast<double>(fade));
    buf[i] = static_cast<float>(v);
  }
  return nullptr;
}

Result<std::vector<float>> render(const cueDesign& design, int rate) {
  // Checks run in order: rate, frame length, peak, then synthesis, then normalisation; the first
  // failure is returned.
  if (rate <= 0) return New("earcon: sample rate must be positive");
  if (design.ms % frameMs != 0) {
    return New("earcon: cue length must be a whole number of 10 ms frames");
  }
  if (!(design.peak > 0 && design.peak < 1)) return New("earcon: cue peak must be inside (0, 1)");
  Result<std::vector<float>> buf = synthesize(design, rate);
  if (!buf) return buf.error();
  if (Error err = normalize(design, rate, *buf)) return err;
  return buf;
}

Result<core::PCM> Render(Kind kind, int rate) {
  // None returns the rate with an empty sample list and no error, before the table is consulted.
  if (kind == Kind::None) return core::PCM{rate, {}};
  auto it = cueDesigns().find(kind);
  // Any Kind without a table entry, such as the value 7, is refused.
  if (it == cueDesigns().end()) return New("earcon: unknown cue");
  Result<std::vector<float>> buf = render(it->second, rate);
  if (!buf) return buf.error();
  return core::PCM{rate, std::move(*buf)};
}

}  // namespace qv::earcon
