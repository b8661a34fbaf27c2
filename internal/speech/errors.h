#pragma once
// Failures of the speech engine binding. Texts begin with "speech: "; the file or setting at
// fault follows after a colon.

#include "internal/base/error.h"

namespace qv::speech {

// A model, tokens, lexicon or label file is absent, not a regular file or unreadable.
inline constinit const Sentinel ErrModelFile{"speech: model file is missing or unreadable"};
// A file is present but not in the form the engine reads (damaged model, malformed tokens or
// labels, a model of another family).
inline constinit const Sentinel ErrModelDamaged{"speech: model file is damaged"};
// The engine refused the configuration (it logs the reason on stderr).
inline constinit const Sentinel ErrEngineRefused{
    "speech: the speech engine refused the configuration"};
// The engine failed while running (an exception escaped it).
inline constinit const Sentinel ErrEngineFailed{"speech: the speech engine failed"};
// Audio handed to the engine has no samples, a rate that is not positive or is too long.
inline constinit const Sentinel ErrInvalidAudio{"speech: empty or invalid audio"};
// A stream was handed to an engine object other than the one that made it.
inline constinit const Sentinel ErrForeignStream{
    "speech: the stream belongs to another engine object"};
// A setting the binding cannot pass on (threads out of range, speed not positive, ...).
inline constinit const Sentinel ErrInvalidConfig{"speech: invalid engine setting"};

}  // namespace qv::speech
