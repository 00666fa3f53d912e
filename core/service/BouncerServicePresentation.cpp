// Stored lines in their device form. The store keeps every line as it arrived; how it is
// drawn (numeric status replies, art, code blocks, light markup) is decided here, when lines
// leave for a device, because later lines can change how earlier ones are drawn.

#include <algorithm>
#include <map>
#include <unordered_map>

#include "core/model/ASCIIArtwork.h"
#include "core/model/LightweightFormatting.h"
#include "core/service/BouncerService.h"
#include "core/service/BouncerServiceNetwork.h"
#include "core/store/Store.h"

namespace velkin::service {

namespace {

using model::ChatMessage;
using model::MessageFormatting;
using CodePresentations = std::unordered_map<std::int64_t, model::MessageCodeBlock>;

bool preformatted(const ChatMessage& message) {
    return message.formatting && message.formatting->layout == MessageFormatting::Layout::preformatted;
}

std::vector<std::int64_t> idsOf(const std::map<std::int64_t, ChatMessage>& working) {
    std::vector<std::int64_t> ids;
    ids.reserve(working.size());
    for (const auto& [id, message] : working) ids.push_back(id);
    return ids;
}

// A CTCP line other than ACTION starts with the frame character and is drawn as it is.
bool takesMarkup(const ChatMessage& message) {
    return !message.activity && !message.kind && !message.text.starts_with('\x01');
}

}  // namespace

Result<std::vector<ChatMessage>> BouncerService::presented(std::vector<ChatMessage> messages,
                                                           const std::optional<std::string>& conversationId,
                                                           PrecedingUpdates precedingUpdates) {
    checkLoop();
    if (!conversationId) return messages;
    const std::string& scope = *conversationId;

    if (findNetwork(scope)) {
        for (auto& message : messages) message = message.presentedAsNetworkStatus();
        return messages;
    }

    const bool preceding = precedingUpdates == PrecedingUpdates::yes;
    std::vector<const ChatMessage*> candidates;
    for (const auto& message : messages)
        if ((preceding || !preformatted(message)) && model::ASCIIArtwork::evidence(message))
            candidates.push_back(&message);

    std::map<std::int64_t, ChatMessage> working;
    for (const auto& message : messages) working.emplace(message.id, message);

    for (const ChatMessage* candidate : candidates) {
        auto context = store.artworkContext(scope, *candidate);
        if (!context) return context.error();
        const auto promoted = model::ASCIIArtwork::promotedIDs(*context);
        for (const auto& line : *context) {
            if (!promoted.contains(line.id)) continue;
            if (auto it = working.find(line.id); it != working.end())
                it->second = it->second.presentedAsArtwork();
            else if (preceding && line.id < candidate->id && !preformatted(line))
                working.emplace(line.id, line.presentedAsArtwork());
        }
    }

    auto code = store.codePresentations(scope, idsOf(working));
    if (!code) return code.error();
    if (preceding) {
        std::vector<std::int64_t> closing;
        for (const auto& [id, block] : *code)
            if (block.part == model::MessageCodeBlock::Part::end) closing.push_back(block.id);
        for (const auto blockID : closing) {
            auto members = store.codeBlockMessages(scope, blockID);
            if (!members) return members.error();
            for (auto& member : *members) working.try_emplace(member.id, std::move(member));
        }
        if (!closing.empty()) {
            code = store.codePresentations(scope, idsOf(working));
            if (!code) return code.error();
        }
    }

    std::vector<ChatMessage> result;
    result.reserve(working.size());
    for (auto& [id, message] : working) {
        if (takesMarkup(message)) {
            std::optional<model::MessageCodeBlock> block;
            if (auto it = code->find(id); it != code->end()) block = it->second;
            message.formatting = model::LightweightFormatting::presentation(message, block);
        }
        result.push_back(std::move(message));
    }
    return result;
}

}  // namespace velkin::service
