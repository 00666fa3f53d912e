#pragma once
// What the tests drive of IRCClient that nothing else may: the inbound dispatcher's entry
// points, fed one line without a server, and the writes behind the typed lines.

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
    static Future<void> writeMessage(IRCClient& client, std::string line, const std::optional<std::string>& scope,
                                     std::optional<std::int64_t> localMessageId) {
        return client.writeMessage(std::move(line), scope, localMessageId);
    }
    static Future<void> sendManualWho(IRCClient& client, std::string line) {
        return client.sendManualWho(std::move(line));
    }
};

}  // namespace velkin::irc
