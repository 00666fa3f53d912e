#pragma once
// Expected formatting values, written from their leading fields.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/model/MessageFormatting.h"

namespace velkin::model::fixtures {

// A formatting from its leading fields; the rest stay absent.
inline MessageFormatting makeFormatting(std::string plainText, std::vector<MessageFormattingRun> runs,
                                        std::optional<MessageFormatting::Layout> layout = std::nullopt,
                                        std::optional<MessageCodeBlock> codeBlock = std::nullopt) {
    MessageFormatting result;
    result.plainText = std::move(plainText);
    result.runs = std::move(runs);
    result.layout = layout;
    result.codeBlock = std::move(codeBlock);
    return result;
}

}  // namespace velkin::model::fixtures
