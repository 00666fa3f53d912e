#include "core/service/BouncerSync.h"

#include "core/platform/JSON.h"
#include "core/service/BouncerState.h"

namespace velkin::service {

namespace bj = boost::json;

bj::value BouncerSync::toJSON() const {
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
    if (members) object["members"] = members->toJSON();
    if (profiles) object["profiles"] = profilesJSON(*profiles);
    if (typing) object["typing"] = typing->toJSON();
    object["historyRevision"] = historyRevision;
    return object;
}

}  // namespace velkin::service
