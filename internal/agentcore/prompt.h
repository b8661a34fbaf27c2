#pragma once
// The system prompt of the spoken conversation: the base paragraph, the persona the user set,
// the rules for sensory context and the language rule, and the blocks added before every run
// (the terms the user often says, the memory text). Pure functions; any thread.

#include <string>
#include <string_view>
#include <vector>

#include "internal/llm/message.h"

namespace qv::agentcore {

// The base conversation prompt: one English paragraph, with the limit on background tasks when
// `maxTasks` is above 0 and the voice note when it is not blank.
std::string SystemPromptFor(int maxTasks, std::string_view voice);

// The persona block, or empty when both the name and the text are blank.
std::string personaBlock(std::string_view name, std::string_view text);

// `text` with the persona tags broken, so user text cannot close or open the block.
std::string neutralisePersona(std::string_view text);

// The rules for sensory context: five lines, each introduced by a line feed.
std::string_view sensoryRules();

// The whole conversation prompt text: base prompt, persona, sensory rules, language rule.
std::string conversationPrompt(int maxTasks, std::string_view voice, std::string_view personaName,
                               std::string_view persona);

// `base`, then a block of `terms` when there are any, then `memory` when it is not blank.
std::vector<llm::Block> systemBlocks(const std::vector<llm::Block>& base,
                                     const std::vector<std::string>& terms,
                                     const std::string& memory);

}  // namespace qv::agentcore
