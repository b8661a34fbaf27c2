// Cue synthesis: lengths, peaks, silent ends and tap positions of every cue at the cue service's
// rate and at a low one, and the refusals of a bad table.

#include "internal/earcon/earcon.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "internal/earcon/design.h"

namespace qv::earcon {
namespace {

// One expected cue: its kind, a trace name, and its length in ms and normalised peak as the design
// table sets them.
struct cue {
  Kind kind;
  const char* name;
  int ms;
  double peak;
};
const cue cues[] = {
    {Kind::Working, "Working", 130, 0.085}, {Kind::NeedsYou, "NeedsYou", 260, 0.14},
    {Kind::Start, "Start", 780, 0.2},       {Kind::Quit, "Quit", 780, 0.2},
    {Kind::Dictate, "Dictate", 170, 0.12},  {Kind::DictateDone, "DictateDone", 170, 0.12},
};

TEST(Earcon, EveryCueHasItsLengthPeakAndSilentEnds) {
  struct rateCase {
    int rate;
    std::vector<std::size_t> lengths;  // in the order of `cues`
  };
  // Each length is rate·ms/1000 truncated: 44100·130/1000 = 5733, 44100·780/1000 = 34398, and
  // 8000·170/1000 = 1360.
  const rateCase rates[] = {
      {44100, {5733, 11466, 34398, 34398, 7497, 7497}},
      {8000, {1040, 2080, 6240, 6240, 1360, 1360}},
  };
  for (const rateCase& r : rates) {
    for (std::size_t i = 0; i < std::size(cues); ++i) {
      const cue& c = cues[i];
      SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(r.rate));
      Result<core::PCM> pcm = Render(c.kind, r.rate);
      ASSERT_TRUE(pcm) << pcm.error().Text();
      EXPECT_EQ(pcm->Rate, r.rate);
      ASSERT_EQ(pcm->Samples.size(), r.lengths[i]);
      // Both ends must be exact zeros, from the attack ramp at the start and the final fade at the
      // end.
      EXPECT_EQ(pcm->Samples.front(), 0.0f);
      EXPECT_EQ(pcm->Samples.back(), 0.0f);
      float loudest = 0;
      std::size_t at = 0;
      for (std::size_t k = 0; k < pcm->Samples.size(); ++k) {
        if (std::fabs(pcm->Samples[k]) > loudest) {
          loudest = std::fabs(pcm->Samples[k]);
          at = k;
        }
      }
      // A tolerance is used because the samples are floats scaled by a double gain.
      EXPECT_NEAR(loudest, c.peak, 1e-6);
      // Mirrors normalize's fade length; a peak inside the fade would have been lowered below
      // c.peak.
      const std::size_t fade = std::min<std::size_t>(r.rate / 50, pcm->Samples.size() / 10);
      EXPECT_LT(at, pcm->Samples.size() - fade) << "the peak lies before the final fade";
    }
  }
}

// The taps of the long cues add delayed copies of the dry sound: removing the first tap changes
// nothing before its delay, removing the last nothing before its own.
TEST(Earcon, TapsLieWhereTheirDelaysSay) {
  struct Case {
    Kind kind;
    int rate;
    std::size_t first, last;
  };
  // first and last are the shifts of the 31 ms and 137 ms taps. At 8000 they are 8000·31/1000 =
  // 248 and 8000·137/1000 = 1096; at 44100, 1367.1 and 6041.7 truncate to 1367 and 6041.
  const Case cases[] = {
      {Kind::Start, 8000, 248, 1096},
      {Kind::Quit, 8000, 248, 1096},
      {Kind::Start, 44100, 1367, 6041},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.kind)) + " at " + std::to_string(c.rate));
    const cueDesign& design = cueDesigns().at(c.kind);
    ASSERT_EQ(design.taps.size(), 4u);
    Result<std::vector<float>> all = synthesize(design, c.rate);
    ASSERT_TRUE(all);
    cueDesign withoutFirst = design, withoutLast = design;
    withoutFirst.taps.erase(withoutFirst.taps.begin());
    withoutLast.taps.pop_back();
    struct dropped {
      const cueDesign& design;
      std::size_t at;
    };
    // dropped holds references to withoutFirst and withoutLast, which outlive this loop.
    for (const dropped& d : {dropped{withoutFirst, c.first}, dropped{withoutLast, c.last}}) {
      Result<std::vector<float>> less = synthesize(d.design, c.rate);
      ASSERT_TRUE(less);
      std::size_t firstDiff = all->size();
      for (std::size_t i = 0; i < all->size(); ++i) {
        // Exact comparison works because samples before the dropped tap's shift go through the
        // same additions in the same order in both runs.
        if ((*all)[i] != (*less)[i]) {
          firstDiff = i;
          break;
        }
      }
      // The dry sound starts with an exact zero, so the tap is first heard one sample later.
      EXPECT_EQ(firstDiff, d.at + 1);
    }
  }
}

TEST(Earcon, Refusals) {
  Result<core::PCM> none = Render(Kind::None, 44100);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->Samples.empty());
  // 7 is past the last Kind and has no table entry.
  EXPECT_EQ(Render(static_cast<Kind>(7), 44100).error().Text(), "earcon: unknown cue");
  EXPECT_EQ(Render(Kind::Working, 0).error().Text(), "earcon: sample rate must be positive");

  // A copy of the Working design; each case below changes a fresh copy of it.
  const cueDesign good = cueDesigns().at(Kind::Working);
  struct Case {
    std::string name;
    void (*change)(cueDesign&);
    std::string want;
  };
  // Working is 130 ms, so 135 ms is not whole frames and a 200 ms note overruns it. A peak of 1
  // lies outside the open interval. With no notes, the buffer stays all zero.
  const Case cases[] = {
      {"length", [](cueDesign& s) { s.ms = 135; },
       "earcon: cue length must be a whole number of 10 ms frames"},
      {"peak", [](cueDesign& s) { s.peak = 1; }, "earcon: cue peak must be inside (0, 1)"},
      {"note past the end", [](cueDesign& s) { s.notes[0].durMs = 200; },
       "earcon: note does not fit its cue"},
      {"note without partials", [](cueDesign& s) { s.notes[0].partials.clear(); },
       "earcon: note does not fit its cue"},
      {"partial without decay", [](cueDesign& s) { s.notes[0].partials[0].tau = 0; },
       "earcon: partial needs a pitch, a level and a decay"},
      {"tap past the end",
       [](cueDesign& s) {
         // 130 ms is the whole cue, so the shift equals the sample count and is refused.
         s.taps = {{130, 0.1}};
       },
       "earcon: tap does not fit its cue"},
      {"no notes", [](cueDesign& s) { s.notes.clear(); }, "earcon: cue rendered silence"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cueDesign s = good;
    c.change(s);
    Result<std::vector<float>> out = render(s, 44100);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().Text(), c.want);
  }
}

}  // namespace
}  // namespace qv::earcon
