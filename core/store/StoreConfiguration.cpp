// Configuration records: the network list, identity defaults, invitation inboxes, private
// conversations and their case mapping.

#include <filesystem>

#include "core/model/NetworkConfiguration.h"
#include "core/platform/JSON.h"
#include "core/platform/JSONWriter.h"
#include "core/store/Store.h"

namespace velkin::store {

namespace json = platform::json;
namespace bj = boost::json;

namespace {

// A stored record that no longer reads is a storage fault, not bad input of the caller.
Result<bj::value> parseStored(const std::string& text) {
    auto value = json::parse(text);
    // The parser's description is kept, while the code and the recurrence are replaced to mark a
    // storage fault.
    if (!value) return APIError{500, value.error().description, Recurrence::lasting};
    return value;
}

}  // namespace

// Without a saved row the list is empty. One element that does not read fails the whole call, so a
// caller never gets a shortened list that it might then save over the full one.
Result<std::vector<model::NetworkConfiguration>> Store::networks() {
    auto statement = TRY(db.prepare("SELECT value FROM settings_v2 WHERE id = 1"));
    auto row = TRY(statement.step());
    if (!row) return std::vector<model::NetworkConfiguration>{};
    auto value = TRY(parseStored(statement.columnText(0)));
    const bj::array* array = value.if_array();
    if (!array) return json::decodeError("networks", "is not an array").lasting();
    std::vector<model::NetworkConfiguration> networks;
    networks.reserve(array->size());
    for (const auto& element : *array) {
        auto network = TRY(lastingOnFailure(model::NetworkConfiguration::fromJSON(element)));
        networks.push_back(std::move(network));
    }
    return networks;
}

// The whole list replaces the single row with id 1. An empty vector is stored as an empty array,
// which reads back just as a missing row does.
Status Store::saveNetworks(const std::vector<model::NetworkConfiguration>& networks) {
    bj::array array;
    array.reserve(networks.size());
    for (const auto& network : networks) array.push_back(network.toJSON());
    return saveNetworksJSON(json::serialize(array));
}

Result<model::IdentityDefaults> Store::identityDefaults() {
    auto statement = TRY(db.prepare("SELECT value FROM identity_defaults WHERE id = 1"));
    auto row = TRY(statement.step());
    if (!row) return model::IdentityDefaults{};
    auto value = TRY(parseStored(statement.columnText(0)));
    auto defaults = TRY(lastingOnFailure(model::IdentityDefaults::fromJSON(value)));
    // The record is validated on reading as well as on saving, so one that parses but breaks the
    // rules is reported as a lasting fault and not handed out.
    return lastingOnFailure(defaults.validated());
}

Status Store::saveIdentityDefaults(const model::IdentityDefaults& defaults) {
    // What is stored is the value that validation returned, not the argument. A failure returns
    // before anything is written, and it is not made lasting, because here the input comes from
    // the caller.
    auto valid = TRY(defaults.validated());
    return execute(
        "INSERT INTO identity_defaults(id, value) VALUES(1, ?) ON CONFLICT(id) DO UPDATE SET value = excluded.value",
        json::written(valid));
}

// The text is stored without being parsed, so text that is not a JSON array of networks shows up
// only when networks() reads it.
Status Store::saveNetworksJSON(const std::string& json) {
    return execute("INSERT INTO settings_v2(id, value) VALUES(1, ?) ON CONFLICT(id) DO UPDATE SET value = excluded.value",
                   json);
}

Result<channels::ChannelInvitationInbox> Store::channelInvitations(const std::string& networkId) {
    auto statement = TRY(db.prepare("SELECT value FROM channel_invitations WHERE network_id = ?"));
    statement.bindText(1, networkId);
    auto row = TRY(statement.step());
    if (!row) return channels::ChannelInvitationInbox{};
    auto value = TRY(parseStored(statement.columnText(0)));
    auto inbox = TRY(lastingOnFailure(channels::ChannelInvitationInbox::fromJSON(value)));
    // An inbox of exactly the capacity is accepted. The same bound holds on saving, where going
    // over it is an ordinary error and not a lasting one.
    if (inbox.items.size() > channels::ChannelInvitationInbox::capacity)
        return APIError{500, "The saved invitation inbox exceeds its limit.", Recurrence::lasting};
    return inbox;
}

Status Store::saveChannelInvitations(const channels::ChannelInvitationInbox& inbox, const std::string& networkId) {
    if (inbox.items.size() > channels::ChannelInvitationInbox::capacity)
        return APIError{500, "The invitation inbox exceeds its limit."};
    auto statement = TRY(db.prepare(
        "INSERT INTO channel_invitations(network_id, value) VALUES(?, ?) "
        "ON CONFLICT(network_id) DO UPDATE SET value = excluded.value"));
    statement.bindAll(networkId, json::written(inbox));
    return statement.run();
}

// The order is that of rowid, which the update in saveDirectConversation leaves alone, so a
// conversation keeps its place when its nickname changes.
Result<std::vector<DirectConversation>> Store::directConversations(const std::string& networkId) {
    auto statement = TRY(
        db.prepare("SELECT id, nickname, collision_inbox FROM direct_conversations WHERE network_id = ? ORDER BY rowid"));
    statement.bindText(1, networkId);
    std::vector<DirectConversation> conversations;
    while (true) {
        auto row = TRY(statement.step());
        if (!row) break;
        conversations.push_back(DirectConversation{
            .id = statement.columnText(0),
            .networkId = networkId,
            .nickname = statement.columnText(1),
            .collisionInbox = statement.columnInt64(2) != 0,
            .error = std::nullopt,
        });
    }
    return conversations;
}

// For an id already stored only the nickname changes. The network and the collision flag stay as
// first inserted: a conversation saved with the flag off and saved again with it on still reads
// back as off.
Status Store::saveDirectConversation(const DirectConversation& conversation) {
    auto statement = TRY(db.prepare(
        "INSERT INTO direct_conversations(id, network_id, nickname, collision_inbox) VALUES(?, ?, ?, ?) "
        "ON CONFLICT(id) DO UPDATE SET nickname = excluded.nickname"));
    statement.bindAll(conversation.id, conversation.networkId, conversation.nickname,
                      conversation.collisionInbox ? 1 : 0);
    return statement.run();
}

Result<model::IRCCaseMapping> Store::directMapping(const std::string& networkId) {
    auto statement = TRY(db.prepare("SELECT mapping FROM direct_network_mapping WHERE network_id = ?"));
    statement.bindText(1, networkId);
    auto row = TRY(statement.step());
    if (!row) return model::IRCCaseMapping::rfc1459;
    // An unknown text falls back to the default mapping, as if none had been saved.
    return model::caseMappingFromString(statement.columnText(0)).value_or(model::IRCCaseMapping::rfc1459);
}

// The mapping is stored as text, so toString and caseMappingFromString must agree on each name;
// one that does not read back turns into rfc1459 in directMapping without an error.
Status Store::saveDirectMapping(const std::string& networkId, model::IRCCaseMapping mapping) {
    auto statement = TRY(db.prepare(
        "INSERT INTO direct_network_mapping(network_id, mapping) VALUES(?, ?) "
        "ON CONFLICT(network_id) DO UPDATE SET mapping = excluded.mapping"));
    statement.bindAll(networkId, model::toString(mapping));
    return statement.run();
}

// Gives the path of "downloads" beside the database file, without creating it. With the working
// directory /srv, a store at data/h.db gives /srv/data/downloads. A store in memory has no file to
// stand beside, hence no directory.
std::optional<std::string> Store::dccDirectory() const {
    if (path == ":memory:") return std::nullopt;
    std::error_code error;
    std::filesystem::path file = std::filesystem::absolute(std::filesystem::path(path), error);
    // This overload of absolute reports failure through the error code instead of throwing. The
    // path is then used as given, so h.db yields the relative path "downloads".
    if (error) file = std::filesystem::path(path);
    return (file.parent_path() / "downloads").string();
}

}  // namespace velkin::store
