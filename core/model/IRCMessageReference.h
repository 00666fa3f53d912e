#pragma once
// The IRCv3 identity of one line: its server id (msgid), the id of the line it answers,
// the sender's account as the server tagged it, its target on the wire and the nickname
// that routes it to a private conversation. Kept with the stored message and used to match
// later edits, reactions and deletions to it.
//
// Every field holds only a value that passed its rule; a value that fails is dropped whole.

#include <optional>
#include <string>
#include <string_view>

namespace velkin::model {

struct IRCMessage;

struct IRCMessageReference {
    std::optional<std::string> serverId;
    std::optional<std::string> replyServerId;
    std::optional<std::string> serverAccount;
    std::optional<std::string> wireTarget;
    std::optional<std::string> routingNickname;  // never stored

    enum class AccountTag : bool { disabled, enabled };

    // Reads the line's tags ("msgid"; "+reply", else "+draft/reply"; "account" only while
    // the account-tag capability is enabled), its first parameter and routing nickname.
    static IRCMessageReference of(const IRCMessage& message, AccountTag accountTag);

    // Keeps each given value that passes its rule.
    static IRCMessageReference validated(const std::optional<std::string>& serverId,
                                         const std::optional<std::string>& replyServerId,
                                         const std::optional<std::string>& serverAccount,
                                         const std::optional<std::string>& wireTarget,
                                         const std::optional<std::string>& routingNickname);

    // An account is absent when empty, "*" (logged out), over 128 bytes, or holding white
    // space, a line break or a control character. This is the system's one account rule.
    static std::optional<std::string> validAccount(const std::optional<std::string>& account);
    static bool isValidAccount(std::string_view account);
    // An id is absent when empty, over 1024 bytes or holding a control character.
    static std::optional<std::string> validID(const std::optional<std::string>& id);
    static bool isValidID(std::string_view id);

    bool operator==(const IRCMessageReference&) const = default;
};

}  // namespace velkin::model
