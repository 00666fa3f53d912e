#pragma once
// One IRCv3 account registration ("draft/account-registration") as the user typed it:
// "REGISTER <account> <email> <password>", checked against the rules the server offered
// with the capability before anything is sent, and the meaning of the server's replies.

#include <optional>
#include <string>
#include <variant>

#include "core/model/IRCCaseMapping.h"
#include "core/model/IRCMessage.h"
#include "core/platform/APIError.h"

namespace velkin::irc {

struct IRCAccountRegistration {
    std::string account;   // an account name, or "*" for the current nickname
    std::string email;     // an address, or "*" for none
    std::string password;
    std::string line;      // exactly as typed

    // `capability` is the value the server gave with "draft/account-registration", if
    // any. Every refusal is a 400 with a sentence for the user.
    static Result<IRCAccountRegistration> make(const std::string& line, const std::optional<std::string>& capability,
                                               std::string_view nickname, model::IRCCaseMapping mapping);

    // A success sentence or the refusal; none when the line is no registration reply.
    using Outcome = std::variant<std::string, APIError>;
    static std::optional<Outcome> outcome(const model::IRCMessage& message);
};

}  // namespace velkin::irc
