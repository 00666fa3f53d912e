#pragma once
// The profiles devices are shown of the user's private partners and of the own nickname,
// and what keeps them current. Three sources meet here: the members of joined channels
// (freshest, kept by the dispatcher and the channel WHO refresh), MONITOR presence of the
// partners, and WHO lookups of nicknames no joined channel knows, which the WHO scheduler
// refreshes slowly in the background. Lookups are wanted only while a device keeps asking,
// and anything a line shows to be stale is dropped rather than shown.
//
// Beside the sources it keeps the partners followed (each folded nickname counted once per
// partner that folds to it), the nicknames whose profile may have changed since the service
// last asked (noted only while anything is followed), and each nickname's best roster record
// (kept only while anything is followed, and dropped by every roster change that touches
// it). It never writes and never reports: operations give the MONITOR lines to send and
// whether something a device may have been shown changed; the client writes and reports.
// Every nickname is folded under the connection's case mapping, given by `setCaseMapping`.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/channels/ChannelRoster.h"
#include "core/irc/IRCChannelMembership.h"
#include "core/irc/IRCChannelMemberships.h"
#include "core/irc/IRCWhoRefresh.h"
#include "core/ircext/IRCMonitor.h"
#include "core/ircext/UserProfile.h"
#include "core/model/IRCCaseMapping.h"
#include "core/platform/Loop.h"

namespace velkin::model {
struct IRCMessage;
}

namespace velkin::irc {

class IRCProfiles final {
public:
    // Each request keeps a nickname wanted for `demand`; a lookup's result stays fresh for
    // `IRCWhoRefresh::interval`; at most `maximumLookups` are kept.
    static constexpr platform::Duration demand = std::chrono::seconds(30);
    static constexpr std::size_t maximumLookups = 32;

    using Lookup = IRCProfileLookup;
    using Partner = ircext::IRCMonitor::Wanted;
    // What may read differently since the last `takeChanges`: the folded nicknames, or
    // everything.
    struct Changes {
        std::vector<std::string> nicknames;
        bool everything = false;
    };

    // The memberships whose rosters are read; they outlive this.
    explicit IRCProfiles(const IRCChannelMemberships& memberships) : memberships(memberships) {}
    IRCProfiles(const IRCProfiles&) = delete;
    IRCProfiles& operator=(const IRCProfiles&) = delete;

    // ---- The connection ----
    // A new connection: the server's MONITOR list is gone; the wanted list stays.
    void monitorListLost() { monitor.reset(); }
    // Nicknames fold under `mapping` from now on: the followed partners are counted again
    // and the roster records dropped.
    void setCaseMapping(model::IRCCaseMapping mapping);
    // The server announced another mapping: lookups start over and everything may read
    // differently.
    void remap(model::IRCCaseMapping mapping);
    // The MONITOR tokens of one ISUPPORT line; the lines to send.
    std::vector<std::string> configureMonitor(const std::vector<std::string>& tokens) {
        return monitor.configure(tokens, mapping);
    }
    // A profile capability was withdrawn: MONITOR keeps only presence, lookups go.
    void capabilitiesLost();

    // ---- The partners followed ----
    // Each call gives the MONITOR lines to send. `ownNickname` is the connection's.
    // The whole list, and whether the own nickname's lookup is wanted too. Lookups no longer
    // wanted, or that a joined channel now knows, are dropped.
    enum class OwnProfile : bool { unwanted, wanted };
    std::vector<std::string> retain(const std::vector<Partner>& partners, OwnProfile own, std::string_view ownNickname);
    // One partner came or changed nickname; the own nickname is wanted from now on.
    std::vector<std::string> follow(std::uint64_t order, const std::string& nickname, std::string_view ownNickname);
    // One partner went; with the last, the own nickname is no longer wanted.
    std::vector<std::string> unfollow(std::uint64_t order, std::string_view ownNickname);
    bool following() const { return ownWanted || !partners.empty(); }
    // Whether the profile of that folded nickname is wanted: a partner's, or the own one
    // while anything is followed.
    bool wanted(const std::string& key, std::string_view ownNickname) const;
    // Drops the nickname's lookup unless it is wanted.
    void dropUnwanted(std::string_view nickname, std::string_view ownNickname);

    // ---- What changed ----
    // The nickname's profile may read differently.
    void touch(std::string_view nickname);
    // One member of one roster changed, joined or left: their best record is settled
    // against that channel alone where it can be, instead of reading every joined channel.
    void touchMember(const IRCChannelMembership& membership, std::string_view nickname);
    // Every member of the roster; it must still hold them.
    void touchRoster(const channels::ChannelRoster& roster);
    // A roster's NAMES completed: its members are noted and it joins their best records.
    void rosterCompleted(const IRCChannelMembership& membership);
    // A new mapping, a capability gained or lost.
    void touchAll();
    // What was noted since the last call, MONITOR's changes included. Lookups of these
    // nicknames that a joined channel now knows are dropped: its member list is fresher.
    Changes takeChanges();

    // ---- Reading ----
    // The richest member record among the joined channels, by the folded keys asked for;
    // among equals, the channel first by id.
    std::map<std::string, ircext::UserProfile> rosterProfiles(const std::set<std::string>& keys) const;
    // A joined channel's member first, then MONITOR and lookups fresh at `now`; MONITOR
    // decides `online` whenever it knows it, and tells more than presence only with the
    // capability "extended-monitor" among the connection's `capabilities`.
    std::map<std::string, ircext::UserProfile> read(const std::set<std::string>& keys, platform::MonoTime now,
                                                    const std::set<std::string>& capabilities) const;
    // How many times reads have looked a nickname up among the rosters, plus the rosters
    // read for them.
    std::size_t rosterScans() const { return scans; }
    const ircext::IRCMonitor& monitorState() const { return monitor; }

    // ---- MONITOR ----
    // One line for the own nickname: presence replies. Lookups of nicknames MONITOR has
    // newer word of are dropped.
    ircext::IRCMonitor::Reception receivePresence(const model::IRCMessage& message, std::string_view ownNickname);
    // Any line from a user; true when a monitored profile changed.
    bool observe(const model::IRCMessage& message, const std::set<std::string>& capabilities) {
        return monitor.observe(message, capabilities);
    }
    // A MONITOR line the user typed, once written; true when a profile went.
    bool typedMonitor(const model::IRCMessage& message) { return monitor.manual(message); }

    // ---- WHO lookups ----
    // Keeps these valid nicknames looked up until `now` + `demand`, unless a joined channel
    // knows them (its member list is fresher than any WHO). True when making room for them
    // took away a value a device may have been shown.
    bool request(const std::vector<std::string>& nicknames, platform::MonoTime now);
    // Drops the nickname's lookup; true when there was one (the nickname is noted).
    bool invalidate(std::string_view nickname);
    // Expired values are cleared and lookups no longer demanded removed; true when a value
    // a device may have been shown went.
    bool age(platform::MonoTime now);
    // The next time after `now` a lookup's value goes stale or its demand lapses.
    std::optional<platform::MonoTime> nextLookupChange(platform::MonoTime now) const;
    // The demanded lookup due first.
    std::shared_ptr<Lookup> due(platform::MonoTime now) const;
    // Whether the table still holds this very lookup.
    bool holds(const std::shared_ptr<Lookup>& lookup) const;
    // The end of a lookup's query: true when the lookup took the answer (to be reported).
    // Under "extended-monitor" the answer also seeds MONITOR's record.
    bool finishWho(const IRCWhoRefresh::Request& request, platform::MonoTime now,
                   const std::set<std::string>& capabilities);
    // A message line from a looked-up nickname at another address than its answer shows
    // (the one in flight when none is kept): the answer describes someone else.
    bool showsAnotherAddress(const model::IRCMessage& message, const IRCWhoRefresh::Request* inFlight) const;
    // Drops every lookup, noting each nickname.
    void clearLookups();
    // The folded nicknames that have a lookup.
    std::vector<std::string> lookupKeys() const;
    std::size_t lookupCount() const { return lookups.size(); }

private:
    // The best roster record of a nickname, or none when no joined channel knows it.
    struct RosterBest {
        std::optional<ircext::UserProfile> profile;
        std::string channelId;
        int count = 0;
    };
    // False when the best can no longer be told from this channel's record alone.
    bool settleRosterBest(RosterBest& best, const IRCChannelMembership& membership, const std::string& key) const;
    void dropUnwantedKey(const std::string& key, std::string_view ownNickname);
    void release(const std::string& key);
    void note(std::string key);

    const IRCChannelMemberships& memberships;
    model::IRCCaseMapping mapping = model::IRCCaseMapping::rfc1459;
    std::map<std::string, std::shared_ptr<Lookup>> lookups;  // by folded nickname
    ircext::IRCMonitor monitor;

    // The partners followed, by order, and how many of them fold to each nickname; whether
    // the own nickname's lookup is wanted.
    std::map<std::uint64_t, std::string> partners;
    std::unordered_map<std::string, std::size_t> partnerKeys;
    bool ownWanted = false;
    // Folded nicknames noted since the last `takeChanges`, or everything.
    std::set<std::string> touched;
    bool allTouched = false;
    // The nicknames read while anything is followed, so that a channel's NAMES does not
    // make every partner's profile look at every joined channel again.
    mutable std::unordered_map<std::string, RosterBest> rosterBest;
    mutable std::size_t scans = 0;
};

}  // namespace velkin::irc
