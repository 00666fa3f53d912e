// The memberships' indexes against a plain scan of the list: after every step of a random
// script of adds, removals, roster changes (on listed memberships and on ones already
// removed), keys and case-mapping changes, each lookup must give what walking every
// membership gives.

#include "core/irc/IRCChannelMemberships.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

namespace velkin::irc {

namespace {

using model::IRCCaseMapping;

// The pairs separate the mappings: #a and #A are alike under all three, #[x] and #{x} under both
// RFC ones, #x^ and #x~ under rfc1459 alone.
const std::vector<std::string> channelNames{"#a", "#A", "#b", "#[x]", "#{x}", "#x^", "#x~"};
// There are few ids on purpose, so several memberships come to share one and the lookup by id has
// to choose.
const std::vector<std::string> ids{"id1", "id2", "id3", "id4", "id5"};
// Nicknames that some mappings fold alike and others do not.
const std::vector<std::string> nicknames{"alice", "Alice", "b[o]b", "b{o}b", "c^", "c~", "dave", "erin"};
const std::vector<IRCCaseMapping> mappings{IRCCaseMapping::ascii, IRCCaseMapping::strictRFC1459,
                                           IRCCaseMapping::rfc1459};

// Nicknames are compared under rfc1459 whatever mapping the list or a roster currently has;
// channel names follow the list's mapping instead.
std::string rfcFold(std::string_view text) { return model::ircFold(text, IRCCaseMapping::rfc1459); }

// The slow answer the index is measured against: it folds each key of the roster anew.
bool holds(const IRCChannelMembership& m, std::string_view nickname) {
    bool found = false;
    m.roster.forEachKey([&](const std::string& key) { found = found || rfcFold(key) == rfcFold(nickname); });
    return found;
}

class IRCChannelMembershipsTest : public ::testing::Test {
protected:
    IRCChannelMemberships memberships;
    IRCCaseMapping mapping = IRCCaseMapping::rfc1459;
    // Every membership the script made, listed or not, and the ids whose keys were noted.
    std::vector<std::shared_ptr<IRCChannelMembership>> made;
    // The expected content of keyed(). The raw pointers stay valid because made owns every
    // membership, including the removed ones.
    std::set<const IRCChannelMembership*> noted;

    // Compares addresses, since names and ids repeat among memberships.
    bool listed(const IRCChannelMembership* m) const {
        return std::ranges::any_of(memberships.all(), [&](const auto& each) { return each.get() == m; });
    }

    void expectIndexesMatchScan() {
        const auto& all = memberships.all();
        // Sequence numbers must rise strictly along the list. The lookups below are compared as
        // vectors, so they have to return their results in this same order.
        for (std::size_t i = 1; i < all.size(); ++i) ASSERT_LT(all[i - 1]->sequence, all[i]->sequence);

        for (const auto& name : channelNames) {
            std::vector<IRCChannelMembership*> scan;
            for (const auto& m : all)
                if (model::ircFold(m->name, mapping) == model::ircFold(name, mapping)) scan.push_back(m.get());
            EXPECT_EQ(memberships.named(name), scan) << name;
        }
        for (const auto& id : ids) {
            // When several memberships share an id, the earliest in the list is the one expected.
            auto first = std::ranges::find_if(all, [&](const auto& m) { return m->id == id; });
            EXPECT_EQ(memberships.withID(id), first == all.end() ? nullptr : first->get()) << id;
        }
        for (const auto& m : made) EXPECT_EQ(memberships.shared(m.get()).get(), listed(m.get()) ? m.get() : nullptr);
        EXPECT_EQ(memberships.shared(nullptr), nullptr);

        for (const auto& nickname : nicknames) {
            std::vector<IRCChannelMembership*> holders, candidates;
            for (const auto& m : all) {
                if (holds(*m, nickname)) holders.push_back(m.get());
                // A roster still collecting names cannot rule a nickname out yet, so its
                // membership is a candidate even without holding the name.
                if (holds(*m, nickname) || m->roster.collecting()) candidates.push_back(m.get());
            }
            EXPECT_EQ(memberships.rosterHolders(nickname), holders) << nickname;
            EXPECT_EQ(memberships.nicknameCandidates(nickname), candidates) << nickname;
        }
        std::map<std::string, std::vector<std::string>> index;
        // An id is added once for each key, not once for each roster: a roster keeping b[o]b and
        // b{o}b apart puts its id twice under their common folded name.
        for (const auto& m : all) m->roster.forEachKey([&](const std::string& key) { index[rfcFold(key)].push_back(m->id); });
        EXPECT_EQ(memberships.rosterNicknameIndex(), index);

        std::set<const IRCChannelMembership*> keyed(memberships.keyed().begin(), memberships.keyed().end());
        EXPECT_EQ(keyed, noted);
    }
};

TEST_F(IRCChannelMembershipsTest, EveryIndexMatchesAScanAfterEveryStep) {
    for (unsigned seed = 1; seed <= 12; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 random(seed);
        // The container must not be empty, or size() - 1 would wrap around. The made.empty() test
        // below ensures that for memberships.
        auto pick = [&](const auto& items) -> const auto& {
            return items[std::uniform_int_distribution<std::size_t>(0, items.size() - 1)(random)];
        };
        auto chance = [&](int percent) { return std::uniform_int_distribution<int>(0, 99)(random) < percent; };

        for (int step = 0; step < 400; ++step) {
            SCOPED_TRACE("step " + std::to_string(step));
            // Operations 0 to 4 change the list and take a tenth of the steps each; 5 to 9 change
            // a roster, which makes up the other half.
            const int operation = std::uniform_int_distribution<int>(0, 9)(random);
            if (operation == 0 || made.empty()) {
                model::ChannelConfiguration channel{.id = pick(ids), .name = pick(channelNames)};
                if (chance(30)) channel.joinKey = "key";
                auto m = std::make_shared<IRCChannelMembership>(channel);
                made.push_back(m);
                memberships.add(m);
                if (m->joinKey) noted.insert(m.get());
            } else if (operation == 1) {
                // A removed membership comes back, roster and all, as a closed channel's does
                // not; a listed one is left alone.
                const auto& m = pick(made);
                if (!listed(m.get())) {
                    memberships.add(m);
                    if (m->joinKey) noted.insert(m.get());
                }
            } else if (operation == 2) {
                const auto& m = pick(made);
                // The pick may be a membership removed earlier. Removing it again must change
                // nothing, and the comparison after the step shows whether it did.
                memberships.remove(*m);
                noted.erase(m.get());
            } else if (operation == 3) {
                mapping = pick(mappings);
                memberships.setCaseMapping(mapping);
            } else if (operation == 4) {
                const auto& m = pick(made);
                // The key is set directly on the membership, so the list learns of it only through
                // noteKeys(). For an unlisted membership nothing is expected to be noted.
                m->joinKey = "key";
                memberships.noteKeys(*m);
                if (listed(m.get())) noted.insert(m.get());
            } else {
                // The roster changes, on a listed membership or on one no longer listed.
                auto& roster = pick(made)->roster;
                switch (operation) {
                    case 5: roster.begin(pick(mappings), channels::IRCMemberFeatures{}); break;
                    case 6:
                        (void)roster.names("@" + pick(nicknames) + " +" + pick(nicknames) + " " + pick(nicknames));
                        // Half of the name lists are left unfinished, which gives the candidate
                        // lookup rosters that are still collecting.
                        if (chance(50)) (void)roster.finishNames();
                        break;
                    case 7: (void)roster.join(pick(nicknames)); break;
                    case 8:
                        if (chance(50))
                            (void)roster.remove(pick(nicknames));
                        else
                            (void)roster.rename(pick(nicknames), pick(nicknames));
                        break;
                    default:
                        if (chance(30))
                            (void)roster.clear();
                        else
                            (void)roster.configure(pick(mappings), channels::IRCMemberFeatures{});
                }
            }
            expectIndexesMatchScan();
            // Stops at the first step that fails; the seed and step traces then point to the
            // operation that broke an index.
            if (HasFailure()) return;
        }
        while (!memberships.all().empty()) memberships.remove(*memberships.all().back());
        // The mapping is not reset, neither here nor in the list, so the two still agree when the
        // next seed starts.
        noted.clear();
        made.clear();
        expectIndexesMatchScan();
    }
}

// The list does not keep a membership's roster talking to it once the membership has left it
// or the list is gone: a membership a report still holds may outlive both.
TEST(IRCChannelMembershipsLifetimeTest, RostersOutliveTheList) {
    auto m = std::make_shared<IRCChannelMembership>(model::ChannelConfiguration{.id = "id1", .name = "#a"});
    {
        // The list is destroyed at the end of this block with the membership still in it, so its
        // destructor has to detach the roster.
        IRCChannelMemberships memberships;
        memberships.add(m);
        m->roster.begin(IRCCaseMapping::rfc1459, channels::IRCMemberFeatures{});
        ASSERT_TRUE(m->roster.names("alice"));
        ASSERT_TRUE(m->roster.finishNames());
        ASSERT_EQ(memberships.rosterHolders("ALICE"), std::vector<IRCChannelMembership*>{m.get()});
    }
    // These changes would notify the list if the roster were still attached, and the list no
    // longer exists.
    EXPECT_TRUE(m->roster.join("bob"));
    EXPECT_TRUE(m->roster.remove("alice"));
}

}  // namespace

}  // namespace velkin::irc
