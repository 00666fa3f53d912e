#include <algorithm>

#include "core/platform/Crypto.h"
#include "core/service/BouncerService.h"
#include "core/service/BouncerServiceNetwork.h"

namespace velkin::service {

namespace {

std::optional<std::string> exactUUID(std::string_view text) {
    if (text.size() != 36) return std::nullopt;
    auto id = platform::UUID::parse(text);
    if (!id) return std::nullopt;
    return id->lowercase();
}

}  // namespace

Result<BouncerState> BouncerService::reorderChannel(const std::string& networkId, const std::string& channelId,
                                                    const std::optional<std::string>& beforeChannelId) {
    checkLoop();
    const APIError notUUIDs{400, "Channel ordering requires exact network and channel UUIDs."};
    auto network = exactUUID(networkId);
    auto channel = exactUUID(channelId);
    std::optional<std::string> before;
    if (beforeChannelId) {
        before = exactUUID(*beforeChannelId);
        if (!before) return notUUIDs;
    }
    if (!network || !channel) return notUUIDs;

    auto* record = findNetwork(*network);
    if (!record) return APIError{409, "Unknown network."};
    auto config = record->config;
    auto& channels = config.channels;
    auto position = [&](const std::string& id) {
        return std::ranges::find(channels, id, &model::ChannelConfiguration::id) - channels.begin();
    };
    const auto from = position(*channel);
    if (from == std::ptrdiff_t(channels.size()))
        return APIError{409, "This channel is no longer saved on this network. Refresh before reordering."};
    if (before && position(*before) == std::ptrdiff_t(channels.size()))
        return APIError{409, "The destination channel is no longer saved on this network. Refresh before reordering."};

    // Both lists move together: a channel's position in one is its position in the other.
    auto states = record->state.channels;
    auto moved = channels[from];
    auto movedState = states[from];
    channels.erase(channels.begin() + from);
    states.erase(states.begin() + from);
    const auto to = before ? position(*before) : std::ptrdiff_t(channels.size());
    channels.insert(channels.begin() + to, std::move(moved));
    states.insert(states.begin() + to, std::move(movedState));

    if (auto saved = save(std::move(config), *record); !saved) return saved.error();
    record->state.channels = std::move(states);
    journal->append(SyncJournal::Metadata{});
    return state();
}

}  // namespace velkin::service
