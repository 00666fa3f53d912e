/*
 * Judges the texts of edits, reactions and deletions, and turns users and device actions into keys
 * that can be compared. Both kinds of key rest on compactJSONArray: MessageReactionActor::of
 * builds an actor key with it, and fingerprint hashes an array that includes the intent's
 * actorKey. The validators return an empty Status on success and an APIError with code 400 on
 * refusal. Nothing here keeps state between calls.
 */
#include "core/model/MessageInteractions.h"

#include <unicode/uchar.h>

#include <array>
#include <initializer_list>

#include "core/model/IRCMessageReference.h"
#include "core/model/Validation.h"
#include "core/platform/Crypto.h"
#include "core/platform/Unicode.h"

namespace velkin::model {

namespace unicode = platform::unicode;

namespace {

// These limits count UTF-8 bytes, except maximumReactionCharacters, which counts grapheme
// clusters.
constexpr std::size_t maximumEditBytes = 4000;
constexpr std::size_t maximumReactionBytes = 64;
constexpr std::size_t maximumReactionCharacters = 16;
constexpr std::size_t maximumReasonBytes = 300;
constexpr std::size_t maximumUsernameBytes = 128;
constexpr std::size_t maximumHostnameBytes = 255;

// The ICU macro turns the scalar's general category into a single bit, so one call can test for
// several categories at once.
bool interactionScalarIs(char32_t c, std::uint32_t mask) {
    return (U_GET_GC_MASK(static_cast<UChar32>(c)) & mask) != 0;
}

// Scalars that could hide or reorder what a reaction shows: bidirectional embeddings,
// overrides and isolates, line and paragraph separators, and C0/C1 controls.
bool forbiddenInReaction(char32_t c) {
    // These ranges are listed by hand because they belong to the format category, which the mask
    // below leaves out. Other format characters, such as the zero width joiner inside composed
    // emoji, stay allowed.
    if ((c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069)) return true;
    return interactionScalarIs(c, U_GC_CC_MASK | U_GC_ZL_MASK | U_GC_ZP_MASK);
}

// The output feeds actor keys and fingerprints, so a different escape for the same text would
// change both.
void appendJSONString(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    for (char c : text) {
        // The unsigned copy keeps bytes from 0x80 up out of the control branch, so UTF-8 sequences
        // are copied unchanged.
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '/': out += "\\/"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (byte < 0x20) {
                out += "\\u00";
                out += hex[byte >> 4];
                out += hex[byte & 0xF];
            } else {
                out += c;
            }
        }
    }
    out += '"';
}

}  // namespace

// An invalid nickname yields no actor even when an account is present. Without a valid account,
// both username and hostname are needed.
std::optional<MessageReactionActor> MessageReactionActor::of(const IRCUserIdentity& identity,
                                                             IRCCaseMapping mapping) {
    if (!Validation::serverNickname(identity.nickname)) return std::nullopt;
    // The leading "account" or "prefix" element keeps the two kinds of key apart, whatever texts
    // follow it.
    if (auto account = IRCMessageReference::validAccount(identity.account))
        return MessageReactionActor{MessageInteractions::compactJSONArray({"account", *account}), identity.nickname};
    if (!identity.username || !identity.hostname) return std::nullopt;
    if (!MessageInteractions::identityPart(*identity.username, maximumUsernameBytes) ||
        !MessageInteractions::identityPart(*identity.hostname, maximumHostnameBytes))
        return std::nullopt;
    // Nickname Bob, username Me and hostname Example.ORG give ["prefix","bob","Me","example.org"].
    // The nickname folds by the given mapping, the hostname always as ASCII, and the username
    // keeps its case.
    const std::string key = MessageInteractions::compactJSONArray(
        {"prefix", ircFold(identity.nickname, mapping), *identity.username,
         ircFold(*identity.hostname, IRCCaseMapping::ascii)});
    // The nickname keeps its original spelling, so two actors with equal keys can still compare
    // unequal as whole values.
    return MessageReactionActor{key, identity.nickname};
}

std::string_view toString(MessageInteractionReceiptState state) {
    switch (state) {
    case MessageInteractionReceiptState::pending: return "pending";
    case MessageInteractionReceiptState::applied: return "applied";
    case MessageInteractionReceiptState::failed: return "failed";
    case MessageInteractionReceiptState::removed: return "removed";
    }
    return "failed";
}

// Searching through toString keeps the spellings in one place, but a new state must also be added
// to this list. The match is exact, including case.
std::optional<MessageInteractionReceiptState> receiptStateFromString(std::string_view text) {
    for (auto state : {MessageInteractionReceiptState::pending, MessageInteractionReceiptState::applied,
                       MessageInteractionReceiptState::failed, MessageInteractionReceiptState::removed})
        if (toString(state) == text) return state;
    return std::nullopt;
}

std::string_view toString(MessageInteractionIntent::Kind kind) {
    switch (kind) {
    case MessageInteractionIntent::Kind::edit: return "edit";
    case MessageInteractionIntent::Kind::reaction: return "reaction";
    case MessageInteractionIntent::Kind::redaction: return "redaction";
    }
    return "edit";
}

std::optional<MessageInteractionIntent::Kind> intentKindFromString(std::string_view text) {
    using Kind = MessageInteractionIntent::Kind;
    for (auto kind : {Kind::edit, Kind::reaction, Kind::redaction})
        if (toString(kind) == text) return kind;
    return std::nullopt;
}

// The array form keeps field boundaries, so "a" and "bc" hash differently from "ab" and "c".
// clientId is left out, so a repeat under another id gives the same fingerprint.
std::string MessageInteractionIntent::fingerprint() const {
    const std::string id = std::to_string(messageId);
    // Absent, true and false give three different texts, so an action without the flag is distinct
    // from one that withdraws.
    const std::string_view activeText = !active ? "" : *active ? "true" : "false";
    const std::string json =
        MessageInteractions::compactJSONArray({conversationId, id, toString(kind), value, activeText, actorKey});
    return platform::base64Encode(platform::sha256(json));
}

namespace MessageInteractions {

bool identityPart(std::string_view text, std::size_t maximum) {
    if (text.empty() || text.size() > maximum) return false;
    for (char32_t c : unicode::scalars(text))
        if (unicode::isWhitespaceOrLineBreak(c) || unicode::isControl(c)) return false;
    return true;
}

Status validateEdit(std::string_view text) {
    // The explicit length 3 is needed because the set starts with NUL; without it the view would
    // be empty and match nothing.
    if (text.empty() || text.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos)
        return APIError{400, "Message must contain text without NUL or line breaks."};
    if (text.size() > maximumEditBytes) return APIError{400, "The edited message is too long."};
    return {};
}

Status validateReaction(std::string_view value) {
    const APIError refused{400, "Choose a reaction of up to 16 characters and 64 bytes without control characters."};
    // UTF-8 validity is settled before the graphemes are counted and the scalars decoded.
    if (value.empty() || value.size() > maximumReactionBytes || !unicode::isValidUTF8(value)) return refused;
    // Sixteen four-byte emoji just fit both limits, while seventeen ASCII letters fail here at
    // only 17 bytes.
    if (unicode::graphemeCount(value) > maximumReactionCharacters) return refused;
    if (unicode::trimWhitespace(value).empty()) return refused;
    const std::u32string scalars = unicode::scalars(value);
    bool visible = false;
    for (char32_t c : scalars) {
        if (forbiddenInReaction(c)) return refused;
        // At least one scalar must lie outside the format category, so a value made only of zero
        // width joiners is refused.
        if (!interactionScalarIs(c, U_GC_CF_MASK)) visible = true;
    }
    if (!visible) return refused;
    return {};
}

std::optional<platform::WallTime> date(std::string_view text) { return platform::parseMessageTime(text); }

bool canEdit(const MessageInteractionTarget& target, const MessageInteractionContext& context) {
    if (!context.isChannel || !context.canEdit) return false;
    // validateEdit refuses line breaks, so an edit could not reproduce a message of several lines.
    if (target.message.text.find('\n') != std::string::npos) return false;
    auto account = IRCMessageReference::validAccount(context.account);
    // A target without a recorded account cannot be edited, and the two accounts must match byte
    // for byte.
    return account && target.serverAccount && *target.serverAccount == *account;
}

// The texts a and b/c give ["a","b\/c"] without spaces; an empty list gives [].
std::string compactJSONArray(std::initializer_list<std::string_view> texts) {
    std::string json = "[";
    bool first = true;
    for (std::string_view text : texts) {
        if (!first) json += ',';
        first = false;
        appendJSONString(json, text);
    }
    json += ']';
    return json;
}

}  // namespace MessageInteractions

namespace MessageRedactions {

// Both an absent and an empty reason are accepted; the limit counts bytes, not characters.
Status validateReason(const std::optional<std::string>& reason) {
    if (!reason) return {};
    if (reason->size() > maximumReasonBytes || unicode::containsControl(*reason))
        return APIError{400, "Use a deletion reason of up to 300 bytes without control characters."};
    return {};
}

}  // namespace MessageRedactions

}  // namespace velkin::model
