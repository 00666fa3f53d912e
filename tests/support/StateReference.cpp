/*
 * Builds a JSON value for each record of the service's state by naming its keys here one at a
 * time, from a channel's topic up to the whole state and the sync. The two roots call down through
 * `referenceArrayOf` and the `referenceJSON` overloads: state to networks, networks to channels,
 * channels to topic, management and join failure. The functions share no state, and each returns a
 * new value. Boost.JSON keeps an object's keys in insertion order, so the order of the assignments
 * is the order of the keys in serialized text.
 */
#include "support/StateReference.h"

#include "core/ircext/WhoisLookup.h"
#include "core/model/IRCFormatting.h"
#include "core/platform/JSON.h"
#include "core/service/BouncerState.h"
#include "core/service/BouncerSync.h"
#include "core/service/NetworkState.h"
#include "support/MessageReference.h"

namespace velkin::testing {

namespace json = platform::json;
namespace bj = boost::json;

namespace {

// For keys that must be present even without a value: an empty optional becomes JSON null, while
// an optional holding an empty string becomes "". Callers assign the result unconditionally, which
// is what keeps the key in the object.
bj::value referenceNullable(const std::optional<std::string>& text) {
    if (text) return bj::value(*text);
    return nullptr;
}

// Takes each record's own `toJSON`, so the fields of such records are not spelled out here and a
// change in `toJSON` shows directly in the result. The network's ignore rules go this way; the
// other lists of records use `referenceArrayOf`.
template <class Records>
bj::array referenceValuesOf(const Records& records) {
    bj::array array;
    array.reserve(records.size());
    for (const auto& record : records) array.push_back(record.toJSON());
    return array;
}

// Keeps the order of the records and gives [] for none. The overload for the element type has to
// be declared above this template: record types live in namespaces such as `channels` and
// `service`, so argument-dependent lookup at instantiation would not find one in
// `velkin::testing`.
template <class Records>
bj::array referenceArrayOf(const Records& records) {
    bj::array array;
    array.reserve(records.size());
    for (const auto& record : records) array.push_back(referenceJSON(record));
    return array;
}

}  // namespace

bj::value referenceJSON(const channels::ChannelTopic& topic) {
    bj::object object;
    object["text"] = topic.text;
    json::putOptional(object, "setBy", topic.setBy);
    json::putOptional(object, "setAt", topic.setAt);
    auto formatting = model::IRCFormatting::parse(topic.text, model::IRCFormatting::Preformatted::no,
                                                  model::IRCFormatting::Prepared::yes);
    // The key is always written, null when the parse gives no formatting. The null is wrapped in
    // `bj::value` because both arms of the conditional need a common type.
    object["formatting"] = formatting ? referenceJSON(*formatting) : bj::value(nullptr);
    return object;
}

bj::value referenceJSON(const channels::ChannelManagement& management) {
    bj::object object;
    object["modesKnown"] = management.modesKnown;
    object["supportedModes"] = management.supportedModes;
    object["inviteOnly"] = management.inviteOnly;
    object["moderated"] = management.moderated;
    object["topicRestricted"] = management.topicRestricted;
    object["secret"] = management.secret;
    object["noExternalMessages"] = management.noExternalMessages;
    object["supportedListModes"] = management.supportedListModes;
    object["hasKey"] = management.hasKey;
    json::putOptional(object, "userLimit", management.userLimit);
    object["canEditTopic"] = management.canEditTopic;
    object["canManageModes"] = management.canManageModes;
    object["canManageBans"] = management.canManageBans;
    object["canInvite"] = management.canInvite;
    return object;
}

bj::value referenceJSON(const channels::ChannelJoinFailure& failure) {
    return bj::object{{"code", failure.code}, {"canRetry", failure.canRetry}};
}

bj::value referenceJSON(const channels::ChannelInvitation& invitation) {
    bj::object object;
    object["id"] = invitation.id;
    object["channel"] = invitation.channel;
    object["invitedBy"] = invitation.invitedBy;
    object["receivedAt"] = invitation.receivedAt;
    object["expiresAt"] = invitation.expiresAt;
    return object;
}

bj::value referenceJSON(const ircext::IRCMultilineLimits& limits) {
    return bj::object{{"maxBytes", limits.maxBytes}, {"maxLines", limits.maxLines}};
}

bj::value referenceJSON(const ircext::ConversationTyping& typing) {
    // No users gives "users": [], and `supported` is written either way, so a reader can tell that
    // nobody is typing from typing not being supported.
    bj::array list;
    for (const auto& user : typing.users) {
        bj::object object;
        object["nickname"] = user.nickname;
        object["state"] = std::string(typingStatusText(user.state));
        object["expiresInMs"] = user.expiresInMs;
        list.push_back(std::move(object));
    }
    bj::object object;
    object["supported"] = typing.supported;
    object["users"] = std::move(list);
    return object;
}

bj::value referenceJSON(const ircext::AvatarReference& avatar) {
    return bj::object{{"source", avatar.source}, {"id", avatar.id}};
}

bj::value referenceJSON(const channels::ChannelMember& member) {
    bj::object object;
    object["nickname"] = member.nickname;
    object["prefixes"] = member.prefixes;
    json::putOptional(object, "account", member.account);
    json::putOptional(object, "away", member.away);
    json::putOptional(object, "awayMessage", member.awayMessage);
    json::putOptional(object, "username", member.username);
    json::putOptional(object, "hostname", member.hostname);
    json::putOptional(object, "realname", member.realname);
    // An absent list leaves the key out, while a list that is present but empty is written as [].
    // The same holds for `actions` below, so the two cases stay distinct in the JSON.
    if (member.avatars) object["avatars"] = referenceArrayOf(*member.avatars);
    json::putOptional(object, "bot", member.bot);
    if (member.actions) {
        bj::array list;
        for (const auto& action : *member.actions) list.push_back(bj::string(action));
        object["actions"] = std::move(list);
    }
    json::putOptional(object, "suggestedBanMask", member.suggestedBanMask);
    return object;
}

// The whole state and the sync do not come through here for their members: they carry them as JSON
// text and parse that.
bj::value referenceJSON(const channels::ChannelMembers& members) {
    bj::object object;
    object["items"] = referenceArrayOf(members.items);
    object["complete"] = members.complete;
    return object;
}

// Shares its keys with a channel member's, less the ones tied to a channel (`prefixes`, `actions`,
// `suggestedBanMask`) and with `online` added. A field added to both records has to be added in
// both functions.
bj::value referenceJSON(const ircext::UserProfile& profile) {
    bj::object object;
    object["nickname"] = profile.nickname;
    json::putOptional(object, "account", profile.account);
    json::putOptional(object, "away", profile.away);
    json::putOptional(object, "awayMessage", profile.awayMessage);
    json::putOptional(object, "username", profile.username);
    json::putOptional(object, "hostname", profile.hostname);
    json::putOptional(object, "realname", profile.realname);
    if (profile.avatars) object["avatars"] = referenceArrayOf(*profile.avatars);
    json::putOptional(object, "bot", profile.bot);
    json::putOptional(object, "online", profile.online);
    return object;
}

bj::value referenceJSON(const ircext::WhoisResult& whois) {
    bj::object object;
    object["networkId"] = whois.networkId;
    object["nickname"] = whois.nickname;
    if (whois.profile) object["profile"] = referenceJSON(*whois.profile);
    // An array of label and value pairs, not an object keyed by label: it keeps the order of the
    // details, and two details with the same label both survive.
    bj::array rows;
    for (const auto& detail : whois.details) rows.push_back(bj::object{{"label", detail.label}, {"value", detail.value}});
    object["details"] = std::move(rows);
    bj::array list;
    for (const auto& channel : whois.channels) list.emplace_back(channel);
    object["channels"] = std::move(list);
    object["complete"] = whois.complete;
    json::putOptional(object, "error", whois.error);
    return object;
}

bj::value referenceJSON(const service::ChannelState& channel) {
    bj::object object;
    object["id"] = channel.id;
    object["name"] = channel.name;
    object["enabled"] = channel.enabled;
    object["status"] = wireName(channel.status);
    // Null when there is no error, unlike the topic, management and join failure below, whose keys
    // are left out when absent.
    object["error"] = referenceNullable(channel.error);
    if (channel.topic) object["topic"] = referenceJSON(*channel.topic);
    if (channel.management) object["management"] = referenceJSON(*channel.management);
    if (channel.joinFailure) object["joinFailure"] = referenceJSON(*channel.joinFailure);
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
    // The network's own id serves as the id of its status conversation, so a network with id "a"
    // has "a" under both keys.
    object["statusConversationId"] = network.id;
    object["host"] = network.host;
    object["port"] = network.port;
    object["nick"] = network.nick;
    object["ident"] = network.ident;
    object["realName"] = network.realName;
    json::putOptional(object, "displayName", network.displayName);
    // Only whether a server password exists is written, and below only the number of connect
    // commands, not their text.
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
    // Written inline, with no overload of its own. Without a profile the key is missing; with one
    // lacking an icon digest, the object holds just `domain` and `name`.
    if (network.profile) {
        bj::object profile;
        profile["domain"] = network.profile->domain;
        profile["name"] = network.profile->name;
        if (network.profile->iconDigest) profile["iconDigest"] = *network.profile->iconDigest;
        object["profile"] = std::move(profile);
    }
    object["ignoreRules"] = referenceValuesOf(network.ignoreRules);
    object["channelInvitations"] = referenceArrayOf(network.channelInvitations);
    if (network.multiline) object["multiline"] = referenceJSON(*network.multiline);
    return object;
}

bj::value referenceJSON(const store::ReadState& state) {
    bj::object object;
    object["conversationId"] = state.conversationId;
    object["readThroughMessageId"] = state.readThroughMessageId;
    // A conversation with no latest message keeps the key with null, where the notification counts
    // below go through `json::putOptional`.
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
    // The members arrive as encoded JSON text. Parsing it nests them as an object; assigning the
    // text itself would give a quoted string. The text must therefore be valid JSON.
    if (state.members) object["members"] = *json::parse(state.members->text);
    if (state.profiles) object["profiles"] = referenceArrayOf(*state.profiles);
    if (state.typing) object["typing"] = referenceJSON(*state.typing);
    json::putOptional(object, "historyRevision", state.historyRevision);
    return object;
}

bj::value referenceJSON(const service::BouncerSync& sync) {
    bj::object object;
    object["apiVersion"] = sync.apiVersion;
    object["cursor"] = sync.cursor;
    object["reset"] = sync.reset;
    object["conversationId"] = referenceNullable(sync.conversationId);
    // Networks and read states are optional here, though the whole state always writes both. A
    // missing key means the sync carries none of that part, which differs from [], a list that is
    // there and empty. Messages are written in every case.
    if (sync.networks) object["networks"] = referenceArrayOf(*sync.networks);
    object["messages"] = referenceArrayOf(sync.messages);
    if (sync.readStates) object["readStates"] = referenceArrayOf(*sync.readStates);
    if (sync.members) object["members"] = *json::parse(sync.members->text);
    if (sync.profiles) object["profiles"] = referenceArrayOf(*sync.profiles);
    if (sync.typing) object["typing"] = referenceJSON(*sync.typing);
    // Unconditional here, while the whole state treats its history revision as optional.
    object["historyRevision"] = sync.historyRevision;
    return object;
}

}  // namespace velkin::testing
