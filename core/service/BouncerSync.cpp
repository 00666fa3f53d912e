#include "core/service/BouncerSync.h"

#include "core/platform/JSON.h"
#include "core/service/BouncerState.h"

namespace velkin::service {

namespace bj = boost::json;

std::string BouncerSync::serialized(platform::json::Slash slash) const {
    bj::object object;
    object["apiVersion"] = apiVersion;
    object["cursor"] = cursor;
    object["reset"] = reset;
    if (conversationId)
        object["conversationId"] = *conversationId;
    else
        object["conversationId"] = nullptr;
    if (networks) {
        bj::array array;
        for (const auto& network : *networks) array.push_back(network.toJSON());
        object["networks"] = std::move(array);
    }
    bj::array messageArray;
    for (const auto& message : messages) messageArray.push_back(message.toJSON());
    object["messages"] = std::move(messageArray);
    if (readStates) {
        bj::array array;
        for (const auto& state : *readStates) array.push_back(readStateJSON(state));
        object["readStates"] = std::move(array);
    }
    bj::object after;
    if (profiles) after["profiles"] = profilesJSON(*profiles);
    if (typing) after["typing"] = typing->toJSON();
    after["historyRevision"] = historyRevision;
    return spliceMembers(object, members, after, slash);
}

bj::value BouncerSync::toJSON() const { return *platform::json::parse(serialized()); }

}  // namespace velkin::service
