#pragma once
// What the server said to the user outside any conversation, and the secrets kept out of
// every text the bouncer stores or shows. Pure functions without state.
//
// A numeric status text is the three-digit code, ": " and the reply's text; texts the
// connection composes for its own errors may begin with "IRC " before the code.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/IRCCaseMapping.h"
#include "core/model/IRCMessage.h"
#include "core/model/MessageFormatting.h"
#include "core/model/SASLCredentials.h"

namespace velkin::model {

struct NetworkConfiguration;

namespace NetworkStatus {

// One line of a network's status conversation.
struct Line {
    std::string sender;
    std::string text;
    bool operator==(const Line&) const = default;
};

// The status line of a server NOTICE, standard reply (FAIL, WARN, NOTE) or numeric reply
// that no other handler consumed, or nothing when the line is not shown. The sender is the
// line's prefix, or the configured host for a line without one. Applies no redaction.
std::optional<Line> serverMessage(const IRCMessage& line, std::string_view nickname,
                                  IRCCaseMapping mapping, std::string_view fallbackServer,
                                  bool registered, const std::optional<std::string>& registeredServer);

// Whether a NOTICE comes from the server rather than from a user.
bool noticeIsFromServer(const IRCMessage& line, std::string_view fallbackServer,
                        const std::optional<std::string>& registeredServer);

// How a stored status text carrying a recognised numeric reply is drawn, without its "IRC "
// prefix and code; nothing for any other text.
std::optional<MessageFormatting> presentation(std::string_view text);

// The text with every secret of the network replaced by "[redacted]": the server password,
// channel keys, SASL secrets, and the passwords its connect commands carry together with
// the text of those commands.
std::string redacted(std::string_view text, const NetworkConfiguration& config);
// The secrets `redacted(_:config:)` hides, for a caller that hides them together with
// secrets of its own.
std::vector<std::string> secrets(const NetworkConfiguration& config);
// The same without the saved channels' keys, for a caller that keeps those itself.
std::vector<std::string> settingSecrets(const NetworkConfiguration& config);
// The text of a private message to a services bot (NickServ, ChanServ, AuthServ, any case)
// with the passwords its services command carries replaced by "[redacted]"; any other
// text, and any text to another target, unchanged. What is written to the server stays
// the original: this is the form that is stored and shown.
std::string redactedServicesMessage(std::string_view target, std::string_view text);
// The new passwords a private message to a services bot sets (REGISTER, SET PASSWORD,
// PASSWD, SETPASS), which the bot may quote back when it confirms; none for any other
// target or command.
std::vector<std::string> servicePasswordsSet(std::string_view target, std::string_view text);
// The same for a line the user typed: a private message or notice to a services bot, or a
// services alias (NS, NICKSERV, CS, CHANSERV, AUTHSERV).
std::vector<std::string> typedLinePasswordsSet(std::string_view line);
// The text with every occurrence of each secret replaced by "[redacted]". Secrets that
// overlap or contain one another are hidden as one; empty ones are ignored.
std::string redactedSecrets(std::string_view text, const std::vector<std::string>& secrets);
// The text with the SASL password and PLAIN message (whole and as sent in chunks) replaced.
// The account name is not a secret.
std::string redacted(std::string_view text, const std::optional<SASLCredentials>& credentials);

}  // namespace NetworkStatus
}  // namespace velkin::model
