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

bj::value BouncerState::toJSON() const {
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
    if (members) object["members"] = members->toJSON();
    if (profiles) object["profiles"] = profilesJSON(*profiles);
    if (typing) object["typing"] = typing->toJSON();
    json::putOptional(object, "historyRevision", historyRevision);
    return object;
}

}  // namespace velkin::service
