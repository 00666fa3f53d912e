#pragma once
// One IRCv3 message action as it travels over IRC: an edit ("+draft/edit" and
// "+draft/edit-text"), a reaction or its withdrawal ("+draft/react" or "+draft/unreact" with
// "+reply"), or a deletion (REDACT). The same value reads an incoming line and writes the
// labelled outgoing one. No state, no input or output.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/platform/APIError.h"

namespace velkin::model {

struct IRCMessage;

struct IRCMessageInteraction {
    struct Redact {
        std::string serverId;
        std::optional<std::string> reason;
        bool operator==(const Redact&) const = default;
    };
    struct Edit {
        std::string serverId;
        std::string text;
        bool operator==(const Edit&) const = default;
    };
    struct Reaction {
        std::string serverId;
        std::string value;
        bool active = true;  // false withdraws the reaction
        bool operator==(const Reaction&) const = default;
    };

    std::variant<Redact, Edit, Reaction> action;

    // No action for a line that is not a well-formed one; never an error.
    static std::optional<IRCMessageInteraction> read(const IRCMessage& message);

    const std::string& serverId() const;
    std::map<std::string, std::string> tags() const;

    // The complete line without its CR LF, or why it cannot be sent.
    Result<std::string> line(std::string_view target, std::string_view label) const;

    bool operator==(const IRCMessageInteraction&) const = default;
};

}  // namespace velkin::model
