/*
 * Fixed `Sentinel` error values of the local-model code, initialized at compile time through
 * `constinit` so they exist before any dynamic initialization. `Generate` returns them directly.
 */
#pragma once
// The fixed failures of the local clean-up model.

#include "internal/base/error.h"

namespace qv::localmodel {

inline constinit const Sentinel errEmitRequired{"localmodel: an emit callback is required"};
inline constinit const Sentinel errMaxTokens{"localmodel: max tokens is required"};
inline constinit const Sentinel errNothingToAnswer{"localmodel: nothing to answer"};
inline constinit const Sentinel errManagerClosed{"localmodel: manager is closed"};
inline constinit const Sentinel errEventCallback{"localmodel: event callback is required"};
inline constinit const Sentinel errNothingToClean{"localmodel: nothing to clean"};
// Returned by `decodeLoop` after `maxTokens` iterations without an end-of-generation token. The
// pending text is flushed first.
inline constinit const Sentinel errTokenCap{
    "localmodel: the answer reached the token cap before it ended"};
// Returned when tokenizing the prompt yields zero tokens.
inline constinit const Sentinel errEmptyPrompt{"localmodel: the prompt tokenized to nothing"};

}  // namespace qv::localmodel
