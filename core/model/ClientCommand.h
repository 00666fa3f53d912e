#pragma once
// A slash command typed by a device user, parsed into exactly one value, and the rule every
// user-typed raw IRC line must pass. Both functions are pure.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/model/CTCP.h"
#include "core/platform/APIError.h"

namespace velkin::model {

struct ClientCommand {
    struct Join {
        std::optional<std::string> channel;
        std::optional<std::string> password;
        bool operator==(const Join&) const = default;
    };
    struct Invite {
        std::string nickname;
        std::optional<std::string> channel;
        bool operator==(const Invite&) const = default;
    };
    struct Part {  // "/part" and "/leave"
        std::optional<std::string> channel;
        bool operator==(const Part&) const = default;
    };
    struct Close {
        std::optional<std::string> channel;
        bool operator==(const Close&) const = default;
    };
    struct Action {  // "/me" and "/slap"
        std::string text;
        bool operator==(const Action&) const = default;
    };
    struct Literal {  // a line beginning with "//", sent as text
        std::string text;
        bool operator==(const Literal&) const = default;
    };
    struct Nick {
        std::string nickname;
        bool operator==(const Nick&) const = default;
    };
    struct Whois {
        std::string nickname;
        bool operator==(const Whois&) const = default;
    };
    struct CTCP {
        std::string nickname;
        model::CTCP::Request request;
        bool operator==(const CTCP&) const = default;
    };
    struct Direct {  // "/msg": a private message, or opening the conversation without text
        std::string nickname;
        std::optional<std::string> text;
        bool operator==(const Direct&) const = default;
    };
    struct Raw {  // one IRC line without CR LF
        std::string line;
        bool operator==(const Raw&) const = default;
    };
    struct Disconnect {  // "/disconnect" and "/quit"
        bool operator==(const Disconnect&) const = default;
    };
    struct Help {
        bool operator==(const Help&) const = default;
    };

    using Value = std::variant<Join, Invite, Part, Close, Action, Literal, Nick, Whois, CTCP, Direct, Raw,
                               Disconnect, Help>;
    Value value;

    template <class Case>
    const Case* as() const {
        return std::get_if<Case>(&value);
    }
    template <class Case>
    bool is() const {
        return std::holds_alternative<Case>(value);
    }

    // Takes the typed line, leading "/" included. Refusals are 400 with a usage sentence, or
    // the sentence of the shared validator that refused a name.
    static Result<ClientCommand> parse(std::string_view text);

    // Takes an IRC line without the leading "/" and without CR LF.
    static Status validateRawLine(std::string_view line);

    bool operator==(const ClientCommand&) const = default;
};

}  // namespace velkin::model
