/*
 * Answers what is known about a nickname by merging three sources: the member lists of joined
 * channels, MONITOR and WHO lookups. `request` opens lookups, `due` picks the next to query,
 * `finishWho` stores the answer, `age` expires it and `read` merges everything. Changes collect as
 * touched keys until `takeChanges` hands them over. Partner counts, lookups, touched keys and the
 * `rosterBest` cache are all keyed by the nickname folded under `mapping`, so a new mapping has to
 * rebuild or drop them. A roster change must reach one of the touch methods or `rosterCompleted`,
 * or the cache goes stale.
 */
#include "core/irc/IRCProfiles.h"

#include <algorithm>

#include "core/model/IRCMessage.h"
#include "core/model/Validation.h"

namespace velkin::irc {

namespace {

// The MONITOR numerics for online, offline and a full list.
bool presenceReply(std::string_view command) { return command == "730" || command == "731" || command == "734"; }

// Whether the membership's roster is one profiles are read from.
bool profileSource(const IRCChannelMembership& membership) {
    // `rosterProfiles` applies these same conditions in two steps; both must stay alike, or the
    // cache would disagree with a fresh scan.
    return membership.enabled && !membership.retired && membership.status == MembershipStatus::joined &&
           membership.roster.active() && !membership.roster.collecting();
}

// A member record says nothing of `online`; `read` fills that in from MONITOR.
ircext::UserProfile memberProfile(const channels::ChannelRoster::Member& member) {
    return {.nickname = member.nickname,
            .account = member.account,
            .away = member.away,
            .awayMessage = member.awayMessage,
            .username = member.username,
            .hostname = member.hostname,
            .realname = member.realname,
            .avatars = ircext::MemberAvatars::references(member.realname),
            .bot = member.bot};
}

}  // namespace

// The counts are rebuilt because folding decides which partners share a key: `nick[` and `nick{`
// are one key with count 2 under the RFC 1459 mapping, but two keys under plain ASCII.
void IRCProfiles::setCaseMapping(model::IRCCaseMapping caseMapping) {
    mapping = caseMapping;
    partnerKeys.clear();
    for (const auto& [order, nickname] : partners) ++partnerKeys[model::ircFold(nickname, mapping)];
    rosterBest.clear();
}

void IRCProfiles::remap(model::IRCCaseMapping caseMapping) {
    // Lookups are dropped, not refolded, and this comes first so that `touchAll` replaces the
    // old-mapping keys noted here with its one mark for everything.
    clearLookups();
    setCaseMapping(caseMapping);
    touchAll();
}

void IRCProfiles::capabilitiesLost() {
    (void)monitor.clearMetadata();
    clearLookups();
}

std::vector<std::string> IRCProfiles::retain(const std::vector<Partner>& list, OwnProfile own,
                                             std::string_view ownNickname) {
    partners.clear();
    partnerKeys.clear();
    for (const auto& [order, nickname] : list) {
        // When an order appears twice, the first entry wins and the second is not counted, which
        // keeps `partnerKeys` in step with `partners`.
        if (!partners.emplace(order, nickname).second) continue;
        ++partnerKeys[model::ircFold(nickname, mapping)];
    }
    ownWanted = own == OwnProfile::wanted;
    // While nothing is followed, no key is noted and no best record is cached, so what is left
    // from before is cleared too.
    if (!following()) {
        touched.clear();
        allTouched = false;
        rosterBest.clear();
    }
    std::set<std::string> keys;
    for (const auto& [key, lookup] : lookups) keys.insert(key);
    const auto known = rosterProfiles(keys);
    // A lookup survives only if its nickname is still wanted and no joined channel's roster
    // already knows it.
    std::erase_if(lookups,
                  [&](const auto& entry) { return !wanted(entry.first, ownNickname) || known.contains(entry.first); });
    return monitor.retainWanted(list);
}

std::vector<std::string> IRCProfiles::follow(std::uint64_t order, const std::string& nickname,
                                             std::string_view ownNickname) {
    auto [at, added] = partners.try_emplace(order, nickname);
    if (!added) {
        if (at->second == nickname) return {};
        // The old key is folded before the nickname is overwritten, and released before the drop,
        // because `wanted` reads the counts that `release` lowers.
        auto previous = model::ircFold(at->second, mapping);
        at->second = nickname;
        release(previous);
        dropUnwantedKey(previous, ownNickname);
    }
    ++partnerKeys[model::ircFold(nickname, mapping)];
    ownWanted = true;
    return monitor.want(order, nickname);
}

std::vector<std::string> IRCProfiles::unfollow(std::uint64_t order, std::string_view ownNickname) {
    auto at = partners.find(order);
    if (at == partners.end()) return {};
    auto previous = model::ircFold(at->second, mapping);
    partners.erase(at);
    release(previous);
    // With the last partner gone our own profile is no longer wanted either, so `ownWanted` is
    // cleared before our own lookup is tested for dropping.
    if (partners.empty()) {
        ownWanted = false;
        touched.clear();
        allTouched = false;
        rosterBest.clear();
        dropUnwanted(ownNickname, ownNickname);
    }
    dropUnwantedKey(previous, ownNickname);
    return monitor.unwant(order);
}

// Two partners with the same folded nickname hold the key twice: the first release takes it from 2
// to 1 and keeps it wanted, the second removes it.
void IRCProfiles::release(const std::string& key) {
    if (auto held = partnerKeys.find(key); held != partnerKeys.end() && --held->second == 0) partnerKeys.erase(held);
}

bool IRCProfiles::wanted(const std::string& key, std::string_view ownNickname) const {
    if (partnerKeys.contains(key)) return true;
    return ownWanted && key == model::ircFold(ownNickname, mapping);
}

void IRCProfiles::dropUnwanted(std::string_view nickname, std::string_view ownNickname) {
    dropUnwantedKey(model::ircFold(nickname, mapping), ownNickname);
}

void IRCProfiles::dropUnwantedKey(const std::string& key, std::string_view ownNickname) {
    if (!wanted(key, ownNickname)) lookups.erase(key);
}

// Once everything is marked as changed, single keys add nothing and are not collected.
void IRCProfiles::note(std::string key) {
    if (following() && !allTouched) touched.insert(std::move(key));
}

IRCProfiles::Changes IRCProfiles::takeChanges() {
    Changes changes;
    // MONITOR's own changes are noted first, so they take part in the roster check below and are
    // handed over in this same call.
    for (auto& key : monitor.takeChanges()) note(std::move(key));
    changes.everything = allTouched;
    std::set<std::string> keys;
    for (const auto& [key, lookup] : lookups)
        if (changes.everything || touched.contains(key)) keys.insert(key);
    // A joined channel's member list is fresher than any WHO.
    const auto known = rosterProfiles(keys);
    for (const auto& [key, profile] : known) lookups.erase(key);
    // The list stays empty when `everything` is set, so a caller must test that flag first. The
    // entries are folded keys, not nicknames as displayed.
    if (!changes.everything) changes.nicknames.assign(touched.begin(), touched.end());
    touched.clear();
    allTouched = false;
    return changes;
}

void IRCProfiles::touch(std::string_view nickname) {
    // The cached record goes before the early return: `read` may have refilled the cache while
    // everything is still marked, and it would otherwise keep an outdated record.
    if (!rosterBest.empty()) rosterBest.erase(model::ircFold(nickname, mapping));
    if (!following() || allTouched) return;
    touched.insert(model::ircFold(nickname, mapping));
}

// Cheaper than `touch` for a change in one channel: the cached best is corrected in place where
// this channel's record alone can decide it, and erased for a rescan otherwise.
void IRCProfiles::touchMember(const IRCChannelMembership& membership, std::string_view nickname) {
    auto key = model::ircFold(nickname, mapping);
    if (auto cached = rosterBest.find(key);
        cached != rosterBest.end() && !settleRosterBest(cached->second, membership, key))
        rosterBest.erase(cached);
    note(std::move(key));
}

// True when `best` is right afterwards, changed or not; false when the other channels must be
// scanned again. The outcome has to equal what `rosterProfiles` would choose.
bool IRCProfiles::settleRosterBest(RosterBest& best, const IRCChannelMembership& membership,
                                   const std::string& key) const {
    const auto& roster = membership.roster;
    const bool fromHere = best.profile && best.channelId == membership.id;
    // The key is folded under `mapping`, so it cannot be looked up in a roster that folds
    // differently.
    if (roster.mapping() != mapping) return false;
    auto member = profileSource(membership) ? roster.live().find(key) : roster.live().end();
    // A record that does not count here changes nothing unless it was the best.
    if (member == roster.live().end()) return !fromHere;
    auto profile = memberProfile(member->second);
    const int count = profile.informationCount();
    // With a best of 5 from this channel, another may hold 4. If the record drops to 3, that other
    // one could win, so a rescan is needed; at 5 or 6 it stays first.
    if (fromHere) {
        // Still at least as rich as every other channel's record, and first among equals.
        if (count < best.count) return false;
    } else if (best.profile && (count < best.count || (count == best.count && best.channelId < membership.id))) {
        // This channel's record loses when it is poorer, or equal with a later id. Against a best
        // of 4 from channel `b`, a 4 from `a` replaces it and a 4 from `c` does not.
        return true;
    }
    best = RosterBest{std::move(profile), membership.id, count};
    return true;
}

void IRCProfiles::touchRoster(const channels::ChannelRoster& roster) {
    if (roster.mapping() != mapping) {
        touchAll();
        return;
    }
    // The smaller side is walked: 20 cached keys against 5000 members cost 20 searches instead of
    // 5000.
    if (rosterBest.size() < roster.live().size()) {
        std::erase_if(rosterBest, [&](const auto& entry) { return roster.live().contains(entry.first); });
    } else {
        for (const auto& [key, member] : roster.live()) rosterBest.erase(key);
    }
    if (!following() || allTouched) return;
    for (const auto& [key, member] : roster.live()) touched.insert(key);
}

void IRCProfiles::rosterCompleted(const IRCChannelMembership& membership) {
    const auto& roster = membership.roster;
    // A roster that does not count or folds differently cannot be merged record by record, so its
    // members' cached entries are dropped instead.
    if (!profileSource(membership) || roster.mapping() != mapping) {
        touchRoster(roster);
        return;
    }
    // The channel did not count before: each member's best record is the one known so far
    // or this channel's, as `rosterProfiles` would choose.
    auto consider = [&](RosterBest& best, const channels::ChannelRoster::Member& member) {
        auto profile = memberProfile(member);
        const int count = profile.informationCount();
        if (best.profile && (count < best.count || (count == best.count && best.channelId < membership.id))) return;
        best = RosterBest{std::move(profile), membership.id, count};
    };
    // Only keys already cached are updated, including those cached as unknown to any roster; other
    // members are scanned when first read.
    if (rosterBest.size() < roster.live().size()) {
        for (auto& [key, best] : rosterBest)
            if (auto member = roster.live().find(key); member != roster.live().end()) consider(best, member->second);
    } else {
        for (const auto& [key, member] : roster.live())
            if (auto best = rosterBest.find(key); best != rosterBest.end()) consider(best->second, member);
    }
    if (!following() || allTouched) return;
    for (const auto& [key, member] : roster.live()) touched.insert(key);
}

// The cache is emptied even when nothing is followed; only the mark depends on that.
void IRCProfiles::touchAll() {
    rosterBest.clear();
    if (!following()) return;
    allTouched = true;
    touched.clear();
}

void IRCProfiles::clearLookups() {
    // The keys are noted while they still exist, so that readers learn their WHO values are gone.
    for (const auto& [key, lookup] : lookups) note(key);
    lookups.clear();
}

std::vector<std::string> IRCProfiles::lookupKeys() const {
    std::vector<std::string> keys;
    for (const auto& [key, lookup] : lookups) keys.push_back(key);
    return keys;
}

std::map<std::string, ircext::UserProfile> IRCProfiles::rosterProfiles(const std::set<std::string>& keys) const {
    std::map<std::string, ircext::UserProfile> found;
    for (const auto& key : keys) {
        // A cached entry without a profile means that no roster knows the nickname, which saves
        // scanning again for each read.
        if (auto cached = rosterBest.find(key); cached != rosterBest.end()) {
            if (cached->second.profile) found.emplace(key, *cached->second.profile);
            continue;
        }
        // Only the channels that hold the nickname can know it.
        ++scans;
        auto joined = memberships.rosterHolders(key);
        std::erase_if(joined, [](const IRCChannelMembership* m) {
            return !m->enabled || m->retired || m->status != MembershipStatus::joined;
        });
        // The order by id settles ties: only a strictly richer record replaces the best, so counts
        // of 3, 5 and 5 in channels `a`, `b` and `c` choose `b`.
        std::ranges::stable_sort(joined, {}, [](const IRCChannelMembership* m) -> const std::string& { return m->id; });
        // The richest member record wins; among equals, the channel first by id.
        RosterBest best;
        for (const auto* membership : joined) {
            const auto& roster = membership->roster;
            if (!roster.active() || roster.collecting()) continue;
            ++scans;
            // The keys are folded under the connection's mapping, which rosters share but
            // while a new one is taken over.
            auto member = roster.live().find(roster.mapping() != mapping ? model::ircFold(key, roster.mapping()) : key);
            if (member == roster.live().end()) continue;
            auto profile = memberProfile(member->second);
            const int count = profile.informationCount();
            if (best.profile && count <= best.count) continue;
            best = RosterBest{std::move(profile), membership->id, count};
        }
        if (best.profile) found.emplace(key, *best.profile);
        // An empty best is stored as well, as the record that nothing was found.
        if (following()) rosterBest.emplace(key, std::move(best));
    }
    return found;
}

std::map<std::string, ircext::UserProfile> IRCProfiles::read(const std::set<std::string>& keys, platform::MonoTime now,
                                                             const std::set<std::string>& capabilities) const {
    // A roster record takes precedence; for the other keys an online MONITOR profile with
    // extended-monitor comes next, then an unexpired WHO answer.
    auto result = rosterProfiles(keys);
    const bool extended = capabilities.contains("extended-monitor");
    for (const auto& key : keys) {
        // Without extended-monitor only presence is trusted from MONITOR: the rest of its
        // profile is what lines happened to show.
        std::optional<ircext::UserProfile> presence = monitor.profile(key);
        if (presence && !extended) {
            ircext::UserProfile reduced;
            reduced.nickname = presence->nickname;
            reduced.online = presence->online;
            presence = std::move(reduced);
        }
        auto found = result.find(key);
        if (found == result.end()) {
            std::optional<ircext::UserProfile> chosen;
            if (extended && presence && presence->online == true) chosen = presence;
            if (!chosen) {
                auto lookup = lookups.find(key);
                // A query that found nothing has an expiry but no value, so `chosen` stays empty
                // and MONITOR's presence is used below.
                if (lookup != lookups.end() && lookup->second->expires && *lookup->second->expires > now)
                    chosen = lookup->second->value;
            }
            // Someone MONITOR reports offline is shown as MONITOR knows them, not as an older WHO did.
            if (presence && presence->online == false) chosen = presence;
            if (chosen) found = result.emplace(key, std::move(*chosen)).first;
        }
        if (found != result.end()) {
            // This tests whether MONITOR knows the state, not whether it is true, so a known
            // offline state is copied onto the profile too.
            if (presence && presence->online) found->second.online = presence->online;
        } else if (presence) {
            result.emplace(key, std::move(*presence));
        }
    }
    return result;
}

ircext::IRCMonitor::Reception IRCProfiles::receivePresence(const model::IRCMessage& message,
                                                          std::string_view ownNickname) {
    std::vector<std::pair<std::string, std::uint64_t>> noted;
    // The revisions are taken before `receive`, so that comparing them afterwards shows which
    // nicknames this line changed. For other commands the list stays empty and no lookup is
    // dropped.
    if (presenceReply(message.command))
        for (const auto& [key, lookup] : lookups) noted.emplace_back(key, monitor.revision(key));
    const auto reception = monitor.receive(message, ownNickname);
    // MONITOR's word is newer than a WHO answer about the same nickname.
    for (const auto& [key, revision] : noted) {
        if (monitor.revision(key) == revision) continue;
        lookups.erase(key);
        touch(key);
    }
    return reception;
}

// Returns whether ageing cleared a value on the way, not whether a lookup was added.
bool IRCProfiles::request(const std::vector<std::string>& nicknames, platform::MonoTime now) {
    bool cleared = false;
    std::set<std::string> keys;
    for (const auto& nickname : nicknames) keys.insert(model::ircFold(nickname, mapping));
    const auto known = rosterProfiles(keys);
    for (const auto& nickname : nicknames) {
        if (!model::Validation::nickname(nickname)) continue;
        auto key = model::ircFold(nickname, mapping);
        // A joined channel's member list is fresher than any WHO.
        if (known.contains(key)) {
            lookups.erase(key);
            continue;
        }
        if (auto found = lookups.find(key); found != lookups.end()) {
            // Asking again only prolongs the demand; the time of the next query stays, so frequent
            // requests do not cause more WHO traffic.
            found->second->demandedUntil = now + demand;
            continue;
        }
        // Lookups whose demand lapsed make room at once, even before their ageing runs.
        if (lookups.size() >= maximumLookups) cleared |= age(now);
        // If ageing freed no place the nickname is skipped without an error, and a later request
        // may get in.
        if (lookups.size() >= maximumLookups) continue;
        lookups.emplace(std::move(key),
                        std::make_shared<Lookup>(Lookup{nickname, now + demand, now, std::nullopt, std::nullopt}));
    }
    return cleared;
}

bool IRCProfiles::invalidate(std::string_view nickname) {
    // Without a lookup there was no WHO value to lose, so nothing is marked as changed.
    if (lookups.erase(model::ircFold(nickname, mapping)) == 0) return false;
    touch(nickname);
    return true;
}

// With a value that expires at 100 and demand until 150, a call at 120 clears the value but keeps
// the lookup for a new query, and a call at 150 removes it.
bool IRCProfiles::age(platform::MonoTime now) {
    bool cleared = false;
    for (auto it = lookups.begin(); it != lookups.end();) {
        auto& lookup = *it->second;
        // A lookup no longer demanded goes however fresh its value: the table's places are
        // for nicknames devices still look at.
        const bool stale = lookup.expires && *lookup.expires <= now;
        const bool undemanded = now >= lookup.demandedUntil;
        // Only a lookup that still had a value changes what `read` can show, so others go without
        // a mark. `touch` leaves `lookups` alone, which keeps the iterator valid.
        if ((stale || undemanded) && lookup.value) {
            touch(it->first);
            cleared = true;
        }
        if (undemanded) {
            it = lookups.erase(it);
            continue;
        }
        if (stale) {
            lookup.value.reset();
            lookup.expires.reset();
        }
        ++it;
    }
    return cleared;
}

std::optional<platform::MonoTime> IRCProfiles::nextLookupChange(platform::MonoTime now) const {
    std::optional<platform::MonoTime> next;
    auto consider = [&](platform::MonoTime time) {
        // Only times after `now` count, so a lapse at or before it is not returned; `age` deals
        // with those.
        if (time > now && (!next || time < *next)) next = time;
    };
    for (const auto& [key, lookup] : lookups) {
        consider(lookup->demandedUntil);
        if (lookup->expires) consider(*lookup->expires);
    }
    return next;
}

// Chooses the demanded lookup with the earliest query time. That time may still lie ahead, so the
// caller has to compare it with `now`.
std::shared_ptr<IRCProfiles::Lookup> IRCProfiles::due(platform::MonoTime now) const {
    std::shared_ptr<Lookup> next;
    for (const auto& [key, lookup] : lookups)
        if (now < lookup->demandedUntil && (!next || lookup->due < next->due)) next = lookup;
    return next;
}

bool IRCProfiles::holds(const std::shared_ptr<Lookup>& lookup) const {
    auto held = lookups.find(model::ircFold(lookup->nickname, mapping));
    // Compared by pointer, since a lookup may have been dropped and a new one opened for the same
    // nickname while a query was out.
    return held != lookups.end() && held->second == lookup;
}

bool IRCProfiles::finishWho(const IRCWhoRefresh::Request& request, platform::MonoTime now,
                            const std::set<std::string>& capabilities) {
    const auto& lookup = request.lookup;
    auto held = lookups.find(model::ircFold(lookup->nickname, mapping));
    // The answer is discarded when its lookup is gone or replaced, so it cannot fill a newer one.
    if (held == lookups.end() || held->second != lookup) return false;
    // MONITOR learned something newer while the query was out: the answer may be older.
    if (monitor.contains(lookup->nickname) && monitor.revision(lookup->nickname) != request.monitorRevision) {
        lookup->value.reset();
    } else {
        lookup->value = request.profile;
        if (request.profile && capabilities.contains("extended-monitor")) (void)monitor.seed(*request.profile, request.monitorRevision);
    }
    // Set even when there is no value, so a nickname WHO does not know also waits a full interval
    // before it is queried again.
    lookup->expires = now + IRCWhoRefresh::interval;
    lookup->due = now + IRCWhoRefresh::interval;
    touch(held->first);
    return true;
}

// Tells whether a message shows a user at another address than the WHO data has, as when `ann` is
// known at `host.a` and writes from `host.b`. It changes nothing itself.
bool IRCProfiles::showsAnotherAddress(const model::IRCMessage& message, const IRCWhoRefresh::Request* inFlight) const {
    const std::string& command = message.command;
    if (command != "PRIVMSG" && command != "NOTICE" && command != "TAGMSG") return false;
    auto sender = message.sender();
    auto userhost = message.userhost();
    if (!sender || !userhost) return false;
    auto found = lookups.find(model::ircFold(*sender, mapping));
    if (found == lookups.end()) return false;
    const auto& lookup = found->second;
    const std::optional<ircext::UserProfile>* known = &lookup->value;
    // While the query is still out, what its replies have given so far stands in for the missing
    // value.
    if (!lookup->value && inFlight && inFlight->lookup == lookup) known = &inFlight->profile;
    // Both parts must be known before a difference counts, since a missing username or hostname
    // proves no change.
    return *known && (*known)->username && (*known)->hostname &&
           ((*known)->username != userhost->username || (*known)->hostname != userhost->hostname);
}

}  // namespace velkin::irc
