#include "support/StateReference.h"

#include "core/platform/JSON.h"
#include "core/service/BouncerState.h"
#include "core/service/BouncerSync.h"
#include "core/service/NetworkState.h"
#include "support/MessageReference.h"

namespace velkin::testing {

namespace json = platform::json;
namespace bj = boost::json;

namespace {

bj::value referenceNullable(const std::optional<std::string>& text) {
    if (text) return bj::value(*text);
    return nullptr;
}

template <class Records>
bj::array referenceValuesOf(const Records& records) {
    bj::array array;
    array.reserve(records.size());
    for (const auto& record : records) array.push_back(record.toJSON());
    return array;
}

template <class Records>
bj::array referenceArrayOf(const Records& records) {
    bj::array array;
    array.reserve(records.size());
    for (const auto& record : records) array.push_back(referenceJSON(record));
    return array;
}

bj::value profilesReference(const std::vector<ircext::UserProfile>& profiles) {
    bj::array array;
    for (const auto& profile : profiles) array.push_back(profile.toJSON());
    return array;
}

}  // namespace

bj::value referenceJSON(const service::ChannelState& channel) {
    bj::object object;
    object["id"] = channel.id;
    object["name"] = channel.name;
    object["enabled"] = channel.enabled;
    object["status"] = wireName(channel.status);
    object["error"] = referenceNullable(channel.error);
    if (channel.topic) object["topic"] = channel.topic->toJSON();
    if (channel.management) object["management"] = channel.management->toJSON();
    if (channel.joinFailure) object["joinFailure"] = channel.joinFailure->toJSON();
    return object;
}

bj::value referenceJSON(const service::DirectMessageState& direct) {
    bj::object object;
    object["id"] = direct.id;
    object["nickname"] = direct.nickname;
    object["error"] = referenceNullable(direct.error);
    return object;
}

bj::value referenceJSON(const service::NetworkState& network) {
    bj::object object;
    object["id"] = network.id;
    object["statusConversationId"] = network.id;
    object["host"] = network.host;
    object["port"] = network.port;
    object["nick"] = network.nick;
    object["ident"] = network.ident;
    object["realName"] = network.realName;
    json::putOptional(object, "displayName", network.displayName);
    object["hasServerPassword"] = network.hasServerPassword;
    object["connectCommandCount"] = network.connectCommandCount;
    bj::array words;
    for (const auto& word : network.highlightWords) words.emplace_back(word);
    object["highlightWords"] = std::move(words);
    object["tls"] = network.tls;
    object["enabled"] = network.enabled;
    object["status"] = wireName(network.status);
    object["error"] = referenceNullable(network.error);
    object["channels"] = referenceArrayOf(network.channels);
    object["directMessages"] = referenceArrayOf(network.directMessages);
    object["saslUsername"] = referenceNullable(network.saslUsername);
    json::putOptional(object, "caseMapping", network.caseMapping);
    if (network.profile) {
        bj::object profile;
        profile["domain"] = network.profile->domain;
        profile["name"] = network.profile->name;
        if (network.profile->iconDigest) profile["iconDigest"] = *network.profile->iconDigest;
        object["profile"] = std::move(profile);
    }
    object["ignoreRules"] = referenceValuesOf(network.ignoreRules);
    object["channelInvitations"] = referenceValuesOf(network.channelInvitations);
    if (network.multiline) object["multiline"] = network.multiline->toJSON();
    return object;
}

bj::value referenceJSON(const store::ReadState& state) {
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

bj::value referenceJSON(const service::BouncerState& state) {
    bj::object object;
    object["apiVersion"] = state.apiVersion;
    object["networks"] = referenceArrayOf(state.networks);
    object["conversationId"] = referenceNullable(state.conversationId);
    object["messages"] = referenceArrayOf(state.messages);
    object["readStates"] = referenceArrayOf(state.readStates);
    json::putOptional(object, "createdNetworkId", state.createdNetworkId);
    if (state.members) object["members"] = *json::parse(state.members->text);
    if (state.profiles) object["profiles"] = profilesReference(*state.profiles);
    if (state.typing) object["typing"] = state.typing->toJSON();
    json::putOptional(object, "historyRevision", state.historyRevision);
    return object;
}

bj::value referenceJSON(const service::BouncerSync& sync) {
    bj::object object;
    object["apiVersion"] = sync.apiVersion;
    object["cursor"] = sync.cursor;
    object["reset"] = sync.reset;
    object["conversationId"] = referenceNullable(sync.conversationId);
    if (sync.networks) object["networks"] = referenceArrayOf(*sync.networks);
    object["messages"] = referenceArrayOf(sync.messages);
    if (sync.readStates) object["readStates"] = referenceArrayOf(*sync.readStates);
    if (sync.members) object["members"] = *json::parse(sync.members->text);
    if (sync.profiles) object["profiles"] = profilesReference(*sync.profiles);
    if (sync.typing) object["typing"] = sync.typing->toJSON();
    object["historyRevision"] = sync.historyRevision;
    return object;
}

}  // namespace velkin::testing
