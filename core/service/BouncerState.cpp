#include "core/service/BouncerState.h"

#include "core/platform/JSON.h"

namespace velkin::service {

namespace json = platform::json;
namespace bj = boost::json;

bj::value readStateJSON(const store::ReadState& state) {
    bj::object object;
    object["conversationId"] = state.conversationId;
    object["readThroughMessageId"] = state.readThroughMessageId;
    if (state.latestMessageId)
        object["latestMessageId"] = *state.latestMessageId;
    else
        object["latestMessageId"] = nullptr;
    object["unreadCount"] = state.unreadCount;
    object["mentionCount"] = state.mentionCount;
    object["revision"] = state.revision;
    json::putOptional(object, "notificationCount", state.notificationCount);
    json::putOptional(object, "notificationMentionCount", state.notificationMentionCount);
    return object;
}

bj::value profilesJSON(const std::vector<ircext::UserProfile>& profiles) {
    bj::array array;
    for (const auto& profile : profiles) array.push_back(profile.toJSON());
    return array;
}

std::string spliceMembers(const bj::object& before, const std::optional<channels::ChannelMembersJSON>& members,
                          const bj::object& after) {
    std::string text = bj::serialize(before);
    if (members) {
        text.pop_back();
        if (!before.empty()) text += ',';
        text += "\"members\":";
        text += members->text;
        text += '}';
    }
    if (!after.empty()) {
        const std::string rest = bj::serialize(after);
        text.pop_back();
        if (text.size() > 1) text += ',';
        text.append(rest, 1);
    }
    return text;
}

std::string BouncerState::serialized() const {
    bj::object object;
    object["apiVersion"] = apiVersion;
    bj::array networkArray;
    for (const auto& network : networks) networkArray.push_back(network.toJSON());
    object["networks"] = std::move(networkArray);
    if (conversationId)
        object["conversationId"] = *conversationId;
    else
        object["conversationId"] = nullptr;
    bj::array messageArray;
    for (const auto& message : messages) messageArray.push_back(message.toJSON());
    object["messages"] = std::move(messageArray);
    bj::array readStateArray;
    for (const auto& state : readStates) readStateArray.push_back(readStateJSON(state));
    object["readStates"] = std::move(readStateArray);
    json::putOptional(object, "createdNetworkId", createdNetworkId);
    bj::object after;
    if (profiles) after["profiles"] = profilesJSON(*profiles);
    if (typing) after["typing"] = typing->toJSON();
    json::putOptional(after, "historyRevision", historyRevision);
    return spliceMembers(object, members, after);
}

bj::value BouncerState::toJSON() const { return *json::parse(serialized()); }

}  // namespace velkin::service
