/*
 * Translates between IRC lines and edit, reaction and redaction actions. Reading chooses by
 * command and yields nothing when a rule is broken; writing through line() checks the action first
 * and reports an error instead. Edits and reactions travel as tags of a TAGMSG, built by tags()
 * and joined by tagmsgLine, while a redaction is a REDACT command with its id as a parameter. Tag
 * values are held unescaped and are escaped only while a line is composed.
 */
#include "core/model/IRCMessageInteraction.h"

#include "core/model/IRCMessage.h"
#include "core/model/MessageInteractions.h"
#include "core/platform/Unicode.h"

namespace velkin::model {

namespace unicode = platform::unicode;

namespace {

constexpr std::size_t maximumActionIDBytes = 1024;
constexpr std::size_t maximumActionTagBytes = 4094;
constexpr std::size_t maximumRedactTargetBytes = 200;

bool usableActionID(std::string_view id) {
    return !id.empty() && id.size() <= maximumActionIDBytes && !unicode::containsControl(id);
}

// Matters for redactions only: there the id is a plain parameter that a space would split, whereas
// in a tag a space is escaped.
bool holdsWhitespace(std::string_view text) {
    for (char32_t c : unicode::scalars(text))
        if (unicode::isWhitespaceOrLineBreak(c)) return true;
    return false;
}

std::optional<std::string> actionTag(const IRCMessage& message, std::string_view key) {
    auto found = message.tags.find(key);
    if (found == message.tags.end()) return std::nullopt;
    return found->second;
}

// The inverse of unescapeTagValue: "a;b c" becomes "a\:b\sc". An unescaped ";" would end the tag
// early, and a space would end the whole tag section.
std::string escapeActionTagValue(std::string_view value) {
    std::string escaped;
    escaped.reserve(value.size());
    for (char c : value) {
        switch (c) {
        case '\\': escaped += "\\\\"; break;
        case ';': escaped += "\\:"; break;
        case ' ': escaped += "\\s"; break;
        case '\r': escaped += "\\r"; break;
        case '\n': escaped += "\\n"; break;
        default: escaped += c;
        }
    }
    return escaped;
}

std::optional<IRCMessageInteraction> readRedact(const IRCMessage& message) {
    const auto& parameters = message.parameters;
    // Target, id and an optional reason. The target is not examined here, and an empty reason is
    // kept as present but empty.
    if (parameters.size() != 2 && parameters.size() != 3) return std::nullopt;
    const std::string& id = parameters[1];
    // The id can still hold a space when it is the trailing parameter, as in "REDACT #a :x y".
    if (!usableActionID(id) || holdsWhitespace(id)) return std::nullopt;
    std::optional<std::string> reason;
    if (parameters.size() == 3) reason = parameters[2];
    return IRCMessageInteraction{IRCMessageInteraction::Redact{id, std::move(reason)}};
}

std::optional<IRCMessageInteraction> readTagmsg(const IRCMessage& message) {
    if (message.parameters.size() != 1 || message.tags.empty()) return std::nullopt;
    const auto editID = actionTag(message, "+draft/edit");
    const auto editText = actionTag(message, "+draft/edit-text");
    const auto react = actionTag(message, "+draft/react");
    const auto unreact = actionTag(message, "+draft/unreact");
    // Tags that ask for two different actions at once give no action at all, rather than one
    // chosen by order.
    if ((editID || editText) && (react || unreact)) return std::nullopt;
    if (react && unreact) return std::nullopt;
    // An edit needs both tags. An incomplete or invalid one falls through, but as the reaction
    // tags are known to be absent by then, it ends without a result.
    if (editID && usableActionID(*editID) && editText && MessageInteractions::validateEdit(*editText))
        return IRCMessageInteraction{IRCMessageInteraction::Edit{*editID, *editText}};

    auto replyID = actionTag(message, "+reply");
    // The draft name is consulted only when "+reply" is absent; an unusable "+reply" is not
    // replaced by it.
    if (!replyID) replyID = actionTag(message, "+draft/reply");
    if (!replyID || !usableActionID(*replyID)) return std::nullopt;
    if (react && MessageInteractions::validateReaction(*react))
        return IRCMessageInteraction{IRCMessageInteraction::Reaction{*replyID, *react, true}};
    if (unreact && MessageInteractions::validateReaction(*unreact))
        return IRCMessageInteraction{IRCMessageInteraction::Reaction{*replyID, *unreact, false}};
    return std::nullopt;
}

Result<std::string> tagmsgLine(const std::map<std::string, std::string>& actionTags, std::string_view target,
                               std::string_view label) {
    std::map<std::string, std::string> tags = actionTags;  // ordered by key, byte order
    // "+" sorts before letters, so the label comes last: "@+draft/react=x;+reply=m1;label=7 TAGMSG
    // #a".
    tags["label"] = std::string(label);
    std::string joined;
    for (const auto& [key, value] : tags) {
        if (!joined.empty()) joined += ';';
        joined += key;
        joined += '=';
        joined += escapeActionTagValue(value);
    }
    const APIError tooLong{400, "This message action exceeds the IRC tag limit."};
    // Measured after escaping and without the "@" and the closing space, so 2100 semicolons in a
    // value already take 4200 bytes and fail.
    if (joined.size() > maximumActionTagBytes) return tooLong;
    // The command has its own limit apart from the tags: "TAGMSG " takes 7 of 510 bytes and leaves
    // 503 for the target.
    if (std::string_view("TAGMSG ").size() + target.size() > IRCMessage::maximumLineBytes) return tooLong;
    return "@" + joined + " TAGMSG " + std::string(target);
}

}  // namespace

std::optional<IRCMessageInteraction> IRCMessageInteraction::read(const IRCMessage& message) {
    if (message.command == "REDACT") return readRedact(message);
    if (message.command == "TAGMSG") return readTagmsg(message);
    return std::nullopt;
}

const std::string& IRCMessageInteraction::serverId() const {
    // The explicit return type keeps this a reference into the held action instead of a copy that
    // would be gone on return; it is valid only while that action is unchanged.
    return std::visit([](const auto& value) -> const std::string& { return value.serverId; }, action);
}

std::map<std::string, std::string> IRCMessageInteraction::tags() const {
    if (const auto* edit = std::get_if<Edit>(&action))
        return {{"+draft/edit", edit->serverId}, {"+draft/edit-text", edit->text}};
    if (const auto* reaction = std::get_if<Reaction>(&action))
        return {{"+reply", reaction->serverId}, {reaction->active ? "+draft/react" : "+draft/unreact", reaction->value}};
    // A redaction has no tags of its own.
    return {};
}

Result<std::string> IRCMessageInteraction::line(std::string_view target, std::string_view label) const {
    if (!usableActionID(serverId())) return APIError{409, "This message has no usable server identity."};
    if (const auto* edit = std::get_if<Edit>(&action)) {
        TRY(MessageInteractions::validateEdit(edit->text));
        return tagmsgLine(tags(), target, label);
    }
    if (const auto* reaction = std::get_if<Reaction>(&action)) {
        TRY(MessageInteractions::validateReaction(reaction->value));
        return tagmsgLine(tags(), target, label);
    }
    const auto& redact = std::get<Redact>(action);
    TRY(MessageRedactions::validateReason(redact.reason));
    if (holdsWhitespace(redact.serverId) || !MessageInteractions::identityPart(target, maximumRedactTargetBytes))
        return APIError{400, "Invalid deletion target."};
    std::string command = "REDACT " + std::string(target) + " " + redact.serverId;
    // An empty reason is left out like an absent one, so reading the line back gives no reason.
    // The ":" lets the reason contain spaces.
    if (redact.reason && !redact.reason->empty()) command += " :" + *redact.reason;
    // The label tag is added afterwards and does not count towards this limit.
    if (command.size() > IRCMessage::maximumLineBytes)
        return APIError{400, "The deletion request exceeds the IRC line limit."};
    return "@label=" + escapeActionTagValue(label) + " " + command;
}

}  // namespace velkin::model
