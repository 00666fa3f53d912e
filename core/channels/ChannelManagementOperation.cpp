/*
 * Turns a device's channel action into one IRC line, together with what is needed to recognise the
 * server's answer to it. `of` refuses fields foreign to the action, then tries topic, invite,
 * access lists, channel settings and member actions in that order, stopping at the first refusal.
 * The operation it returns keeps command, mode letter, sign and argument, and `confirms` later
 * compares an incoming message with those. What `of` stores as the argument must therefore be what
 * the server will echo.
 */
#include "core/channels/ChannelManagementOperation.h"

#include <algorithm>
#include <array>
#include <limits>

#include "core/channels/ChannelManagement.h"
#include "core/channels/ChannelMember.h"
#include "core/channels/ChannelModeState.h"
#include "core/channels/IRCMemberFeatures.h"
#include "core/model/IRCMessage.h"
#include "core/model/Validation.h"

namespace velkin::channels {

using model::ChannelManagementRequest;
using model::IRCCaseMapping;
using model::IRCMessage;

namespace {

using Operation = ChannelManagementOperation;

// The optional request fields one action may carry. This says only what is permitted; whether a
// field is also needed is checked later, in the action's own branch of `of`.
struct ManagementActionFields {
    std::string_view action;
    std::string_view fields;  // letters of text, enabled, limit, nickname, mask, mode
};

// t text, e enabled, l limit, n nickname, m mask, r mode (rank letter)
constexpr std::array<ManagementActionFields, 20> managementActionFields{{
    {"topic", "t"},
    {"inviteOnly", "e"},
    {"moderated", "e"},
    {"topicRestricted", "e"},
    {"secret", "e"},
    {"noExternalMessages", "e"},
    {"key", "et"},
    {"limit", "el"},
    {"op", "n"},
    {"deop", "n"},
    {"voice", "n"},
    {"devoice", "n"},
    {"invite", "n"},
    {"rank", "ner"},
    {"kick", "nt"},
    {"ban", "nm"},
    {"kickban", "nmt"},
    {"removeBan", "m"},
    {"removeException", "m"},
    {"removeInviteException", "m"},
}};

constexpr std::array<std::pair<std::string_view, char>, 7> managementSettingLetters{{
    {"inviteOnly", 'i'},
    {"moderated", 'm'},
    {"topicRestricted", 't'},
    {"secret", 's'},
    {"noExternalMessages", 'n'},
    {"key", 'k'},
    {"limit", 'l'},
}};

constexpr std::array<std::pair<std::string_view, char>, 3> managementListLetters{{
    {"removeBan", 'b'},
    {"removeException", 'e'},
    {"removeInviteException", 'I'},
}};

// An empty result means the action belongs to another family, which lets `of` try one table after
// the other and fall through to the member actions.
template <std::size_t N>
std::optional<char> managementLetter(const std::array<std::pair<std::string_view, char>, N>& table,
                                     std::string_view action) {
    for (const auto& [name, letter] : table)
        if (name == action) return letter;
    return std::nullopt;
}

// An access-list entry to remove is whatever the server listed, so only what would break
// the line is refused.
bool removableEntry(std::string_view mask) {
    if (mask.empty()) return false;
    for (unsigned char c : mask)
        if (c <= 0x20 || c == 0x7F || c == ',') return false;
    return true;
}

// A server may cut a topic or key to its advertised length; the echo then shows the
// requested text cut at that length (or a few bytes shorter, at a character boundary).
bool sameOrCut(std::string_view echoed, std::string_view requested, std::optional<std::size_t> limit) {
    if (echoed == requested) return true;
    if (!limit || requested.size() <= *limit || echoed.size() > *limit) return false;
    // A UTF-8 character has at most four bytes, so a cut at a character boundary loses at most
    // three. With a limit of 10, an echo of 7 to 10 bytes is accepted if the request starts with
    // it; one of 6 is not, since 6 + 4 does not exceed 10.
    return echoed.size() + 4 > *limit && requested.starts_with(echoed);
}

}  // namespace

Result<Operation> ChannelManagementOperation::of(const ChannelManagementRequest& request, std::string_view channel,
                                                 const ChannelModeState& state, const ChannelManagement& management,
                                                 const std::vector<ChannelMember>& members, IRCCaseMapping mapping) {
    const auto& action = request.action;
    const auto& text = request.text;
    const auto& enabled = request.enabled;
    const auto& limit = request.limit;
    const auto& nickname = request.nickname;
    const auto& mask = request.mask;
    const auto& mode = request.mode;
    auto entry = std::ranges::find(managementActionFields, action, &ManagementActionFields::action);
    if (entry == managementActionFields.end()) return APIError{400, "Unknown channel action."};
    std::string_view allowed = entry->fields;
    // A limit only goes with a limit being set.
    if (action == "limit" && enabled != std::optional<bool>(true)) allowed = "e";
    const std::array<std::pair<char, bool>, 6> present{{{'t', text.has_value()},
                                                        {'e', enabled.has_value()},
                                                        {'l', limit.has_value()},
                                                        {'n', nickname.has_value()},
                                                        {'m', mask.has_value()},
                                                        {'r', mode.has_value()}}};
    // Foreign fields are refused, not ignored: `ban` allows `n` and `m`, so a ban that also
    // carries a text gives 400. Turning a limit off with a number attached is refused in the same
    // way.
    for (auto [field, has] : present)
        if (has && allowed.find(field) == std::string_view::npos)
            return APIError{400, "Specify only fields belonging to this channel action."};

    const std::string name(channel);
    auto finish = [](Operation operation) -> Result<Operation> {
        if (!ChannelManagementRequest::fitsLine(operation.line)) return APIError{400, "This action exceeds the IRC line limit."};
        return operation;
    };

    // Topic and invite come before the operator check below because they have rights of their own,
    // `canEditTopic` and `canInvite`; moving them after it would also demand `canManageModes`.
    if (action == "topic") {
        if (!management.canEditTopic) return APIError{403, "You cannot edit this channel's topic with your current privileges."};
        if (!text) return APIError{400, "Specify topic text; use an empty string to clear it."};
        TRY(ChannelManagementRequest::topic(*text, channel));
        return finish({"TOPIC " + name + " :" + *text, "TOPIC", std::nullopt, std::nullopt, *text, std::nullopt});
    }
    if (action == "invite") {
        if (!management.canInvite)
            return APIError{403, "You need channel operator privileges to invite someone to this invite-only channel."};
        if (!nickname) return APIError{400, "Specify the nickname to invite."};
        TRY(model::Validation::serverNickname(*nickname));
        const auto folded = model::ircFold(*nickname, mapping);
        for (const auto& member : members)
            if (model::ircFold(member.nickname, mapping) == folded)
                return APIError{409, "That nickname is already in this channel."};
        return finish({"INVITE " + *nickname + " " + name, "INVITE", std::nullopt, std::nullopt, *nickname, std::nullopt});
    }
    if (!management.canManageModes) return APIError{403, "Channel operator privileges are required for this action."};

    if (auto list = managementLetter(managementListLetters, action)) {
        if (management.supportedListModes.find(*list) == std::string::npos)
            return APIError{403, "This channel access list is not supported by the server."};
        if (!mask) return APIError{400, "Specify an existing access-list mask."};
        if (!removableEntry(*mask)) return APIError{400, "Specify an existing access-list mask."};
        return finish({"MODE " + name + " -" + *list + " :" + *mask, "MODE", *list, false, *mask, std::nullopt});
    }

    if (auto letter = managementLetter(managementSettingLetters, action)) {
        if (management.supportedModes.find(*letter) == std::string::npos)
            return APIError{400, "This channel mode is not supported by the server."};
        if (!enabled) return APIError{400, "Specify whether this channel setting should be enabled."};
        const std::string change = std::string(*enabled ? "+" : "-") + *letter;
        if (*letter == 'k') {
            const APIError keyMissing{400, "Enter the channel password to change or remove it."};
            std::string key;
            // A typed key takes precedence, for setting and for removing alike. A removal with no
            // text or an empty one falls back to the key held in the channel state, and fails if
            // there is none, because the `-k` line sent here carries the key too.
            if (*enabled || (text && !text->empty())) {
                if (!text) return keyMissing;
                TRY(ChannelManagementRequest::key(*text));
                key = *text;
            } else {
                if (!state.key) return keyMissing;
                TRY(ChannelManagementRequest::joinLine(channel, state.key));
                key = *state.key;
            }
            return finish({"MODE " + name + " " + change + " :" + key, "MODE", 'k', *enabled, key, key});
        }
        if (*letter == 'l' && *enabled) {
            if (!limit || *limit < 1 || *limit > std::numeric_limits<std::int32_t>::max())
                return APIError{400, "The user limit must be between 1 and 2147483647."};
            auto value = std::to_string(*limit);
            return finish({"MODE " + name + " " + change + " " + value, "MODE", 'l', true, value, std::nullopt});
        }
        // Reached by the plain switches and by lifting a limit. Neither has a parameter, so the
        // argument stays empty and `confirms` goes by letter and sign alone.
        return finish({"MODE " + name + " " + change, "MODE", *letter, *enabled, std::nullopt, std::nullopt});
    }

    // The member actions: the roster row says what we may do to that member.
    if (!nickname) return APIError{400, "Specify a nickname for this action."};
    std::string actionKey = action;
    // This must be spelled as `managementActions` spells it: mode `h` with `enabled` true gives
    // `rank:+h`. An absent `enabled` counts as minus for this lookup and is refused further down.
    if (action == "rank") actionKey = std::string("rank:") + (enabled == std::optional<bool>(true) ? "+" : "-") + mode.value_or("");
    const auto folded = model::ircFold(*nickname, mapping);
    auto row =
        std::ranges::find_if(members, [&](const auto& m) { return model::ircFold(m.nickname, mapping) == folded; });
    // Beyond `canManageModes`, the row's own action list decides. A nickname not in the roster, a
    // row without a list and an empty roster all end in the same 403.
    if (row == members.end() || !row->actions || std::ranges::find(*row->actions, actionKey) == row->actions->end())
        return APIError{403, "This action is unavailable for that channel member."};
    // From here on the roster's spelling is used, not the device's: a request for `ANNA` sends
    // `anna` if the row says so.
    const std::string member = row->nickname;
    TRY(model::Validation::serverNickname(member));

    if (action == "kick" || action == "kickban") {
        const auto reason = text.value_or("");
        // The length 3 is given because the set begins with NUL; read as a plain C string it would
        // be empty, and no reason would be refused for its characters.
        if (reason.size() > 200 || reason.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos)
            return APIError{400, "Use a kick reason up to 200 bytes without NUL or line breaks."};
        if (action == "kick")
            return finish({"KICK " + name + " " + member + " :" + reason, "KICK", std::nullopt, std::nullopt, member,
                           std::nullopt});
    }
    if (action == "ban" || action == "kickban") {
        if (!mask) return APIError{400, "Review and specify the ban mask."};
        TRY(ChannelManagementRequest::banMask(*mask));
        return finish({"MODE " + name + " +b " + *mask, "MODE", 'b', true, *mask, std::nullopt});
    }
    if (action == "rank") {
        if (!mode || mode->size() != 1 || !std::isalpha(static_cast<unsigned char>((*mode)[0])) || !enabled)
            return APIError{400, "Choose a server-advertised channel rank."};
        const char letter = (*mode)[0];
        return finish({"MODE " + name + " " + (*enabled ? "+" : "-") + letter + " " + member, "MODE", letter, *enabled,
                       member, std::nullopt});
    }
    // Only op, deop, voice and devoice get here, since the other actions have returned. `deop`
    // takes the letter `o` without adding, which gives `MODE #c -o anna`.
    const bool adding = action == "op" || action == "voice";
    const char letter = action == "op" || action == "deop" ? 'o' : 'v';
    return finish({"MODE " + name + " " + (adding ? "+" : "-") + letter + " " + member, "MODE", letter, adding, member,
                   std::nullopt});
}

// An invitation is confirmed by a numeric from the server, the other commands by an echo of the
// command under our own nickname. The same change made by somebody else in the channel therefore
// confirms nothing.
bool ChannelManagementOperation::confirms(const IRCMessage& message, std::string_view channel, std::string_view nick,
                                          IRCCaseMapping mapping, const IRCMemberFeatures& features,
                                          std::optional<std::size_t> topicLength,
                                          std::optional<std::size_t> keyLength) const {
    const auto& p = message.parameters;
    auto same = [&](std::string_view a, std::string_view b) {
        return model::ircFold(a, mapping) == model::ircFold(b, mapping);
    };
    if (command == "INVITE") {
        // A prefix with `!` or `@` belongs to a user, while a server's is a bare name. The three
        // parameters of 341 are our nickname, the invited one and the channel.
        const bool fromServer = message.prefix && message.prefix->find_first_of("!@") == std::string::npos;
        return message.command == "341" && fromServer && p.size() == 3 && same(p[0], nick) &&
               same(p[1], argument.value_or("")) && same(p[2], channel);
    }
    auto sender = message.sender();
    if (message.command != command || !sender || !same(*sender, nick) || p.empty() || !same(p[0], channel)) return false;
    if (command == "TOPIC") return p.size() == 2 && argument && sameOrCut(p[1], *argument, topicLength);
    if (command == "KICK") return p.size() >= 2 && argument && same(p[1], *argument);
    if (command != "MODE" || p.size() < 2 || !mode || !adding) return false;
    const std::string letter(1, *mode);
    const bool prefixMode = std::ranges::find(features.prefixModes, letter) != features.prefixModes.end();
    // One echo may bundle several changes, so a change that does not fit is passed over and the
    // search goes on: in `+nt-m`, the removal of `m` is found third.
    for (const auto& change : features.changes(p[1], std::span(p).subspan(2))) {
        if (change.mode != letter || change.adding != *adding) continue;
        if (*mode == 'k') {
            // A channel has a single key, so its removal by us counts whatever argument the echo
            // shows.
            if (!change.adding) return true;
            if (change.argument && argument &&
                (*change.argument == "*" || sameOrCut(*change.argument, *argument, keyLength)))
                return true;
            continue;
        }
        // Rank modes name a member, so their argument is compared as a folded nickname and not
        // byte for byte.
        if (prefixMode) {
            if (change.argument && argument && same(*change.argument, *argument)) return true;
            continue;
        }
        // A mode without a parameter needs only letter and sign; a limit, a ban or a list removal
        // must also echo exactly the argument that was sent.
        if (!argument || change.argument == argument) return true;
    }
    return false;
}

}  // namespace velkin::channels
