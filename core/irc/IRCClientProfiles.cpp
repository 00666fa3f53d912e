// IRCClient: the profiles devices are shown of the user's private partners and of the own
// nickname. Three sources meet here: the members of joined channels (freshest, kept by the
// dispatcher and the channel WHO refresh), MONITOR presence of the partners, and WHO
// lookups of nicknames no joined channel knows, which the WHO scheduler refreshes slowly
// in the background. Lookups are wanted only while a device keeps asking, and anything a
// line shows to be stale is dropped rather than shown.

#include <algorithm>

#include "core/irc/IRCChannelMembership.h"
#include "core/irc/IRCClient.h"
#include "core/model/Validation.h"

namespace velkin::irc {

namespace {

bool presenceReply(std::string_view command) { return command == "730" || command == "731" || command == "734"; }

}  // namespace

void IRCClient::requestProfiles(const std::vector<std::string>& nicknames, model::IRCCaseMapping callerMapping) {
    if (!isEnabled || !isRegistered || !who.supported() || callerMapping != mapping) return;
    const auto now = loop.now();
    std::set<std::string> keys;
    for (const auto& nickname : nicknames) keys.insert(model::ircFold(nickname, callerMapping));
    const auto known = rosterProfiles(keys);
    for (const auto& nickname : nicknames) {
        if (!model::Validation::nickname(nickname)) continue;
        auto key = model::ircFold(nickname, mapping);
        // A joined channel's member list is fresher than any WHO.
        if (known.contains(key)) {
            profileLookups.erase(key);
            continue;
        }
        if (auto found = profileLookups.find(key); found != profileLookups.end()) {
            found->second->demandedUntil = now + profileDemand;
            continue;
        }
        if (profileLookups.size() >= maximumProfileLookups) continue;
        profileLookups.emplace(std::move(key), std::make_shared<ProfileLookup>(ProfileLookup{
                                                   nickname, now + profileDemand, now, std::nullopt, std::nullopt}));
    }
    scheduleWhoRefresh();
}

void IRCClient::retainProfileLookups(const std::vector<std::string>& nicknames) {
    std::vector<Partner> partners;
    bool own = false;
    for (const auto& nickname : nicknames) {
        if (isUs(nickname))
            own = true;
        else
            partners.push_back({partners.size(), nickname});
    }
    retainPartners(partners, own);
}

void IRCClient::followPartners(const std::vector<Partner>& partners) { retainPartners(partners, !partners.empty()); }

void IRCClient::retainPartners(const std::vector<Partner>& partners, bool own) {
    followedPartners.clear();
    followedKeys.clear();
    for (const auto& [order, nickname] : partners) {
        if (!followedPartners.emplace(order, nickname).second) continue;
        ++followedKeys[model::ircFold(nickname, mapping)];
    }
    ownProfileWanted = own;
    if (!followingProfiles()) {
        touchedProfiles.clear();
        allProfilesTouched = false;
        rosterBest.clear();
    }
    std::set<std::string> keys;
    for (const auto& [key, lookup] : profileLookups) keys.insert(key);
    const auto known = rosterProfiles(keys);
    std::erase_if(profileLookups,
                  [&](const auto& entry) { return !profileWanted(entry.first) || known.contains(entry.first); });
    sendMonitor(monitor.retainWanted(partners));
}

void IRCClient::followPartner(std::uint64_t order, const std::string& nickname) {
    auto [at, added] = followedPartners.try_emplace(order, nickname);
    if (!added) {
        if (at->second == nickname) return;
        auto previous = model::ircFold(at->second, mapping);
        at->second = nickname;
        if (auto held = followedKeys.find(previous); held != followedKeys.end() && --held->second == 0)
            followedKeys.erase(held);
        dropUnwantedLookup(previous);
    }
    ++followedKeys[model::ircFold(nickname, mapping)];
    ownProfileWanted = true;
    sendMonitor(monitor.want(order, nickname));
}

void IRCClient::unfollowPartner(std::uint64_t order) {
    auto at = followedPartners.find(order);
    if (at == followedPartners.end()) return;
    auto previous = model::ircFold(at->second, mapping);
    followedPartners.erase(at);
    if (auto held = followedKeys.find(previous); held != followedKeys.end() && --held->second == 0)
        followedKeys.erase(held);
    if (followedPartners.empty()) {
        ownProfileWanted = false;
        touchedProfiles.clear();
        allProfilesTouched = false;
        rosterBest.clear();
        dropUnwantedLookup(model::ircFold(currentNick, mapping));
    }
    dropUnwantedLookup(previous);
    sendMonitor(monitor.unwant(order));
}

bool IRCClient::profileWanted(const std::string& key) const {
    if (followedKeys.contains(key)) return true;
    return ownProfileWanted && key == model::ircFold(currentNick, mapping);
}

void IRCClient::dropUnwantedLookup(const std::string& key) {
    if (!profileWanted(key)) profileLookups.erase(key);
}

void IRCClient::refoldFollowedPartners() {
    followedKeys.clear();
    for (const auto& [order, nickname] : followedPartners) ++followedKeys[model::ircFold(nickname, mapping)];
}

IRCClient::ProfileChanges IRCClient::takeProfileChanges() {
    ProfileChanges changes;
    for (auto& key : monitor.takeChanges())
        if (followingProfiles() && !allProfilesTouched) touchedProfiles.insert(std::move(key));
    changes.everything = allProfilesTouched;
    std::set<std::string> keys;
    for (const auto& [key, lookup] : profileLookups)
        if (changes.everything || touchedProfiles.contains(key)) keys.insert(key);
    // A joined channel's member list is fresher than any WHO.
    const auto known = rosterProfiles(keys);
    for (const auto& [key, profile] : known) profileLookups.erase(key);
    if (!changes.everything) changes.nicknames.assign(touchedProfiles.begin(), touchedProfiles.end());
    touchedProfiles.clear();
    allProfilesTouched = false;
    return changes;
}

void IRCClient::touchProfile(std::string_view nickname) {
    if (!rosterBest.empty()) rosterBest.erase(model::ircFold(nickname, mapping));
    if (!followingProfiles() || allProfilesTouched) return;
    touchedProfiles.insert(model::ircFold(nickname, mapping));
}

void IRCClient::touchMember(const IRCChannelMembership& membership, std::string_view nickname) {
    auto key = model::ircFold(nickname, mapping);
    if (auto cached = rosterBest.find(key);
        cached != rosterBest.end() && !settleRosterBest(cached->second, membership, key))
        rosterBest.erase(cached);
    if (!followingProfiles() || allProfilesTouched) return;
    touchedProfiles.insert(std::move(key));
}

bool IRCClient::settleRosterBest(RosterBest& best, const IRCChannelMembership& membership,
                                 const std::string& key) const {
    const auto& roster = membership.roster;
    const bool fromHere = best.profile && best.channelId == membership.id;
    if (roster.mapping() != mapping) return false;
    const bool counts = membership.enabled && !membership.retired && membership.status == MembershipStatus::joined &&
                        roster.active() && !roster.collecting();
    auto member = counts ? roster.live().find(key) : roster.live().end();
    // A record that does not count here changes nothing unless it was the best.
    if (member == roster.live().end()) return !fromHere;
    auto profile = rosterProfile(member->second);
    const int count = profile.informationCount();
    if (fromHere) {
        // Still at least as rich as every other channel's record, and first among equals.
        if (count < best.count) return false;
    } else if (best.profile && (count < best.count || (count == best.count && best.channelId < membership.id))) {
        return true;
    }
    best = RosterBest{std::move(profile), membership.id, count};
    return true;
}

void IRCClient::touchRoster(const channels::ChannelRoster& roster) {
    if (roster.mapping() != mapping) {
        touchAllProfiles();
        return;
    }
    if (rosterBest.size() < roster.live().size()) {
        std::erase_if(rosterBest, [&](const auto& entry) { return roster.live().contains(entry.first); });
    } else {
        for (const auto& [key, member] : roster.live()) rosterBest.erase(key);
    }
    if (!followingProfiles() || allProfilesTouched) return;
    for (const auto& [key, member] : roster.live()) touchedProfiles.insert(key);
}

void IRCClient::rosterCompleted(const IRCChannelMembership& membership) {
    const auto& roster = membership.roster;
    const bool counts = membership.enabled && !membership.retired && membership.status == MembershipStatus::joined &&
                        roster.active() && !roster.collecting();
    if (!counts || roster.mapping() != mapping) {
        touchRoster(roster);
        return;
    }
    // The channel did not count before: each member's best profile is the one known so far
    // or this channel's, as `rosterProfiles` would choose.
    auto consider = [&](RosterBest& best, const channels::ChannelRoster::Member& member) {
        auto profile = rosterProfile(member);
        const int count = profile.informationCount();
        if (best.profile && (count < best.count || (count == best.count && best.channelId < membership.id))) return;
        best = RosterBest{std::move(profile), membership.id, count};
    };
    if (rosterBest.size() < roster.live().size()) {
        for (auto& [key, best] : rosterBest)
            if (auto member = roster.live().find(key); member != roster.live().end()) consider(best, member->second);
    } else {
        for (const auto& [key, member] : roster.live())
            if (auto best = rosterBest.find(key); best != rosterBest.end()) consider(best->second, member);
    }
    if (!followingProfiles() || allProfilesTouched) return;
    for (const auto& [key, member] : roster.live()) touchedProfiles.insert(key);
}

void IRCClient::touchAllProfiles() {
    rosterBest.clear();
    if (!followingProfiles()) return;
    allProfilesTouched = true;
    touchedProfiles.clear();
}

void IRCClient::clearProfileLookups() {
    for (const auto& [key, lookup] : profileLookups)
        if (followingProfiles() && !allProfilesTouched) touchedProfiles.insert(key);
    profileLookups.clear();
}

std::vector<std::string> IRCClient::profileLookupKeys() const {
    std::vector<std::string> keys;
    for (const auto& [key, lookup] : profileLookups) keys.push_back(key);
    return keys;
}

ircext::UserProfile IRCClient::rosterProfile(const channels::ChannelRoster::Member& member) {
    ircext::UserProfile profile;
    profile.nickname = member.nickname;
    profile.account = member.account;
    profile.away = member.away;
    profile.awayMessage = member.awayMessage;
    profile.username = member.username;
    profile.hostname = member.hostname;
    profile.realname = member.realname;
    profile.avatars = ircext::MemberAvatars::references(member.realname);
    profile.bot = member.bot;
    return profile;
}

std::map<std::string, ircext::UserProfile> IRCClient::rosterProfiles(const std::set<std::string>& keys) const {
    std::map<std::string, ircext::UserProfile> found;
    for (const auto& key : keys) {
        if (auto cached = rosterBest.find(key); cached != rosterBest.end()) {
            if (cached->second.profile) found.emplace(key, *cached->second.profile);
            continue;
        }
        // Only the channels that hold the nickname can know it.
        ++rosterScans;
        auto joined = channelMemberships.rosterHolders(key);
        std::erase_if(joined, [](const IRCChannelMembership* m) {
            return !m->enabled || m->retired || m->status != MembershipStatus::joined;
        });
        std::ranges::stable_sort(joined, {}, [](const IRCChannelMembership* m) -> const std::string& { return m->id; });
        // The richest member record wins; among equals, the channel first by id.
        RosterBest best;
        for (const auto* membership : joined) {
            const auto& roster = membership->roster;
            if (!roster.active() || roster.collecting()) continue;
            ++rosterScans;
            // The keys are folded under the connection's mapping, which rosters share but
            // while a new one is taken over.
            auto member = roster.live().find(roster.mapping() != mapping ? model::ircFold(key, roster.mapping()) : key);
            if (member == roster.live().end()) continue;
            auto profile = rosterProfile(member->second);
            const int count = profile.informationCount();
            if (best.profile && count <= best.count) continue;
            best = RosterBest{std::move(profile), membership->id, count};
        }
        if (best.profile) found.emplace(key, *best.profile);
        if (followingProfiles()) rosterBest.emplace(key, std::move(best));
    }
    return found;
}

std::map<std::string, ircext::UserProfile> IRCClient::profiles(const std::vector<std::string>& nicknames,
                                                               model::IRCCaseMapping callerMapping) const {
    if (!isEnabled || !isRegistered || callerMapping != mapping) return {};
    std::set<std::string> keys;
    for (const auto& nickname : nicknames) keys.insert(model::ircFold(nickname, callerMapping));
    auto result = rosterProfiles(keys);
    const auto now = loop.now();
    const bool extended = capability("extended-monitor");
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
                auto lookup = profileLookups.find(key);
                if (lookup != profileLookups.end() && lookup->second->expires && *lookup->second->expires > now)
                    chosen = lookup->second->value;
            }
            // Someone MONITOR reports offline is shown as MONITOR knows them, not as an older WHO did.
            if (presence && presence->online == false) chosen = presence;
            if (chosen) found = result.emplace(key, std::move(*chosen)).first;
        }
        if (found != result.end()) {
            if (presence && presence->online) found->second.online = presence->online;
        } else if (presence) {
            result.emplace(key, std::move(*presence));
        }
    }
    return result;
}

bool IRCClient::invalidateProfile(std::string_view nickname) {
    if (profileLookups.erase(model::ircFold(nickname, mapping)) == 0) return true;
    touchProfile(nickname);
    return reports.survived([&](const Callbacks& c) { c.onProfilesChanged(); });
}

void IRCClient::sendMonitor(const std::vector<std::string>& lines) {
    // Not queued: the next ISUPPORT or partner list sends the difference again.
    if (!isRegistered || !hasChannel()) return;
    for (const auto& line : lines) writeWatched(line, currentGeneration);
}

bool IRCClient::ageProfileLookups(platform::MonoTime now) {
    bool cleared = false;
    for (auto it = profileLookups.begin(); it != profileLookups.end();) {
        auto& lookup = *it->second;
        if (lookup.expires && *lookup.expires > now) {
            ++it;
            continue;
        }
        if (lookup.expires) {
            if (lookup.value) touchProfile(it->first);
            cleared |= lookup.value.has_value();
            lookup.value.reset();
            lookup.expires.reset();
        }
        it = now >= lookup.demandedUntil ? profileLookups.erase(it) : std::next(it);
    }
    return cleared;
}

std::shared_ptr<IRCClient::ProfileLookup> IRCClient::dueProfileLookup(platform::MonoTime now) const {
    std::shared_ptr<ProfileLookup> next;
    for (const auto& [key, lookup] : profileLookups)
        if (now < lookup->demandedUntil && (!next || lookup->due < next->due)) next = lookup;
    return next;
}

bool IRCClient::finishProfileWho() {
    const auto& request = *who.request();
    const auto& lookup = request.lookup;
    auto held = profileLookups.find(model::ircFold(lookup->nickname, mapping));
    if (held == profileLookups.end() || held->second != lookup) return false;
    // MONITOR learned something newer while the query was out: the answer may be older.
    if (monitor.contains(lookup->nickname) && monitor.revision(lookup->nickname) != request.monitorRevision) {
        lookup->value.reset();
    } else {
        lookup->value = request.profile;
        if (request.profile && capability("extended-monitor")) (void)monitor.seed(*request.profile, request.monitorRevision);
    }
    const auto now = loop.now();
    lookup->expires = now + IRCWhoRefresh::interval;
    lookup->due = now + IRCWhoRefresh::interval;
    touchProfile(held->first);
    return true;
}

bool IRCClient::receivePresence(const model::IRCMessage& message, std::int64_t g) {
    if (!isRegistered) return false;
    const bool reply = presenceReply(message.command);
    std::vector<std::pair<std::string, std::uint64_t>> noted;
    if (reply)
        for (const auto& [key, lookup] : profileLookups) noted.emplace_back(key, monitor.revision(key));
    const auto reception = monitor.receive(message, currentNick);
    // MONITOR's word is newer than a WHO answer about the same nickname.
    for (const auto& [key, revision] : noted) {
        if (monitor.revision(key) == revision) continue;
        profileLookups.erase(key);
        touchProfile(key);
    }
    if (reception.changed && !reports.reported(g, [&](const Callbacks& c) { c.onProfilesChanged(); })) return true;
    return reception.consumed;
}

void IRCClient::observeProfiles(const model::IRCMessage& message) {
    const std::int64_t g = currentGeneration;
    auto sender = message.sender();
    auto userhost = message.userhost();
    if (!sender || !userhost) return;
    const std::string& command = message.command;
    if (command == "PRIVMSG" || command == "NOTICE" || command == "TAGMSG") {
        auto found = profileLookups.find(model::ircFold(*sender, mapping));
        if (found != profileLookups.end()) {
            const auto& lookup = found->second;
            const std::optional<ircext::UserProfile>* known = &lookup->value;
            if (!lookup->value && who.request() && who.request()->lookup == lookup) known = &who.request()->profile;
            // Another address under a looked-up nickname: the answer describes someone else.
            if (*known && (*known)->username && (*known)->hostname &&
                ((*known)->username != userhost->username || (*known)->hostname != userhost->hostname)) {
                if (!invalidateProfile(*sender) || !current(g)) return;
            }
        }
    }
    if (monitor.observe(message, negotiation.enabledCapabilities()))
        (void)reports.survived([](const Callbacks& c) { c.onProfilesChanged(); });
}

Future<void> IRCClient::sendRawMonitor(std::string line) {
    auto typed = model::IRCMessage::parse(line);
    auto written = write(std::move(line));
    if (!typed) return written;
    // Only once the server has the line: a removal the user typed is not added back.
    return written.then([this, token = std::weak_ptr<const bool>(life), typed = std::move(*typed)] {
        if (!token.expired() && monitor.manual(typed))
            (void)reports.survived([](const Callbacks& c) { c.onProfilesChanged(); });
    });
}

void IRCClient::profileCapabilitiesLost() {
    (void)monitor.clearMetadata();
    clearProfileLookups();
    (void)reports.survived([](const Callbacks& c) { c.onProfilesChanged(); });
}

void IRCClient::configureMonitor(const model::IRCMessage& message, bool caseMappingChanged) {
    if (caseMappingChanged) {
        clearProfileLookups();
        refoldFollowedPartners();
        touchAllProfiles();
    }
    if (message.parameters.empty()) return;
    const std::vector<std::string> tokens(message.parameters.begin() + 1, message.parameters.end());
    sendMonitor(monitor.configure(tokens, mapping));
}

}  // namespace velkin::irc
