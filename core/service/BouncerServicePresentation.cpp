// Stored lines turned into what a device draws: status numerics, ASCII art, fenced code
// blocks and light markup. The store keeps every line as it arrived; presentation is
// computed each time lines leave the bouncer.

#include <map>
#include <set>

#include "core/model/ASCIIArtwork.h"
#include "core/model/LightweightFormatting.h"
#include "core/service/BouncerService.h"
#include "core/service/BouncerServiceNetwork.h"
#include "core/service/MessageActions.h"
#include "core/store/Store.h"

namespace velkin::service {

namespace {

using Layout = model::MessageFormatting::Layout;

bool preformatted(const model::ChatMessage& message) {
    return message.formatting && message.formatting->layout == Layout::preformatted;
}

// Event lines, notices, deletions and CTCP frames keep the formatting they have.
bool takesLightMarkup(const model::ChatMessage& message) {
    return !message.activity && message.kind == model::MessageKind::plain && !message.text.starts_with('\x01');
}

}  // namespace

Result<std::vector<model::ChatMessage>> BouncerService::presented(std::vector<model::ChatMessage> messages,
                                                                  const std::optional<std::string>& conversationId,
                                                                  bool includePrecedingUpdates) {
    if (!conversationId) return messages;
    const auto& scope = *conversationId;
    if (findNetwork(scope)) {
        for (auto& message : messages) message = message.presentedAsNetworkStatus();
        return store.presentRedactions(std::move(messages), scope, messageActions->interactionContext(scope));
    }

    std::vector<model::ChatMessage> candidates;
    for (const auto& message : messages)
        if ((includePrecedingUpdates || !preformatted(message)) && model::ASCIIArtwork::evidence(message))
            candidates.push_back(message);
    std::map<std::int64_t, model::ChatMessage> working;
    for (auto& message : messages) working.emplace(message.id, std::move(message));

    for (const auto& candidate : candidates) {
        auto context = TRY(store.artworkContext(scope, candidate));
        auto promoted = model::ASCIIArtwork::promotedIDs(context);
        for (const auto& line : context) {
            if (!promoted.contains(line.id)) continue;
            if (auto found = working.find(line.id); found != working.end())
                found->second = found->second.presentedAsArtwork();
            // An earlier line that a new one turned into art is redrawn too; later ones
            // reach the device when they are new themselves.
            else if (includePrecedingUpdates && line.id < candidate.id && !preformatted(line))
                working.emplace(line.id, line.presentedAsArtwork());
        }
    }

    auto ids = [&] {
        std::vector<std::int64_t> list;
        for (const auto& [id, message] : working) list.push_back(id);
        return list;
    };
    auto codes = TRY(store.codePresentations(scope, ids()));
    if (includePrecedingUpdates) {
        // A closing fence changes how every earlier line of its block is drawn.
        std::set<std::int64_t> closed;
        for (const auto& [id, code] : codes)
            if (code.part == model::MessageCodeBlock::Part::end) closed.insert(code.id);
        for (auto block : closed) {
            auto lines = TRY(store.codeBlockMessages(scope, block));
            for (auto& line : lines) working.try_emplace(line.id, std::move(line));
        }
        if (!closed.empty()) codes = TRY(store.codePresentations(scope, ids()));
    }

    std::vector<model::ChatMessage> result;
    result.reserve(working.size());
    for (auto& [id, message] : working) {
        if (takesLightMarkup(message)) {
            std::optional<model::MessageCodeBlock> code;
            if (auto found = codes.find(id); found != codes.end()) code = found->second;
            message.formatting = model::LightweightFormatting::presentation(message, code);
        }
        result.push_back(std::move(message));
    }
    return store.presentInteractions(std::move(result), scope, messageActions->interactionContext(scope));
}

}  // namespace velkin::service
