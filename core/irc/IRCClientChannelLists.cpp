// IRCClient: the access lists of the channels we operate in and the network's channel
// directory: the checks before a query, the lines sent, the dispatcher's list steps, and
// the typed MODE and LIST lines that must claim their tracker first.

#include <algorithm>
#include <span>

#include "core/irc/IRCChannelMembership.h"
#include "core/irc/IRCClient.h"
#include "core/model/Validation.h"
#include "core/platform/ASCII.h"

namespace velkin::irc {

namespace {

const std::string accessListRefusedText = "Join this channel with operator privileges to view this supported access list.";
const std::string accessListAfterChangeText =
    "Wait for the previous channel action before requesting a channel access list.";
const std::string accessListNotSentText =
    "The channel access list request could not be sent. Reconnect before requesting it again.";
const std::string accessListRightsChangedText = "Your channel privileges changed while loading the channel access list.";
const std::string typedModeBusyText = "Wait for the channel access list to finish before sending another MODE command.";
const std::string directoryNotConnectedText = "Connect this network before browsing channels.";

// A prefix holding ! or @ names a user, as in nick!user@host, and a line without a prefix is
// refused too, so users cannot feed rows into a list.
bool listLineFromServer(const model::IRCMessage& message) {
    return message.prefix && message.prefix->find_first_of("!@") == std::string::npos;
}

}  // namespace

// Creates the tracker on first use. Code that only receives or invalidates tests accessLists
// itself, so it never creates one.
channels::ChannelBans& IRCClient::bans() {
    if (!accessLists) accessLists = std::make_unique<channels::ChannelBans>(loop);
    return *accessLists;
}

// Checks rights, registers the query with the tracker, writes MODE only if the tracker asks for
// it, and checks rights again before handing the rows over.
Future<std::vector<channels::ChannelBan>> IRCClient::channelBans(const channels::ChannelBanQuery& query) {
    using Rows = std::vector<channels::ChannelBan>;
    assert(loop.isOnLoop());
    const char letter = channels::letterOf(query.mode);
    // Whether we may read that list of that channel now; checked again when the rows come.
    auto permitted = [this, id = query.conversationId, letter]() -> std::shared_ptr<IRCChannelMembership> {
        // Looked up by a copied id on every call, because the membership may be retired or
        // removed, and the query reference gone, by the time the rows come.
        auto found = std::ranges::find_if(channelMemberships.all(), [&](const auto& m) { return m->id == id && !m->retired; });
        if (found == channelMemberships.all().end()) return nullptr;
        const auto view = management(**found);
        if (!view.canManageModes || view.supportedListModes.find(letter) == std::string::npos) return nullptr;
        return *found;
    };
    auto membership = connectionUsable() ? permitted() : nullptr;
    if (!membership) return makeReadyFuture<Rows>(loop, APIError{403, accessListRefusedText});
    if (channelChange || unresolvedChannelChange)
        return makeReadyFuture<Rows>(loop, APIError{409, accessListAfterChangeText});
    auto begun = bans().begin(membership->id, membership->name, query.refresh, mapping, query.mode);
    if (!begun) return makeReadyFuture<Rows>(loop, begun.error());

    std::weak_ptr<const bool> token = life;
    // Without send no line goes out, yet the caller still gets the tracker's rows future.
    if (begun->send) {
        const std::int64_t g = currentGeneration;
        write("MODE " + membership->name + " +" + letter).onSettled([this, token, g](Status written) {
            // The token comes first, since currentGeneration belongs to the client. A write that
            // fails after a reconnect must not fail a query of the new connection.
            if (written || token.expired() || currentGeneration != g) return;
            bans().fail(APIError{503, accessListNotSentText});
        });
    }
    return begun->rows.then([token, permitted](Rows rows) -> Result<Rows> {
        // The token must be tested before permitted(), which uses the client. Rows that arrive
        // after operator rights were lost are dropped for a 403.
        if (token.expired() || !permitted()) return APIError{403, accessListRightsChangedText};
        return rows;
    });
}

Result<channels::ChannelDirectoryPage> IRCClient::startChannelDirectory(bool refresh) {
    assert(loop.isOnLoop());
    if (!connectionUsable()) return APIError{503, directoryNotConnectedText};
    // A true result means a LIST has to be sent. The page returned below is what the directory
    // holds now; the replies reach it later through receiveChannelLists.
    auto begun = TRY(directory->begin(refresh, mapping));
    if (begun) writeWatched("LIST", currentGeneration);
    return directory->page(std::nullopt);
}

bool IRCClient::receiveChannelLists(const model::IRCMessage& message) {
    if (!isRegistered || !listLineFromServer(message)) return false;
    const auto& p = message.parameters;
    // Numeric replies carry our nickname first, but FAIL starts with the name of the failed
    // command, so it skips that test.
    if (message.command != "FAIL" && (p.empty() || !isUs(p[0]))) return false;
    // The directory is offered the line first, and the access lists see only what it does not
    // claim.
    if (directory->receive(message, [this](std::string_view text) { return redacted(text); })) return true;
    if (!accessLists) return false;
    return accessLists->receive(message, [this](std::string_view text) { return redactChannelKeys(text); });
}

void IRCClient::invalidateAccessLists(const IRCChannelMembership& membership, std::string_view modes) {
    if (!accessLists) return;
    for (char letter : {'b', 'e', 'I'})
        if (modes.find(letter) != std::string_view::npos)
            accessLists->invalidate(membership.id, channels::channelListMode(letter));
}

// Success means the line needs no claim or has been claimed; an error means it must not be sent.
Status IRCClient::claimTypedListQuery(std::string_view line) {
    auto message = model::IRCMessage::parse(line);
    if (!message) return {};
    const auto& p = message->parameters;
    // "MODE #a" has one parameter and asks for no list, so it passes even while a list is loading.
    if (message->command == "MODE" && p.size() >= 2 && model::Validation::channel(p[0])) {
        // Until the list ends, any MODE reply could be taken for one of its rows.
        if (accessLists && accessLists->pending()) return APIError{409, typedModeBusyText};
        const std::string lists = rawAccessListModes(line);
        if (lists.size() > 1) return APIError{400, "Request one channel access list at a time."};
        // The dereference relies on rawAccessListModes yielding only letters that channelListMode
        // knows.
        if (lists.size() == 1) return bans().beginManual(p[0], mapping, *channels::channelListMode(lists[0]));
        return {};
    }
    const std::string_view first = line.substr(0, line.find(' '));
    // Matches any letter case. "LIST #a" passes no value, while a second parameter, if typed, goes
    // to the directory.
    if (platform::ascii::uppercased(first) == "LIST")
        return directory->beginManual(p.size() > 1 ? std::optional<std::string>(p[1]) : std::nullopt);
    return {};
}

}  // namespace velkin::irc
