#pragma once
// The two compactors the conversation puts in front of the standard summariser: the attention
// compactor, which keeps sensory context out of summaries, and the main-model compactor, which
// has summaries made by the profile's model even when turns use another one.

#include <memory>
#include <string>

#include "internal/agentcore/compaction.h"

namespace qv::agentcore {

// Replaces the content of every sensory-context message, in the history it passes on and in
// every call built from it, by the omitted-context text.
std::shared_ptr<Compactor> newAttentionCompactor(std::shared_ptr<Compactor> next);

// Has every call built during the compaction ask for `model`.
std::shared_ptr<Compactor> newMainModelCompactor(std::shared_ptr<Compactor> next,
                                                 std::string model);

}  // namespace qv::agentcore
