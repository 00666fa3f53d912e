/*
 * Carries the channel roster between JSON text and values, and works out what the own user may do
 * to a member. `ChannelMembersJSON` keeps a roster as finished text, and `decoded` reads it back
 * through the same `fromJSON` functions, so the keys written and read must agree. The
 * `managementActions` overloads narrow down to the last one, which needs only prefixes. Device
 * requests are matched against the names it returns, so a changed spelling here would get those
 * actions refused.
 */
#include "core/channels/ChannelMember.h"

#include <algorithm>

#include "core/platform/JSON.h"
#include "core/platform/Unicode.h"

namespace velkin::channels {

namespace json = platform::json;

const ChannelMembers ChannelMembers::unavailable{};

Result<ChannelMember> ChannelMember::fromJSON(const boost::json::value& value) {
    ChannelMember member;
    json::Fields fields(value);
    fields.required("nickname", member.nickname)
        .required("prefixes", member.prefixes)
        .optional("account", member.account)
        .optional("awayMessage", member.awayMessage)
        .optional("username", member.username)
        .optional("hostname", member.hostname)
        .optional("realname", member.realname)
        .optional("suggestedBanMask", member.suggestedBanMask)
        .optional("away", member.away)
        .optional("bot", member.bot)
        .optional("avatars", member.avatars)
        .optional("actions", member.actions);
    return fields.finish(std::move(member));
}

Result<ChannelMembers> ChannelMembers::fromJSON(const boost::json::value& value) {
    ChannelMembers members;
    json::Fields fields(value);
    fields.required("items", members.items).required("complete", members.complete);
    return fields.finish(std::move(members));
}

ChannelMembersJSON ChannelMembersJSON::of(const ChannelMembers& members) {
    ChannelMembersJSON list;
    platform::json::Writer out(list.text);
    out.beginObject();
    out.key("items");
    out.beginArray();
    for (const auto& item : members.items) ChannelMemberView::of(item).write(out);
    out.endArray();
    out.key("complete");
    out.boolean(members.complete);
    out.endObject();
    return list;
}

Result<ChannelMembers> ChannelMembersJSON::decoded() const {
    auto value = TRY(json::parse(text));
    return ChannelMembers::fromJSON(value);
}

// The values go in by position and several neighbours are optional texts, so a swapped pair could
// compile and end up under the wrong key.
ChannelMemberView ChannelMemberView::of(const ChannelMember& m) {
    return ChannelMemberView{m.nickname, m.prefixes, m.account, m.away, m.awayMessage, m.username,
                             m.hostname, m.realname, m.avatars, m.bot, m.actions, m.suggestedBanMask};
}

void ChannelMemberView::write(platform::json::Writer& out) const {
    auto text = [&](std::string_view key, const std::optional<std::string>& value) {
        if (!value) return;
        out.key(key);
        out.string(*value);
    };
    auto flag = [&](std::string_view key, const std::optional<bool>& value) {
        if (!value) return;
        out.key(key);
        out.boolean(*value);
    };
    out.beginObject();
    out.key("nickname");
    out.string(nickname);
    out.key("prefixes");
    out.string(prefixes);
    text("account", account);
    flag("away", away);
    text("awayMessage", awayMessage);
    text("username", username);
    text("hostname", hostname);
    text("realname", realname);
    // An empty list and an absent one differ: empty is written as `[]`, absent leaves the key out.
    // The same holds for `actions` below, where `[]` says that nothing may be done to this member.
    if (avatars) {
        out.key("avatars");
        out.beginArray();
        for (const auto& avatar : *avatars) avatar.write(out);
        out.endArray();
    }
    flag("bot", bot);
    if (actions) {
        out.key("actions");
        out.beginArray();
        for (const auto& action : *actions) out.string(action);
        out.endArray();
    }
    text("suggestedBanMask", suggestedBanMask);
    out.endObject();
}

// The rank is a position in `prefixSymbols`, and a lower position stands higher. With the symbols
// `@`, `%`, `+`, the prefixes `+%` have positions 2 and 1, so the result is 1. Unknown symbols are
// skipped, and a member without a known one has no rank.
std::optional<std::size_t> memberRank(std::string_view prefixes, const IRCMemberFeatures& features) {
    std::optional<std::size_t> best;
    for (auto c : platform::unicode::graphemes(prefixes)) {
        auto it = std::ranges::find(features.prefixSymbols, c);
        if (it == features.prefixSymbols.end()) continue;
        auto position = static_cast<std::size_t>(it - features.prefixSymbols.begin());
        if (!best || position < *best) best = position;
    }
    return best;
}

std::vector<std::string> managementActions(const ChannelMember& target, const ChannelMember& own,
                                           const IRCMemberFeatures& features, model::IRCCaseMapping mapping) {
    return managementActions(target.nickname, target.prefixes, own, features, mapping);
}

std::vector<std::string> managementActions(std::string_view targetNickname, std::string_view targetPrefixes,
                                           const ChannelMember& own, const IRCMemberFeatures& features,
                                           model::IRCCaseMapping mapping) {
    const bool targetIsOwn = model::ircFold(targetNickname, mapping) == model::ircFold(own.nickname, mapping);
    return managementActions(targetPrefixes, targetIsOwn, own.prefixes, features);
}

std::vector<std::string> managementActions(std::string_view targetPrefixes, bool targetIsOwn,
                                           std::string_view ownPrefixes, const IRCMemberFeatures& features) {
    const auto operatorRank = features.rank("o");
    const auto ownRank = memberRank(ownPrefixes, features);
    const auto targetRank = memberRank(targetPrefixes, features);
    // Nothing is offered when the operator rank is unknown, when we stand below it or when the
    // target stands above us. An equal target is allowed, and so is one without a rank.
    if (!operatorRank || !ownRank || *ownRank > *operatorRank || (targetRank && *targetRank < *ownRank)) return {};

    std::vector<std::string> actions;
    auto heldSymbols = platform::unicode::graphemes(targetPrefixes);
    // Starting at our own rank keeps higher ones out of the offer. Modes and symbols are parallel
    // lists, so `p` indexes both. With modes `o`, `h`, `v` for `@`, `%`, `+`, an own `@` and a
    // target `+` give `op`, `rank:+h`, `devoice`.
    for (std::size_t p = *ownRank; p < features.prefixModes.size(); ++p) {
        const auto& mode = features.prefixModes[p];
        if (mode.size() != 1 || !((mode[0] >= 'a' && mode[0] <= 'z') || (mode[0] >= 'A' && mode[0] <= 'Z'))) continue;
        const bool held = std::ranges::find(heldSymbols, std::string_view(features.prefixSymbols[p])) != heldSymbols.end();
        if (mode == "o") actions.emplace_back(held ? "deop" : "op");
        else if (mode == "v") actions.emplace_back(held ? "devoice" : "voice");
        else actions.push_back(std::string("rank:") + (held ? "-" : "+") + mode);
    }
    // Our own row keeps its rank changes but gets no kick or ban. For others, the bans also need
    // `b` in the first group of channel modes.
    if (!targetIsOwn) {
        actions.emplace_back("kick");
        if (features.channelModeGroups[0].contains("b")) {
            actions.emplace_back("ban");
            actions.emplace_back("kickban");
        }
    }
    return actions;
}

}  // namespace velkin::channels
