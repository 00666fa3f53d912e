/*
 * Keeps a connection's channel memberships in the order they were added, with indexes by channel
 * name, id and roster nickname beside the list. `add` subscribes to each roster, whose callbacks
 * keep the nickname index and the set of collecting rosters current; `remove` undoes all of it.
 * The indexes hold raw pointers, so the list's shared ownership must outlast each entry. The name
 * index follows the network's case mapping and is rebuilt lazily, while the nickname index is
 * folded as rfc1459 throughout.
 */
#include "core/irc/IRCChannelMemberships.h"

#include <algorithm>

namespace velkin::irc {

// The roster callbacks capture `this`, so they are cleared before a later roster change could call
// into a destroyed list.
IRCChannelMemberships::~IRCChannelMemberships() {
    // A membership a report still holds may outlive the list.
    for (const auto& membership : list) membership->roster.listen({});
}

void IRCChannelMemberships::dropNameIndex() const {
    byName.clear();
    indexedMapping.reset();
}

// Names are indexed only under the mapping they were folded with; under another, the index
// is dropped and built anew at the next lookup.
void IRCChannelMemberships::add(Shared membership) {
    if (indexedMapping == mapping)
        byName[model::ircFold(membership->name, mapping)].push_back(membership.get());
    else
        dropNameIndex();
    byID[membership->id].push_back(membership.get());
    listed.insert(membership.get());
    noteKeys(*membership);
    auto* m = membership.get();
    // Set before any roster key is indexed, because `indexRosterKey` finds its place by this
    // number.
    m->sequence = ++added;
    // The roster may already hold members or be collecting, and `listen` is only set below, so the
    // present state is copied in first.
    m->roster.forEachKey([&](const std::string& key) { indexRosterKey(*m, key, true); });
    if (m->roster.collecting()) collecting.insert(m);
    m->roster.listen({
        .member = [this, m](const std::string& key, bool held) { indexRosterKey(*m, key, held); },
        .collecting =
            [this, m](bool isCollecting) {
                if (isCollecting)
                    collecting.insert(m);
                else
                    collecting.erase(m);
            },
    });
    list.push_back(std::move(membership));
}

void IRCChannelMemberships::remove(const IRCChannelMembership& membership) {
    // Also the guard against a second removal, which would otherwise disturb indexes that no
    // longer hold the membership.
    if (!listed.erase(&membership)) return;
    // Whoever still holds it may read it, but its roster no longer speaks for this list.
    auto& held = const_cast<IRCChannelMembership&>(membership);
    held.roster.listen({});
    held.roster.forEachKey([&](const std::string& key) { indexRosterKey(held, key, false); });
    collecting.erase(&held);
    keyedMemberships.erase(&membership);
    auto drop = [&](auto& index, const std::string& key) {
        auto bucket = index.find(key);
        if (bucket == index.end()) return;
        std::erase(bucket->second, &membership);
        // Emptied buckets must go: `withID` takes the front of whatever bucket it finds.
        if (bucket->second.empty()) index.erase(bucket);
    };
    if (indexedMapping == mapping)
        drop(byName, model::ircFold(membership.name, mapping));
    else
        dropNameIndex();
    drop(byID, membership.id);
    // Comes last, since the list may hold the final reference and the steps above still read the
    // membership.
    std::erase_if(list, [&](const auto& m) { return m.get() == &membership; });
}

// The name index is left as it is; `named` sees that the mappings differ and rebuilds it.
void IRCChannelMemberships::setCaseMapping(model::IRCCaseMapping newMapping) { mapping = newMapping; }

void IRCChannelMemberships::noteKeys(const IRCChannelMembership& membership) {
    // `add` must put the membership into `listed` before calling this, or its keys would go
    // unnoticed.
    if (listed.contains(&membership) && (membership.joinKey || membership.modes.key))
        keyedMemberships.insert(&membership);
}

void IRCChannelMemberships::indexRosterKey(IRCChannelMembership& membership, const std::string& key, bool held) {
    // rfc1459 also folds "[", "]" and "\" to "{", "}" and "|", so nicknames that are distinct
    // under ASCII rules may share a bucket. A lookup can thus return too many memberships but does
    // not miss one over the mapping.
    auto nickname = model::ircFold(key, model::IRCCaseMapping::rfc1459);
    // Each list stays in list order: a user in every channel leaves them all in one quit
    // without a search through the list for each.
    auto at = [&](std::vector<IRCChannelMembership*>& holders) {
        return std::ranges::lower_bound(holders, membership.sequence, {}, &IRCChannelMembership::sequence);
    };
    if (held) {
        auto& holders = byNickname[std::move(nickname)];
        holders.insert(at(holders), &membership);
        return;
    }
    auto bucket = byNickname.find(nickname);
    if (bucket == byNickname.end()) return;
    auto& holders = bucket->second;
    // Takes out one entry per key. If a roster holds both "a[" and "a{", its membership stands
    // twice in the bucket, and losing one key leaves the other entry.
    if (auto it = at(holders); it != holders.end() && *it == &membership) holders.erase(it);
    if (holders.empty()) byNickname.erase(bucket);
}

// The result refers into the index, so copy it before adding or removing memberships or looking up
// under a changed mapping.
const std::vector<IRCChannelMembership*>& IRCChannelMemberships::named(std::string_view channel) const {
    static const std::vector<IRCChannelMembership*> none;
    if (indexedMapping != mapping) {
        dropNameIndex();
        for (const auto& m : list) byName[model::ircFold(m->name, mapping)].push_back(m.get());
        indexedMapping = mapping;
    }
    auto found = byName.find(model::ircFold(channel, mapping));
    return found == byName.end() ? none : found->second;
}

IRCChannelMembership* IRCChannelMemberships::withID(std::string_view id) const {
    auto found = byID.find(std::string(id));
    return found == byID.end() ? nullptr : found->second.front();
}

IRCChannelMemberships::Shared IRCChannelMemberships::shared(const IRCChannelMembership* membership) const {
    // The pointer is looked up by address before it is dereferenced, so one whose membership has
    // left the list gives null.
    if (!membership || !listed.contains(membership)) return nullptr;
    return const_cast<IRCChannelMembership*>(membership)->shared_from_this();
}

std::vector<IRCChannelMembership*> IRCChannelMemberships::rosterHolders(std::string_view nickname) const {
    std::vector<IRCChannelMembership*> holders;
    if (auto bucket = byNickname.find(model::ircFold(nickname, model::IRCCaseMapping::rfc1459));
        bucket != byNickname.end())
        holders = bucket->second;
    // Entries of one membership are adjacent because the bucket is sorted by sequence, so `unique`
    // removes every repeat.
    holders.erase(std::unique(holders.begin(), holders.end()), holders.end());
    return holders;
}

// A roster still collecting may not list the nickname yet, so each of those is a candidate too.
// The caller has to check the roster itself.
std::vector<IRCChannelMembership*> IRCChannelMemberships::nicknameCandidates(std::string_view nickname) const {
    auto candidates = rosterHolders(nickname);
    if (collecting.empty()) return candidates;
    const auto holders = static_cast<std::ptrdiff_t>(candidates.size());
    candidates.insert(candidates.end(), collecting.begin(), collecting.end());
    // The merge needs both halves sorted by sequence: holders 2, 5 and collecting 3, 5 become 2,
    // 3, 5, 5, and `unique` leaves 2, 3, 5.
    std::ranges::sort(candidates.begin() + holders, candidates.end(), {}, &IRCChannelMembership::sequence);
    std::ranges::inplace_merge(candidates, candidates.begin() + holders, {}, &IRCChannelMembership::sequence);
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    return candidates;
}

// The keys are nicknames folded as rfc1459, so look them up with the same folding, whatever
// mapping the network uses.
std::map<std::string, std::vector<std::string>> IRCChannelMemberships::rosterNicknameIndex() const {
    std::map<std::string, std::vector<std::string>> index;
    for (const auto& [nickname, holders] : byNickname) {
        auto& ids = index[nickname];
        for (const auto* m : holders) ids.push_back(m->id);
    }
    return index;
}

}  // namespace velkin::irc
