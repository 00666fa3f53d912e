// The profile state of one connection against plain references: after every step of a
// random script, whether a nickname is wanted follows from the list of partners alone, the
// changes handed over are the nicknames touched while anything was followed, and the
// roster records read (cached while following) are what a scan of every channel gives.

#include "core/irc/IRCProfiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "core/model/Validation.h"

namespace velkin::irc {

namespace {

using model::IRCCaseMapping;

// Nicknames that some mappings fold alike and others do not, and the own one in other cases.
const std::vector<std::string> profileNicknames{"alice", "Alice", "c^", "c~", "b[o]b", "b{o}b", "dave", "ME"};
// It folds to the same key as "ME" in the list above, so a partner and the own nickname can want
// the same key.
const std::string own = "me";
const std::vector<IRCCaseMapping> profileMappings{IRCCaseMapping::ascii, IRCCaseMapping::strictRFC1459,
                                           IRCCaseMapping::rfc1459};

// The choices depend on the seed alone, so the seed and step in a failure's trace are enough to
// find the same point again on the same standard library.
class Script {
public:
    explicit Script(unsigned seed) : random(seed) {}
    template <class Items>
    const auto& pick(const Items& items) {
        // The items must not be empty: size() - 1 would wrap around and the index would run out of
        // range.
        return items[std::uniform_int_distribution<std::size_t>(0, items.size() - 1)(random)];
    }
    // Draws from 0 to 99, so 70 is true for 70 of the 100 values, 0 never and 100 always.
    bool chance(int percent) { return std::uniform_int_distribution<int>(0, 99)(random) < percent; }
    // Gives 0 to limit - 1; the limit must be at least 1.
    int below(int limit) { return std::uniform_int_distribution<int>(0, limit - 1)(random); }

private:
    std::mt19937 random;
};

class IRCProfilesTest : public ::testing::Test {
protected:
    // Declared before the profiles, which are constructed from it.
    IRCChannelMemberships memberships;
    IRCProfiles profiles{memberships};
    // The time stands still in the random tests, so no lookup lapses there and only the scripted
    // steps change the state.
    const platform::MonoTime now{};
};

// The partners, the own nickname's wish and what was noted, kept the plain way.
struct Followed {
    // Keyed by the partner's order. The nicknames are kept unfolded, so a change of mapping needs
    // no rewriting here.
    std::map<std::uint64_t, std::string> partners;
    bool own = false;
    IRCCaseMapping mapping = IRCCaseMapping::rfc1459;
    // Folded keys that were requested, whether or not anyone followed wants them.
    std::set<std::string> lookups;
    std::set<std::string> touched;
    // Stands in for the whole touched set: while it is set, single nicknames are not noted.
    bool everything = false;

    // The wish for the own nickname is enough to count as following, even without partners.
    bool following() const { return own || !partners.empty(); }
    bool wanted(const std::string& key) const {
        // Both sides are compared folded with the mapping in force: under rfc1459 a partner
        // "b[o]b" also makes the key of "b{o}b" wanted, under ascii it does not. The own nickname
        // is written with its namespace below because the member of the same name hides it.
        return std::ranges::any_of(partners, [&](const auto& p) { return model::ircFold(p.second, mapping) == key; }) ||
               (own && key == model::ircFold(::velkin::irc::own, mapping));
    }
    void dropUnwanted(const std::string& key) {
        // Two partners may fold to one key, so a lookup goes only when nobody left wants it.
        if (!wanted(key)) lookups.erase(key);
    }
    void stopNotingUnlessFollowing() {
        // Changes are kept for someone who follows; once nobody does, those noted so far are
        // thrown away rather than handed over later.
        if (following()) return;
        touched.clear();
        everything = false;
    }
    void note(const std::string& nickname) {
        if (following() && !everything) touched.insert(model::ircFold(nickname, mapping));
    }
};

// Applies the same random steps to the profiles and to the plain reference, and compares the two
// after each step. The reference repeats the order of effects inside each operation, because some
// lookups survive or go depending on that order.
TEST_F(IRCProfilesTest, FollowedNicknamesAndNotedChangesMatchThePlainList) {
    for (unsigned seed = 1; seed <= 12; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        Script script(seed);
        Followed expected;
        // One profiles object serves every seed, so it is first brought back to what a new
        // reference holds: nobody followed, no lookups, the rfc1459 mapping and no noted changes.
        profiles.retain({}, IRCProfiles::OwnProfile::unwanted, own);
        profiles.remap(IRCCaseMapping::rfc1459);
        (void)profiles.takeChanges();

        for (int step = 0; step < 300; ++step) {
            SCOPED_TRACE("step " + std::to_string(step));
            // With few distinct orders, steps often hit a partner that already exists, which is
            // where replacing and removing matter.
            const auto order = static_cast<std::uint64_t>(script.below(5));
            // Values run from 0 to 6, so 6 lands in the default case and takes the changes.
            switch (script.below(7)) {
                case 0: {
                    std::vector<IRCProfiles::Partner> list;
                    // An order may appear twice in one list, as order + 0 to 2 is drawn anew for
                    // each of up to three entries.
                    for (int n = script.below(4); n > 0; --n) list.push_back({order + script.below(3), script.pick(profileNicknames)});
                    const bool wantOwn = script.chance(70);
                    profiles.retain(list, wantOwn ? IRCProfiles::OwnProfile::wanted : IRCProfiles::OwnProfile::unwanted, own);
                    expected.partners.clear();
                    // emplace keeps the first entry of a repeated order: {2, "alice"} followed by
                    // {2, "dave"} leaves alice.
                    for (const auto& [o, nickname] : list) expected.partners.emplace(o, nickname);
                    expected.own = wantOwn;
                    // Judged against the new list only, so a nickname found in both the old and
                    // the new list keeps its lookup. Lookups requested for someone nobody follows
                    // go here as well.
                    std::erase_if(expected.lookups, [&](const std::string& key) { return !expected.wanted(key); });
                    expected.stopNotingUnlessFollowing();
                    break;
                }
                case 1: {
                    const auto& nickname = script.pick(profileNicknames);
                    profiles.follow(order, nickname, own);
                    auto previous = expected.partners.find(order);
                    // The comparison is on the exact spelling. Following the same nickname again
                    // changes nothing, not even the wish for the own one.
                    if (previous != expected.partners.end() && previous->second == nickname) break;
                    if (previous != expected.partners.end()) {
                        // The nickname it leaves is let go before the new one is taken.
                        const auto key = model::ircFold(previous->second, expected.mapping);
                        // Going from "alice" to "Alice" keeps the folded key, yet the lookup is
                        // dropped, because the key is unwanted for a moment unless another partner
                        // or the own wish holds it.
                        expected.partners.erase(previous);
                        expected.dropUnwanted(key);
                    }
                    expected.partners[order] = nickname;
                    // Following a partner also makes the own nickname wanted, even if an earlier
                    // retain left it unwanted.
                    expected.own = true;
                    break;
                }
                case 2: {
                    profiles.unfollow(order, own);
                    auto previous = expected.partners.find(order);
                    // An unknown order is ignored completely: the own wish and the noted changes
                    // stay as they are.
                    if (previous == expected.partners.end()) break;
                    // The key has to be read before the erase, which invalidates the iterator.
                    const auto key = model::ircFold(previous->second, expected.mapping);
                    expected.partners.erase(previous);
                    // The last partner takes the own wish along. That wish is cleared before the
                    // lookups are judged, since the own key would otherwise still count as wanted.
                    if (expected.partners.empty()) {
                        expected.own = false;
                        expected.stopNotingUnlessFollowing();
                        expected.dropUnwanted(model::ircFold(own, expected.mapping));
                    }
                    expected.dropUnwanted(key);
                    break;
                }
                case 3: {
                    const auto mapping = script.pick(profileMappings);
                    profiles.remap(mapping);
                    for (const auto& key : expected.lookups)
                        if (expected.following() && !expected.everything) expected.touched.insert(key);
                    // These keys were folded with the old mapping and may not match any nickname
                    // under the new one.
                    expected.lookups.clear();
                    expected.mapping = mapping;
                    // Nicknames noted under the old mapping are no use either, so one flag
                    // replaces them. This holds even when the mapping picked is the one already in
                    // force.
                    if (expected.following()) {
                        expected.everything = true;
                        expected.touched.clear();
                    }
                    break;
                }
                case 4: {
                    const auto& nickname = script.pick(profileNicknames);
                    // A request needs no partner, and a nickname that fails validation leaves no
                    // lookup behind.
                    profiles.request({nickname}, now);
                    if (model::Validation::nickname(nickname))
                        expected.lookups.insert(model::ircFold(nickname, expected.mapping));
                    break;
                }
                case 5: {
                    const auto& nickname = script.pick(profileNicknames);
                    profiles.touch(nickname);
                    expected.note(nickname);
                    break;
                }
                default: {
                    // Taking the changes also resets them, so the next take starts from nothing;
                    // the reference is cleared to match.
                    const auto changes = profiles.takeChanges();
                    EXPECT_EQ(changes.everything, expected.everything);
                    const std::set<std::string> noted(changes.nicknames.begin(), changes.nicknames.end());
                    // When everything changed, the list of nicknames must be empty. Compared as
                    // sets, so neither order nor repeats matter.
                    EXPECT_EQ(noted, expected.everything ? std::set<std::string>{} : expected.touched);
                    expected.touched.clear();
                    expected.everything = false;
                }
            }

            EXPECT_EQ(profiles.following(), expected.following());
            for (const auto& nickname : profileNicknames) {
                const auto key = model::ircFold(nickname, expected.mapping);
                // Asked by folded key, so nicknames that fold alike must get the same answer.
                EXPECT_EQ(profiles.wanted(key, own), expected.wanted(key)) << nickname;
            }
            const auto keys = profiles.lookupKeys();
            EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()), expected.lookups);
            // Stops at the first step that differs, because the two states have parted and later
            // differences would only follow from it.
            if (HasFailure()) return;
        }
    }
}

// The richest joined, complete roster's record of the nickname; among equals the channel
// first by id. None when no such roster holds it.
const channels::ChannelRoster::Member* scannedBest(const IRCChannelMemberships& memberships, const std::string& key) {
    // Points into a live roster, so the result is good only until that roster changes.
    const channels::ChannelRoster::Member* best = nullptr;
    int bestCount = 0;
    std::string bestID;
    for (const auto& m : memberships.all()) {
        // A roster whose NAMES has not completed is skipped even if it already holds the nickname.
        if (!m->enabled || m->retired || m->status != MembershipStatus::joined || !m->roster.complete()) continue;
        auto found = m->roster.live().find(key);
        if (found == m->roster.live().end()) continue;
        const auto& member = found->second;
        // Each text known counts, and a known away state.
        const int count = int(member.account.has_value()) + int(member.awayMessage.has_value()) +
                          int(member.username.has_value()) + int(member.hostname.has_value()) +
                          int(member.away.has_value());
        // Among equals the smaller id wins whatever the order of the scan: with c3 as the best so
        // far, c1 replaces it, while c4 is passed over.
        if (best && (count < bestCount || (count == bestCount && bestID < m->id))) continue;
        best = &member;
        bestCount = count;
        bestID = m->id;
    }
    return best;
}

// A full table of lookups that nobody asks for any more gives its places to a new nickname
// the moment their demand lapses, though their answers are fresh for longer.
TEST_F(IRCProfilesTest, LapsedLookupsMakeRoomThoughTheirAnswersAreFresh) {
    std::vector<std::string> many;
    for (std::size_t i = 0; i < IRCProfiles::maximumLookups; ++i) many.push_back("n" + std::to_string(i));
    EXPECT_FALSE(profiles.request(many, now));
    // Each round takes a lookup that is due and answers it, so the table is full of answered
    // lookups and not of waiting ones.
    for (std::size_t i = 0; i < IRCProfiles::maximumLookups; ++i) {
        auto lookup = profiles.due(now);
        ASSERT_TRUE(lookup);
        IRCWhoRefresh::Request answer{.lookup = lookup, .profile = ircext::UserProfile{.nickname = lookup->nickname}};
        ASSERT_TRUE(profiles.finishWho(answer, now, {}));
    }
    // Demand counts from the request, and all requests were made at now, so they lapse together.
    const auto lapsed = now + IRCProfiles::demand;
    // One millisecond earlier the table is still full, and the new nickname does not add to the
    // count.
    EXPECT_FALSE(profiles.request({"late"}, lapsed - std::chrono::milliseconds(1)));
    EXPECT_EQ(profiles.lookupCount(), IRCProfiles::maximumLookups);
    EXPECT_TRUE(profiles.request({"late"}, lapsed));
    // All lapsed lookups are gone, not just one to make room.
    EXPECT_EQ(profiles.lookupKeys(), (std::vector<std::string>{"late"}));
}

// Compares the records read with a fresh scan after each random change. The script must touch what
// it changes, as the profiles may answer from records they keep while following.
TEST_F(IRCProfilesTest, RosterRecordsMatchAScanAfterEveryRosterChange) {
    // Under rfc1459 "alice" and "ALICE" share a key, and so do "c^" and "c~", so these six names
    // make four keys.
    const std::vector<std::string> people{"alice", "ALICE", "c^", "c~", "dave", "erin"};
    const std::vector<std::string> hosts{"h1", "h2", "h3"};
    std::vector<std::shared_ptr<IRCChannelMembership>> channels;
    // The ids are out of order on purpose, so a tie settled by the order of adding instead of by
    // id would be noticed.
    for (const auto* id : {"c3", "c1", "c4", "c2"}) {
        auto m = std::make_shared<IRCChannelMembership>(model::ChannelConfiguration{.id = id, .name = std::string("#") + id});
        m->status = MembershipStatus::joined;
        // Beginning and finishing without any names gives an empty but complete roster, which the
        // scan then counts.
        m->roster.begin(IRCCaseMapping::rfc1459, channels::IRCMemberFeatures{});
        (void)m->roster.finishNames();
        memberships.add(m);
        channels.push_back(m);
    }
    profiles.setCaseMapping(IRCCaseMapping::rfc1459);

    // Unlike in the test above, nothing is reset between seeds: rosters, statuses and partners
    // carry over, so a failure in a later seed also depends on the seeds before it.
    for (unsigned seed = 1; seed <= 12; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        Script script(seed);
        for (int step = 0; step < 400; ++step) {
            SCOPED_TRACE("step " + std::to_string(step));
            auto& m = *script.pick(channels);
            auto& roster = m.roster;
            const auto& nickname = script.pick(people);
            switch (script.below(9)) {
                // Two of the nine cases join someone, which keeps the rosters from running empty.
                case 0:
                case 1: {
                    std::optional<std::string> account;
                    if (script.chance(50)) account = "acct";
                    const auto username = script.chance(50) ? std::optional<std::string>("u") : std::nullopt;
                    // Nobody joins a channel that was left, and the touch follows only when the
                    // roster reports a change.
                    if (m.status == MembershipStatus::joined &&
                        roster.join(nickname, username, script.pick(hosts), account))
                        profiles.touchMember(m, nickname);
                    break;
                }
                case 2:
                    // The member is touched after it has left the roster, so a record chosen from
                    // this channel must be looked for again in the others.
                    if (roster.remove(nickname)) profiles.touchMember(m, nickname);
                    break;
                case 3: {
                    // A NICK: every roster renames, then both nicknames are touched.
                    const auto& to = script.pick(people);
                    // The new nickname is drawn from the same list, so it may equal the old one or
                    // already be present in some rosters.
                    for (const auto& each : channels) (void)each->roster.rename(nickname, to);
                    profiles.touch(nickname);
                    profiles.touch(to);
                    break;
                }
                case 4:
                    if (roster.updateAccount(nickname, script.chance(50) ? "other" : "*")) profiles.touch(nickname);
                    break;
                case 5:
                    // Only a joined channel's members count.
                    profiles.touchRoster(roster);
                    // The roster keeps its members while the channel is left. They stop counting
                    // by status alone and count again when it flips back.
                    m.status = m.status == MembershipStatus::joined ? MembershipStatus::left : MembershipStatus::joined;
                    break;
                case 6: {
                    // The channel is joined again and its NAMES completes.
                    profiles.touchRoster(roster);
                    // The roster was touched before this call, while the members from the earlier
                    // NAMES were still in it.
                    roster.begin(IRCCaseMapping::rfc1459, channels::IRCMemberFeatures{});
                    if (m.status != MembershipStatus::joined) {
                        profiles.touchRoster(roster);
                        m.status = MembershipStatus::joined;
                    }
                    (void)roster.names(script.pick(people) + " " + script.pick(people) + " " + script.pick(people));
                    // The names just read are not touched one by one; a single call covers the
                    // channel once its list is complete.
                    if (roster.finishNames()) profiles.rosterCompleted(m);
                    break;
                }
                case 7:
                    // Only three orders are used, so following often starts and stops and the
                    // check runs both with kept records and without.
                    if (script.chance(50))
                        profiles.follow(static_cast<std::uint64_t>(script.below(3)), nickname, own);
                    else
                        profiles.unfollow(static_cast<std::uint64_t>(script.below(3)), own);
                    break;
                // Reached with 8, the last of the nine values; nullopt takes the away message
                // back.
                default:
                    if (roster.updateAway(nickname, script.chance(50) ? std::optional<std::string>("gone") : std::nullopt))
                        profiles.touch(nickname);
            }

            std::set<std::string> keys;
            for (const auto& person : people) keys.insert(model::ircFold(person, IRCCaseMapping::rfc1459));
            const auto read = profiles.rosterProfiles(keys);
            for (const auto& key : keys) {
                const auto* best = scannedBest(memberships, key);
                auto found = read.find(key);
                // Must stop the test here, since the checks below read through both the iterator
                // and the pointer.
                ASSERT_EQ(found != read.end(), best != nullptr) << key;
                if (!best) continue;
                // The spelling is compared, not the key, so taking "ALICE" from one channel where
                // the scan picks "alice" from another is a failure.
                EXPECT_EQ(found->second.nickname, best->nickname) << key;
                EXPECT_EQ(found->second.hostname, best->hostname) << key;
                EXPECT_EQ(found->second.account, best->account) << key;
                EXPECT_EQ(found->second.username, best->username) << key;
                EXPECT_EQ(found->second.away, best->away) << key;
            }
            // While anything is followed a second read is answered from the records kept.
            const auto scans = profiles.rosterScans();
            (void)profiles.rosterProfiles(keys);
            // Holds both ways: while following, the second read must not scan, and while nobody is
            // followed it must, since no records are kept then.
            EXPECT_EQ(profiles.rosterScans() == scans, profiles.following());
            if (HasFailure()) return;
        }
    }
}

}  // namespace

}  // namespace velkin::irc
