#pragma once
// The program's sound cues. They are not recordings: each is synthesised from a small design
// table by additive synthesis of decaying partials, with short echo taps for the two long cues,
// and normalised to a fixed peak. The cue service renders all of them once when it starts.
//
// Pure functions of their arguments; safe from any thread.

#include <cstdint>

#include "internal/base/result.h"
#include "internal/core/speech.h"

namespace qv::earcon {

enum class Kind : int {
  None = 0,
  Working = 1,      // a short pulse while background work runs
  NeedsYou = 2,     // two rising notes calling for attention
  Start = 3,        // the start-up chime
  Quit = 4,         // the farewell
  Dictate = 5,      // dictation begins
  DictateDone = 6,  // dictation ends
};

// The cue of `kind` at `rate` samples per second. None gives no samples and no error.
Result<core::PCM> Render(Kind kind, int rate);

}  // namespace qv::earcon
