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
                          const bj::object& after, json::Slash slash) {
    const std::string head = bj::serialize(before);
    const std::string tail = after.empty() ? std::string() : bj::serialize(after);
    std::string text;
    // Room for the escapes of a few slashes, and for the HTTP head that goes before it.
    const std::size_t size = head.size() + tail.size() + (members ? members->text.size() : 0) + 16;
    text.reserve(size + size / 64 + 256);
    json::append(text, std::string_view(head).substr(0, head.size() - 1), slash);
    if (members) {
        if (!before.empty()) text += ',';
        text += "\"members\":";
        json::append(text, members->text, slash);
    }
    if (!tail.empty()) {
        if (text.size() > 1) text += ',';
        json::append(text, std::string_view(tail).substr(1), slash);
    } else {
        text += '}';
    }
    return text;
}

std::string BouncerState::serialized(json::Slash slash) const {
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
    return spliceMembers(object, members, after, slash);
}

bj::value BouncerState::toJSON() const { return *json::parse(serialized()); }

}  // namespace velkin::service
