#pragma once
// What a network's record says about the conversations it holds: its configuration with the
// saved channels, their device view, its private conversations and the case mapping they are
// told apart under. The service's network record is one; the conversation index and the
// concerns that decide where a line may go read nothing else, so they stand without the
// service.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/model/IRCCaseMapping.h"
#include "core/model/NetworkConfiguration.h"
#include "core/service/DirectConversations.h"
#include "core/service/NetworkState.h"
#include "core/store/DirectConversation.h"

namespace velkin::service {

class NetworkRecord {
public:
    NetworkRecord(model::NetworkConfiguration config, std::vector<store::DirectConversation> directMessages,
                  model::IRCCaseMapping mapping)
        : config(std::move(config)), state(this->config), directMessages(std::move(directMessages), mapping),
          mapping(mapping) {
        state.caseMapping = std::string(model::toString(mapping));
        for (const auto& conversation : this->directMessages)
            state.directMessages.push_back({conversation.id, conversation.nickname, conversation.error});
    }

    model::NetworkConfiguration config;  // as last loaded or saved
    NetworkState state;                  // the device view, kept current by the service
    DirectConversations directMessages;  // under `mapping`, which changes only with it
    // Under which private conversations and invitations of this network are told apart.
    model::IRCCaseMapping mapping;

    // The position of the saved channel with this id in `config.channels`. The index is
    // checked on every use and built again when it no longer fits the list, so that a
    // line in one of many joined channels does not compare every channel's id.
    std::optional<std::size_t> channelPosition(const std::string& id) const {
        auto found = channelIndex.find(id);
        if (found == channelIndex.end() || found->second >= config.channels.size() ||
            config.channels[found->second].id != id) {
            channelIndex.clear();
            for (std::size_t i = 0; i < config.channels.size(); ++i) channelIndex.emplace(config.channels[i].id, i);
            found = channelIndex.find(id);
            if (found == channelIndex.end()) return std::nullopt;
        }
        return found->second;
    }
    bool savedChannel(const std::string& id) const { return channelPosition(id).has_value(); }
    // The position of the first saved channel whose name folds like `name` under `mapping`.
    // A found position is checked against the list; a name not found is looked for in the
    // whole list, which builds the index again when it was out of date.
    std::optional<std::size_t> channelNamed(std::string_view name) const {
        const std::string folded = model::ircFold(name, mapping);
        auto fits = [&](std::size_t i) {
            return i < config.channels.size() && model::ircFold(config.channels[i].name, mapping) == folded;
        };
        if (nameIndexMapping == mapping) {
            if (auto found = nameIndex.find(folded); found != nameIndex.end() && fits(found->second))
                return found->second;
        }
        std::optional<std::size_t> first;
        for (std::size_t i = 0; i < config.channels.size() && !first; ++i)
            if (fits(i)) first = i;
        if (!first) return std::nullopt;
        nameIndex.clear();
        for (std::size_t i = 0; i < config.channels.size(); ++i)
            nameIndex.emplace(model::ircFold(config.channels[i].name, mapping), i);
        nameIndexMapping = mapping;
        return first;
    }
    // The device view of the channel with this id; the saved list and the views share
    // their order, and where they do not the views are searched.
    ChannelState* channelState(const std::string& id) {
        if (auto position = channelPosition(id); position && *position < state.channels.size() &&
                                                 state.channels[*position].id == id)
            return &state.channels[*position];
        for (auto& channel : state.channels)
            if (channel.id == id) return &channel;
        return nullptr;
    }

private:
    mutable std::unordered_map<std::string, std::size_t> channelIndex;
    mutable std::unordered_map<std::string, std::size_t> nameIndex;
    mutable std::optional<model::IRCCaseMapping> nameIndexMapping;
};

}  // namespace velkin::service
