/*
 * Keeps a channel's simple modes current and derives from them what the own user may see and do.
 * receive folds parsed changes into the flags, key and limit; presentation joins that state with
 * the server's announced modes and the own prefixes into a ChannelManagement, which write turns
 * into JSON. The set of live modes settles conflicts between the two sources: once a live line has
 * touched a mode, a snapshot no longer decides it. The operator check and the ban mask are static
 * and read no channel state.
 */
#include "core/channels/ChannelModeState.h"

#include <algorithm>
#include <charconv>
#include <string_view>

#include "core/channels/ChannelMember.h"
#include "core/model/ChannelManagementRequest.h"
#include "core/platform/JSON.h"
#include "core/platform/Unicode.h"

namespace velkin::channels {

namespace bj = boost::json;

namespace {

// The order here is also the order of the letters in supportedModes: a server with all but 'n'
// gives "imtskl".
constexpr std::string_view trackedModes = "imtsnkl";

bool tracked(const ModeCharacter& mode) {
    return mode.size() == 1 && trackedModes.find(mode.front()) != std::string_view::npos;
}

// A hidden key ("*") or none at all says the key exists, not what it is.
bool revealsKey(const std::optional<std::string>& argument) {
    return argument && !argument->empty() && *argument != "*";
}

// The whole argument must be one number of 1 or more: "50" gives 50, while "50x" (digits left
// over), "0", "-3" and a number too large for 64 bits give none.
std::optional<std::int64_t> positiveInteger(const std::optional<std::string>& argument) {
    if (!argument || argument->empty()) return std::nullopt;
    std::int64_t value = 0;
    const char* first = argument->data();
    const char* last = first + argument->size();
    auto [end, error] = std::from_chars(first, last, value);
    if (error != std::errc() || end != last || value <= 0) return std::nullopt;
    return value;
}

// The best position in PREFIX among the member's prefix symbols; none without any.
std::optional<std::size_t> prefixSymbolRank(const ChannelMember& member, const IRCMemberFeatures& features) {
    std::optional<std::size_t> best;
    for (auto symbol : platform::unicode::graphemes(member.prefixes)) {
        auto found = std::ranges::find(features.prefixSymbols, symbol);
        if (found == features.prefixSymbols.end()) continue;
        const auto position = static_cast<std::size_t>(found - features.prefixSymbols.begin());
        if (!best || position < *best) best = position;
    }
    return best;
}

// '!' and '@' divide a mask, '*' and '?' are wildcards, and a comma, colon or space can end or
// split an IRC parameter, so a part holding one of them cannot be used literally.
bool plainMaskPart(const std::optional<std::string>& part) {
    return part && !part->empty() && part->find_first_of("!*?@,: ") == std::string::npos;
}

std::string supported(std::string_view candidates, const IRCMemberFeatures& features, auto groupOf) {
    std::string result;
    for (char mode : candidates)
        if (features.channelModeGroups[groupOf(mode)].contains(std::string(1, mode))) result += mode;
    return result;
}

}  // namespace

// A missing limit leaves its key out rather than writing null, and the channel key itself is not
// written, just whether there is one.
void ChannelManagement::write(platform::json::Writer& out) const {
    out.beginObject();
    out.key("modesKnown");
    out.boolean(modesKnown);
    out.key("supportedModes");
    out.string(supportedModes);
    out.key("inviteOnly");
    out.boolean(inviteOnly);
    out.key("moderated");
    out.boolean(moderated);
    out.key("topicRestricted");
    out.boolean(topicRestricted);
    out.key("secret");
    out.boolean(secret);
    out.key("noExternalMessages");
    out.boolean(noExternalMessages);
    out.key("supportedListModes");
    out.string(supportedListModes);
    out.key("hasKey");
    out.boolean(hasKey);
    if (userLimit) {
        out.key("userLimit");
        out.integer(*userLimit);
    }
    out.key("canEditTopic");
    out.boolean(canEditTopic);
    out.key("canManageModes");
    out.boolean(canManageModes);
    out.key("canManageBans");
    out.boolean(canManageBans);
    out.key("canInvite");
    out.boolean(canInvite);
    out.endObject();
}

void ChannelModeState::receive(const std::vector<IRCMemberFeatures::Change>& changes, bool initial, bool complete) {
    // Taken before the snapshot branch clears the key. With "abc" from our JOIN and a snapshot
    // saying +k with "*", the key is reset and then restored to "abc"; a snapshot without +k
    // leaves it cleared.
    const auto keyBefore = key;
    if (initial) {
        if (known) return;
        // An incomplete snapshot is still applied but leaves this false, so that a later one can
        // replace it.
        known = complete;
        // A snapshot lists the modes that are set, so whatever it does not repeat must go, except
        // where a live line has already spoken.
        std::erase_if(flags, [&](char mode) { return !liveModes.contains(mode); });
        if (!liveModes.contains('k')) key.reset();
        if (!liveModes.contains('l')) limit.reset();
    }
    for (const auto& change : changes) {
        if (!tracked(change.mode)) continue;
        const char mode = change.mode.front();
        if (initial && liveModes.contains(mode)) continue;
        if (!initial) liveModes.insert(mode);
        if (change.adding)
            flags.insert(mode);
        else
            flags.erase(mode);
        if (mode == 'k') key = !change.adding ? std::nullopt : revealsKey(change.argument) ? change.argument : keyBefore;
        if (mode == 'l') limit = change.adding ? positiveInteger(change.argument) : std::nullopt;
    }
}

ChannelManagement ChannelModeState::presentation(bool joined, const std::optional<std::string>& ownPrefixes,
                                                 const IRCMemberFeatures& features) const {
    const bool ownEntry = joined && ownPrefixes.has_value();
    const bool operatorRights = ownEntry && isOperator(ChannelMember{.prefixes = *ownPrefixes}, features);
    const auto& groups = features.channelModeGroups;

    ChannelManagement view;
    view.modesKnown = known;
    // The number is the CHANMODES group a letter must be listed in to count: the key in group 1,
    // the limit in 2, the plain flags in 3.
    view.supportedModes = supported(trackedModes, features, [](char mode) {
        return mode == 'k' ? 1 : mode == 'l' ? 2 : 3;
    });
    view.inviteOnly = flags.contains('i');
    view.moderated = flags.contains('m');
    view.topicRestricted = flags.contains('t');
    view.secret = flags.contains('s');
    view.noExternalMessages = flags.contains('n');
    view.supportedListModes = supported("beI", features, [](char) { return 0; });
    // Read from the flag and not from the stored key, which may be hidden, or known from our JOIN
    // before any mode was reported.
    view.hasKey = flags.contains('k');
    view.userLimit = limit;
    view.canManageModes = operatorRights;
    view.canManageBans = operatorRights && groups[0].contains("b");
    // Without our own entry nothing says the server would take a topic from us.
    view.canEditTopic = operatorRights || (ownEntry && known && !flags.contains('t'));
    // While the modes are unknown the server decides whether an invitation goes through.
    view.canInvite = joined && (operatorRights || !known || !flags.contains('i'));
    return view;
}

// A lower position is a higher rank. With "o" at position 2, a member whose best symbol is at 0
// passes and one at 3 does not; without an "o" mode nobody does.
bool ChannelModeState::isOperator(const ChannelMember& member, const IRCMemberFeatures& features) {
    auto operatorRank = features.rank("o");
    if (!operatorRank) return false;
    auto memberRank = prefixSymbolRank(member, features);
    return memberRank && *memberRank <= *operatorRank;
}

std::string ChannelModeState::banMask(const ChannelMember& member) {
    return banMask(member.nickname, member.username, member.hostname);
}

std::string ChannelModeState::banMask(std::string_view nickname, const std::optional<std::string>& username,
                                      const std::optional<std::string>& hostname) {
    if (plainMaskPart(username) && plainMaskPart(hostname)) {
        std::string mask = "*!" + *username + "@" + *hostname;
        if (model::ChannelManagementRequest::banMask(mask)) return mask;
    }
    return std::string(nickname) + "!*@*";
}

}  // namespace velkin::channels
