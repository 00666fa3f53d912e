#pragma once
// What the tests drive of IRCClient that nothing else may: the inbound dispatcher's entry
// points, fed one line without a server, and the writes behind the typed lines; and what
// they read of the state the connection keeps to itself.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/irc/IRCClient.h"

namespace velkin::irc {

class IRCClientTestPeer {
public:
    static bool rememberChannelKey(IRCClient& client, IRCChannelMembership& membership,
                                   const std::vector<channels::IRCMemberFeatures::Change>& changes,
                                   bool initialComplete) {
        return client.rememberChannelKey(membership, changes, initialComplete);
    }
    static channels::ChannelManagement management(const IRCClient& client, const IRCChannelMembership& membership) {
        return client.management(membership);
    }
    static bool receiveOwnEcho(IRCClient& client, const model::IRCMessage& message,
                               const std::optional<model::IRCMessageReference>& reference) {
        return client.receiveOwnEcho(message, reference);
    }
    static model::IRCUserIdentity userIdentity(const IRCClient& client, const model::IRCMessage& message,
                                               std::string_view nickname) {
        return client.userIdentity(message, nickname);
    }
    static bool consumeConnectEcho(IRCClient& client, std::string_view target, std::string_view text) {
        return client.consumeConnectEcho(target, text);
    }
    static Future<MessageWriteOutcome> writeMessage(IRCClient& client, std::string line,
                                                    const std::optional<std::string>& scope,
                                                    std::optional<std::int64_t> localMessageId) {
        return client.writeMessage(std::move(line), scope, localMessageId);
    }
    static Future<RawWriteOutcome> sendManualWho(IRCClient& client, std::string line) {
        return client.sendManualWho(std::move(line));
    }

    // The nicknames still wanted, in order, as partners would be followed: lookups of anyone
    // else are dropped, the own nickname is looked up only when listed, and the MONITOR list
    // follows the list (without the own nickname).
    static void retainProfileLookups(IRCClient& client, const std::vector<std::string>& nicknames) {
        std::vector<IRCClient::Partner> partners;
        auto own = IRCProfiles::OwnProfile::unwanted;
        for (const auto& nickname : nicknames) {
            if (client.isUs(nickname))
                own = IRCProfiles::OwnProfile::wanted;
            else
                partners.push_back({partners.size(), nickname});
        }
        client.sendMonitor(client.userProfiles.retain(partners, own, client.currentNick));
    }

    // How full the client's own tables are, each held to its limit; the parts it owns
    // (rosters, echoes, MONITOR, the negotiation) show their own. The connection's fuzzer
    // checks them after every event it feeds.
    struct TableSizes {
        std::size_t joinSecrets = 0;           // `IRCClient::maximumJoinSecrets`
        std::size_t pendingInteractions = 0;   // `IRCPendingInteractions::maximum`
        std::size_t ctcpPings = 0;             // `IRCClient::maximumCTCPPings`
        std::size_t unfinishedWho = 0;         // `IRCWhoRefresh::maximumUnfinished`
        std::size_t profileLookups = 0;        // `IRCClient::maximumProfileLookups`
        std::size_t openMultilineBatches = 0;  // `IRCMultilineReceiver::maximumOpenBatches`
    };
    static TableSizes tableSizes(const IRCClient& client) {
        return {client.joinSecrets.size(), client.pendingInteractions.size(), client.ctcpPings.size(),
                client.who.unfinishedCount(), client.userProfiles.lookupCount(),
                client.multilineReceiver.openBatches()};
    }

    static bool transportTLS(const IRCClient& client) { return client.useTLS; }
    static int transportPort(const IRCClient& client) { return client.port; }
    static const std::optional<std::string>& registeredServer(const IRCClient& client) { return client.serverName; }
    static bool multilinePending(const IRCClient& client) { return client.multilineSender.pending(); }
    // The own user as the server last showed it, and the own messages whose echo is awaited.
    static const std::optional<model::IRCUserIdentity>& ownIdentity(const IRCClient& client) { return client.ownUser; }
    static const model::OutgoingMessageEchoes& outgoingEchoes(const IRCClient& client) { return client.echoes; }
    static bool accountRegistrationPending(const IRCClient& client) {
        return client.accountRegistration.waiting();
    }
    // The WHOX token the next background WHO will carry.
    static int whoToken(const IRCClient& client) { return client.who.nextToken(); }
    // The folded nicknames that have a lookup.
    static std::vector<std::string> profileLookupKeys(const IRCClient& client) {
        return client.userProfiles.lookupKeys();
    }
    // How many times profile reads have looked a nickname up among the channel rosters, plus
    // the rosters read for them, so far: a change to one channel settles its members'
    // profiles without reading the others.
    static std::size_t rosterProfileScans(const IRCClient& client) { return client.userProfiles.rosterScans(); }
};

}  // namespace velkin::irc
