/*
 * Drives a ChannelRoster through its cycle: begin, NAMES lines mixed with live events,
 * finishNames, and then live changes, snapshots and WHO merges. The fixture holds one roster with
 * small helpers to fill it and look into it, while the replay cases each run a short list of
 * events between the names and the end of NAMES. Further tests fill a roster to its cap and read
 * what it then reports. The last tests generate repeatable scripts and compare a roster kept
 * current step by step with one rebuilt from the same steps, and its order with a separate sort.
 */
#include "core/channels/ChannelRoster.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <tuple>

#include "core/platform/Unicode.h"

using velkin::channels::ChannelMembers;
using velkin::channels::ChannelRoster;
using velkin::channels::IRCMemberFeatures;
using velkin::model::IRCCaseMapping;
using velkin::ircext::IRCWhoReply;

namespace {

// Builds features by feeding the tokens to receive in the order given; an empty list leaves the
// default features, which the tests use as the usual "@" and "+" prefixes.
IRCMemberFeatures rosterFeatures(std::initializer_list<std::string_view> tokens = {}) {
    IRCMemberFeatures value;
    for (auto token : tokens) value.receive(token);
    return value;
}

// GoogleTest constructs a new fixture for each test, so the roster starts out inactive and no
// state passes between tests.
class ChannelRosterTest : public ::testing::Test {
protected:
    // A roster collecting NAMES under rfc1459 with the default PREFIX.
    void collect(IRCMemberFeatures withFeatures = rosterFeatures()) { roster.begin(IRCCaseMapping::rfc1459, withFeatures); }
    // Starts a whole new collection with the default features, so features given to an earlier
    // collect do not last. A failing ASSERT in here leaves only this helper, and the calling test
    // goes on.
    void complete(std::string_view names) {
        collect();
        ASSERT_TRUE(roster.names(names));
        ASSERT_TRUE(roster.finishNames());
    }
    // Looks the member up by its nickname folded under the roster's current mapping, since live()
    // is keyed that way. The pointer leads into the roster's own map, so tests ask again after a
    // change instead of keeping it.
    const ChannelRoster::Member* member(std::string_view nickname) {
        auto it = roster.live().find(velkin::model::ircFold(nickname, roster.mapping()));
        return it == roster.live().end() ? nullptr : &it->second;
    }
    // Joins prefix symbols and nickname, as in "@alice", so that one list of strings checks rank,
    // spelling and order together.
    std::vector<std::string> order() {
        std::vector<std::string> nicknames;
        for (const auto& item : roster.snapshot().items) nicknames.push_back(item.prefixes + item.nickname);
        return nicknames;
    }

    ChannelRoster roster;
};

TEST_F(ChannelRosterTest, NamesReadPrefixesAndUserhosts) {
    collect();
    // Five entries cover the forms: a full userhost, one with an empty user, one with an empty
    // host, symbols without a nickname, and a plain name with a prefix.
    EXPECT_TRUE(roster.names("@+alice!user@host bob!@host carol!user@ @+ +dave"));
    EXPECT_TRUE(roster.finishNames());

    auto alice = member("alice");
    ASSERT_NE(alice, nullptr);
    EXPECT_EQ(alice->modes, (std::set<std::string>{"o", "v"}));
    EXPECT_EQ(alice->username, "user");
    EXPECT_EQ(alice->hostname, "host");
    // A userhost lacking one half gives neither: bob has a host but no user, carol a user but no
    // host, and the half that was there stays unset too.
    ASSERT_NE(member("bob"), nullptr);
    EXPECT_EQ(member("bob")->hostname, std::nullopt);
    ASSERT_NE(member("carol"), nullptr);
    EXPECT_EQ(member("carol")->username, std::nullopt);
    EXPECT_EQ(roster.live().size(), 4u);  // the entry of symbols alone is skipped
    EXPECT_EQ(roster.prefixes("ALICE"), "@+");
    EXPECT_EQ(roster.prefixes("bob"), "");
}

TEST_F(ChannelRosterTest, NamesAccumulateAcrossLines) {
    collect();
    EXPECT_TRUE(roster.names("+alice"));
    // Folds to the key already held, so it updates that member: the later spelling "Alice" wins,
    // and the modes are united, "v" from the first line and "o" from this one.
    EXPECT_TRUE(roster.names("@Alice!u@h"));
    EXPECT_FALSE(roster.names("@Alice!u@h"));  // nothing new
    roster.finishNames();
    ASSERT_NE(member("alice"), nullptr);
    EXPECT_EQ(member("alice")->nickname, "Alice");
    EXPECT_EQ(member("alice")->modes, (std::set<std::string>{"o", "v"}));
}

TEST_F(ChannelRosterTest, RefusesUnboundedNamesAndCallsOutsideCollection) {
    // Before begin the roster takes no names or events, and its snapshot is the fixed unavailable
    // value rather than an empty list.
    EXPECT_FALSE(roster.names("alice"));
    EXPECT_FALSE(roster.finishNames());
    EXPECT_FALSE(roster.join("alice"));
    EXPECT_EQ(roster.snapshot(), ChannelMembers::unavailable);

    collect();
    // The longest NAMES list taken is 8703 bytes; one byte more is refused whole.
    EXPECT_FALSE(roster.names(std::string(8704, 'a')));
    EXPECT_FALSE(roster.names("alice\rbob"));
    EXPECT_TRUE(roster.names(std::string(8703, 'a')));
    EXPECT_FALSE(roster.join(""));
    // The explicit length of 3 keeps the NUL inside the string; built from the literal alone it
    // would end after "u" and test nothing.
    EXPECT_FALSE(roster.join("alice", std::string("u\0x", 3)));
    EXPECT_FALSE(roster.changeHost("alice", "", "host"));
    // With both flags false there is nothing to clear, so no change is reported.
    EXPECT_FALSE(roster.clearMetadata(false, false));
}

// One script for a roster that is still collecting: names go in first, events run next, and
// expected is compared after NAMES ends. The default check does nothing, so a case adds one only
// for data the nicknames do not show.
struct ReplayCase {
    std::string name;
    std::string names;
    std::function<void(ChannelRoster&)> events;
    std::vector<std::string> expected;  // prefixes + nickname, in snapshot order
    std::function<void(const ChannelRoster&)> check = [](const ChannelRoster&) {};
};

class ChannelRosterReplayTest : public ::testing::TestWithParam<ReplayCase> {};

TEST_P(ChannelRosterReplayTest, ReplaysEventsOverNames) {
    const auto& c = GetParam();
    ChannelRoster roster;
    roster.begin(IRCCaseMapping::rfc1459, IRCMemberFeatures());
    roster.names(c.names);
    c.events(roster);
    // Names and events already show in the snapshot at this point, but it may not claim to be
    // complete until finishNames.
    EXPECT_FALSE(roster.snapshot().complete);
    ASSERT_TRUE(roster.finishNames());
    auto snapshot = roster.snapshot();
    EXPECT_TRUE(snapshot.complete);
    std::vector<std::string> nicknames;
    for (const auto& item : snapshot.items) nicknames.push_back(item.prefixes + item.nickname);
    EXPECT_EQ(nicknames, c.expected);
    c.check(roster);
}

// Takes a key that is already folded. A missing member makes at() throw, which GoogleTest reports
// as a failure of the case.
const ChannelRoster::Member& at(const ChannelRoster& roster, std::string_view folded) {
    return roster.live().at(std::string(folded));
}

INSTANTIATE_TEST_SUITE_P(Collections, ChannelRosterReplayTest, ::testing::Values(
    ReplayCase{"AwayFollowsRenameIntoNames", "bob",
               [](ChannelRoster& r) {
                   // NAMES lists only bob, yet the away event for alice is accepted and held. The
                   // rename then carries it to bob, as when the server wrote its list after the
                   // rename.
                   EXPECT_TRUE(r.updateAway("alice", "lunch"));
                   EXPECT_TRUE(r.rename("alice", "bob"));
               },
               {"bob"},
               [](const ChannelRoster& r) {
                   EXPECT_EQ(at(r, "bob").away, true);
                   EXPECT_EQ(at(r, "bob").awayMessage, "lunch");
               }},
    ReplayCase{"JoinModeRename", "carol",
               [](ChannelRoster& r) {
                   // A JOIN makes alice a member although NAMES lacks her, so the mode applies to
                   // her and moves with the rename, giving "+bob".
                   r.join("alice");
                   r.mode({"alice", "v", true});
                   r.rename("alice", "bob");
               },
               {"+bob", "carol"}},
    ReplayCase{"ModeForStrangerIsDropped", "carol",
               [](ChannelRoster& r) { r.mode({"mallory", "v", true}); }, {"carol"}},
    ReplayCase{"JoinDiscardsParkedEvents", "carol",
               [](ChannelRoster& r) {
                   // The mode waits for a dave nobody has listed. His JOIN starts a fresh member,
                   // so the result is "dave" and not "@dave".
                   r.mode({"dave", "o", true});
                   r.join("dave");
               },
               {"carol", "dave"}},
    ReplayCase{"DepartureDiscardsParkedEvents", "carol",
               [](ChannelRoster& r) {
                   // The departure ends what was waiting for dave. If it survived, the rename
                   // would hand "o" to carol and the list would read "@carol".
                   r.mode({"dave", "o", true});
                   r.remove("dave");
                   r.rename("dave", "carol");
               },
               {"carol"}},
    ReplayCase{"ClearingDropsParkedAccount", "dave",
               [](ChannelRoster& r) {
                   r.updateAccount("carol", "carolacct");
                   // The first flag clears accounts, including one still waiting for an unlisted
                   // nickname; otherwise the rename below would give dave the account "carolacct".
                   r.clearMetadata(true, false);
                   r.rename("carol", "dave");
               },
               {"dave"},
               [](const ChannelRoster& r) { EXPECT_EQ(at(r, "dave").account, std::nullopt); }},
    ReplayCase{"ParkedEventsRideSeveralRenames", "zed",
               [](ChannelRoster& r) {
                   // The waiting "o" passes from a to b to zed, and only zed is in NAMES to
                   // receive it.
                   r.mode({"a", "o", true});
                   r.rename("a", "b");
                   r.rename("b", "zed");
               },
               {"@zed"}},
    ReplayCase{"PartDuringCollection", "alice bob",
               [](ChannelRoster& r) { r.remove("ALICE"); }, {"bob"}}),
    [](const auto& info) { return info.param.name; });

TEST_F(ChannelRosterTest, ContainsSeesEventsWhileCollecting) {
    collect();
    roster.names("alice");
    roster.join("bob");
    // bob is known only from a JOIN and alice only from NAMES, so both answers depend on the names
    // and the events being taken together before NAMES ends.
    EXPECT_TRUE(roster.contains("Bob"));
    roster.remove("alice");
    EXPECT_FALSE(roster.contains("alice"));
    EXPECT_EQ(roster.prefixes("bob"), std::nullopt);  // not complete yet
}

TEST_F(ChannelRosterTest, JoinEchoKeepsStoredMember) {
    complete("@Alice!u@old");
    // A JOIN for someone already held updates only the fields it brings: host and account change,
    // while the spelling, the modes and the username "u" stay.
    EXPECT_TRUE(roster.join("alice", std::nullopt, "new", "acct"));
    EXPECT_EQ(member("alice")->nickname, "Alice");
    EXPECT_EQ(member("alice")->modes, std::set<std::string>{"o"});
    EXPECT_EQ(member("alice")->username, "u");
    EXPECT_EQ(member("alice")->hostname, "new");
    EXPECT_EQ(member("alice")->account, "acct");
    EXPECT_FALSE(roster.join("alice"));  // nothing new
    // An account of "*" means none, so the stored "acct" is removed; nullopt in the call before
    // left it alone.
    EXPECT_TRUE(roster.join("alice", std::nullopt, std::nullopt, "*"));
    EXPECT_EQ(member("alice")->account, std::nullopt);
}

TEST_F(ChannelRosterTest, LiveEvents) {
    complete("alice bob");
    // Two members become one: alice takes the key "bob" and the earlier holder is dropped.
    EXPECT_TRUE(roster.rename("alice", "bob"));  // replaces the member held there
    EXPECT_EQ(roster.live().size(), 1u);
    EXPECT_EQ(member("bob")->nickname, "bob");
    // Once NAMES is finished, an event for an unknown nickname is refused rather than held for a
    // later rename.
    EXPECT_FALSE(roster.rename("ghost", "spirit"));
    EXPECT_FALSE(roster.mode({"ghost", "o", true}));

    EXPECT_TRUE(roster.updateAway("bob", "lunch"));
    EXPECT_EQ(member("bob")->away, true);
    EXPECT_FALSE(roster.updateAway("bob", "lunch"));
    // No message means the member is back: away becomes false, a known state, and the old message
    // goes with it.
    EXPECT_TRUE(roster.updateAway("bob", std::nullopt));
    EXPECT_EQ(member("bob")->away, false);
    EXPECT_EQ(member("bob")->awayMessage, std::nullopt);

    EXPECT_TRUE(roster.updateAccount("bob", "acct"));
    EXPECT_TRUE(roster.updateAccount("bob", "*"));
    EXPECT_EQ(member("bob")->account, std::nullopt);
    EXPECT_TRUE(roster.changeHost("bob", "u", "h"));
    EXPECT_TRUE(roster.setRealname("bob", ""));
    EXPECT_TRUE(roster.receive({ChannelRoster::Event::Bot{"bob", false}}));  // unknown before
    EXPECT_FALSE(roster.receive({ChannelRoster::Event::Bot{"bob", false}}));

    EXPECT_TRUE(roster.updateAway("bob", "gone"));
    // The second flag clears away states. They return to nullopt, meaning unknown, which differs
    // from the false set when a member comes back.
    EXPECT_TRUE(roster.clearMetadata(false, true));
    EXPECT_EQ(member("bob")->away, std::nullopt);
    // The account was already removed by "*" and the away state by the previous clearing, so
    // nothing is left to change.
    EXPECT_FALSE(roster.clearMetadata(true, true));

    EXPECT_TRUE(roster.remove("BOB"));
    EXPECT_FALSE(roster.remove("bob"));
}

TEST_F(ChannelRosterTest, SnapshotOrderAndCache) {
    // Five ranks, highest first. Members sort by their highest rank and then by folded name, which
    // puts "alice" before "Bob" although "B" is the smaller byte.
    collect(rosterFeatures({"PREFIX=(qaohv)~&@%+"}));
    // The last two fold to keys that differ in bytes but not canonically; their exact
    // text decides, "\u00C9" coming before "\u00E9".
    roster.names("carol +vince Bob %hal alice @ollie &ada ~quinn \u00E9x E\u0301x");
    roster.finishNames();
    EXPECT_EQ(order(), (std::vector<std::string>{"~quinn", "&ada", "@ollie", "%hal", "+vince", "alice", "Bob",
                                                 "carol", "E\u0301x", "\u00E9x"}));

    auto first = roster.snapshot();
    EXPECT_EQ(roster.snapshot(), first);
    // Gaining "o" moves carol up from the members without a prefix. Among the "@" members she
    // comes before ollie, so she is third, after ~quinn and &ada.
    roster.mode({"carol", "o", true});
    EXPECT_EQ(order().at(2), "@carol");
    EXPECT_NE(roster.snapshot(), first);
}

TEST_F(ChannelRosterTest, SnapshotRowsCarryMemberData) {
    complete("@alice!u@h");
    roster.setRealname("alice", "Alice <Alice@Example.org>");
    auto items = roster.snapshot().items;
    // The size must be asserted, not merely expected, because the lines below index the first
    // item.
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].prefixes, "@");
    EXPECT_EQ(items[0].username, "u");
    ASSERT_TRUE(items[0].avatars);
    EXPECT_EQ(items[0].avatars->size(), 1u);
    EXPECT_EQ(items[0].actions, std::nullopt);
}

TEST_F(ChannelRosterTest, CaseMappingChangeReKeysAndMerges) {
    collect();
    // Under ascii "[x]" and "{x}" are different nicknames, so both are kept until the mapping
    // changes below; rfc1459 folds "[" and "{" alike.
    roster.configure(IRCCaseMapping::ascii, rosterFeatures());
    roster.names("[x] +{x}");
    roster.finishNames();
    EXPECT_EQ(roster.live().size(), 2u);

    // The two keys now collide and their members merge: the first key in the old order gives the
    // nickname, and the modes are united, so "[x]" gets the "v" that "{x}" had.
    EXPECT_TRUE(roster.configure(IRCCaseMapping::rfc1459, rosterFeatures()));
    ASSERT_EQ(roster.live().size(), 1u);
    EXPECT_EQ(member("{x}")->nickname, "[x]");  // "[" sorts before "{"
    EXPECT_EQ(member("{x}")->modes, std::set<std::string>{"v"});
    EXPECT_FALSE(roster.configure(IRCCaseMapping::rfc1459, rosterFeatures()));
    // The mapping is the same, but a new PREFIX alone counts as a change.
    EXPECT_TRUE(roster.configure(IRCCaseMapping::rfc1459, rosterFeatures({"PREFIX=(qov)~@+"})));

    roster.clear();
    EXPECT_FALSE(roster.configure(IRCCaseMapping::ascii, rosterFeatures()));  // inactive
}

TEST_F(ChannelRosterTest, NewFeaturesChangeSymbolsShown) {
    complete("@alice");
    // Members store mode letters, not symbols. "@alice" was kept as "o", and the new PREFIX pairs
    // "o" with "!", so the symbol changes without a new NAMES.
    roster.configure(IRCCaseMapping::rfc1459, rosterFeatures({"PREFIX=(qo)~!"}));
    EXPECT_EQ(roster.prefixes("alice"), "!");
}

// Builds one WHO reply for "#c" with fixed user, host and real name. An empty account with
// accountKnown false says nothing about the account; with it true, it says there is none.
IRCWhoReply who(std::string nickname, std::string flags, std::optional<std::string> account = std::nullopt,
                bool accountKnown = false) {
    return {"#c", std::move(nickname), "user", "host", std::move(flags), "Real Name", std::move(account), accountKnown};
}

TEST_F(ChannelRosterTest, WhoRefreshMergesOnlyUntouchedMembers) {
    complete("alice bob carol");
    // These events come before the refresh begins, so they do not shield alice and carol from the
    // replies merged later.
    roster.updateAway("alice", "lunch");
    roster.updateAccount("carol", "acct");
    EXPECT_FALSE(roster.mergeWho(who("alice", "G")));  // no refresh running
    ASSERT_TRUE(roster.beginWhoRefresh());
    // Only one refresh runs at a time; a second start is refused until endWhoRefresh.
    EXPECT_FALSE(roster.beginWhoRefresh());

    // In WHO flags "G" means away and "H" here, followed by prefix symbols; the "@" gives alice
    // the mode "o". WHO carries no away message, so the stored one stays valid while she is away.
    EXPECT_TRUE(roster.mergeWho(who("alice", "G@")));
    EXPECT_EQ(member("alice")->awayMessage, "lunch");  // still away: message kept
    EXPECT_EQ(member("alice")->modes, std::set<std::string>{"o"});
    EXPECT_EQ(member("alice")->username, "user");
    EXPECT_TRUE(roster.mergeWho(who("alice", "H")));
    EXPECT_EQ(member("alice")->away, false);
    EXPECT_EQ(member("alice")->awayMessage, std::nullopt);
    EXPECT_FALSE(roster.mergeWho(who("alice", "H")));  // unchanged

    EXPECT_TRUE(roster.mergeWho(who("carol", "H", std::nullopt, false)));
    EXPECT_EQ(member("carol")->account, "acct");  // a plain WHO does not know accounts
    EXPECT_TRUE(roster.mergeWho(who("carol", "H", std::nullopt, true)));
    EXPECT_EQ(member("carol")->account, std::nullopt);

    roster.setRealname("bob", "Bob");  // a live event since the refresh began
    // The reply may have been written before that event, so merging it could put older data over
    // newer.
    EXPECT_FALSE(roster.mergeWho(who("bob", "H")));
    // A WHO reply never adds a member; only those already held are refreshed.
    EXPECT_FALSE(roster.mergeWho(who("nobody", "H")));

    // Clearing metadata touches every member at once, so later replies of this refresh are
    // dropped: alice is here, and "G" would otherwise have changed her.
    roster.clearMetadata(true, false);
    EXPECT_FALSE(roster.mergeWho(who("alice", "G")));
    roster.endWhoRefresh();
    EXPECT_TRUE(roster.beginWhoRefresh());
}

TEST_F(ChannelRosterTest, WhoReadsBotFlagOnlyWhenKnown) {
    // BOT names the WHO flag letter that marks bots. With the letter known, its absence from bob's
    // flags is an answer too, and bot becomes false instead of staying unset.
    collect(rosterFeatures({"BOT=B"}));
    roster.names("alice bob");
    roster.finishNames();
    roster.beginWhoRefresh();
    roster.mergeWho(who("alice", "HB"));
    roster.mergeWho(who("bob", "H"));
    EXPECT_EQ(member("alice")->bot, true);
    EXPECT_EQ(member("bob")->bot, false);

    // Collects again with default features, where no bot letter is set, so the "B" in the reply
    // says nothing and bot stays unknown.
    complete("carol");
    roster.beginWhoRefresh();
    roster.mergeWho(who("carol", "HB"));
    EXPECT_EQ(member("carol")->bot, std::nullopt);
}

// A refresh remembers whom live events named since it began rather than copying every
// member at its start; a server naming more nicknames than a list may hold during one
// refresh leaves no reply of it merged.
TEST_F(ChannelRosterTest, WhoRefreshRemembersOnlyTheNamedNicknamesUpToTheCap) {
    complete("alice bob");
    ASSERT_TRUE(roster.beginWhoRefresh());
    roster.join("carol");
    EXPECT_FALSE(roster.mergeWho(who("carol", "H")));  // joined after the refresh began
    EXPECT_TRUE(roster.mergeWho(who("alice", "H")));
    // None of these nicknames is a member, yet each must be remembered. Together with carol they
    // are one more than the cap.
    for (std::size_t i = 0; i < ChannelRoster::maximumCollected; ++i) roster.updateAway("n" + std::to_string(i), "x");
    // No event named bob, and "G" would have changed him, so the refusal comes from the full
    // record alone. The next refresh starts with an empty one and merges the same reply.
    EXPECT_FALSE(roster.mergeWho(who("bob", "G")));
    roster.endWhoRefresh();
    ASSERT_TRUE(roster.beginWhoRefresh());
    EXPECT_TRUE(roster.mergeWho(who("bob", "G")));
}

TEST_F(ChannelRosterTest, WhoRefreshNeedsCompleteRoster) {
    collect();
    EXPECT_FALSE(roster.beginWhoRefresh());
    roster.finishNames();
    EXPECT_TRUE(roster.beginWhoRefresh());
    // A new mapping changes the keys that members are held under, and the running refresh ends
    // with it.
    roster.configure(IRCCaseMapping::ascii, rosterFeatures());
    EXPECT_FALSE(roster.whoRefreshing());
}

TEST_F(ChannelRosterTest, ClearAndBegin) {
    // Clearing a roster that was never begun changes nothing and says so.
    EXPECT_FALSE(roster.clear());
    complete("alice");
    EXPECT_TRUE(roster.clear());
    EXPECT_FALSE(roster.active());
    EXPECT_FALSE(roster.contains("alice"));
    EXPECT_EQ(roster.snapshot(), ChannelMembers::unavailable);

    complete("alice");
    collect();  // a new collection does not carry members over
    roster.finishNames();
    EXPECT_TRUE(roster.live().empty());
}

}  // namespace

namespace {

// One 353 list of `count` nicknames "n<first>" … without prefixes.
std::string numberedNames(std::size_t first, std::size_t count) {
    std::string list;
    // Adds the space before each name except the first, so numberedNames(5, 2) gives "n5 n6" and a
    // count of 0 gives an empty string.
    for (std::size_t i = first; i < first + count; ++i) list += (list.empty() ? "n" : " n") + std::to_string(i);
    return list;
}

TEST_F(ChannelRosterTest, CollectionStopsAtItsCapAndStaysIncomplete) {
    collect();
    // Keeps a line within the 8703 bytes that names accepts: even with six-digit numbers, 1000
    // names and their spaces take at most 7999.
    constexpr std::size_t perLine = 1000;
    // Stops one place short of the cap; the last line is cut down to the names still wanted.
    for (std::size_t first = 0; first < ChannelRoster::maximumCollected - 1; first += perLine)
        roster.names(numberedNames(first, std::min(perLine, ChannelRoster::maximumCollected - 1 - first)));
    EXPECT_FALSE(roster.overflowed());
    // The last place goes to one event; the next event and any new name find no room.
    EXPECT_TRUE(roster.updateAway("n1", "lunch"));
    // Names and waiting events share one cap, so an event finds no room even though n2 itself is
    // already held.
    EXPECT_FALSE(roster.updateAway("n2", "lunch"));
    EXPECT_FALSE(roster.names("late n3"));
    EXPECT_TRUE(roster.overflowed());
    EXPECT_FALSE(roster.contains("late"));

    ASSERT_TRUE(roster.finishNames());
    // The event used the last place but is no member, which leaves one fewer member than the cap.
    EXPECT_EQ(roster.live().size(), ChannelRoster::maximumCollected - 1);
    EXPECT_EQ(member("n1")->away, true);
    // finishNames succeeds after an overflow, but the snapshot stays marked incomplete because
    // names were turned away.
    EXPECT_FALSE(roster.snapshot().complete);
    // Live events still apply to what is held; a new collection starts whole again.
    EXPECT_TRUE(roster.remove("n1"));
    collect();
    EXPECT_FALSE(roster.overflowed());
    roster.names("alice");
    roster.finishNames();
    EXPECT_TRUE(roster.snapshot().complete);
}

// After NAMES the server can still add members one JOIN at a time; the list it holds stays
// within the same cap, and past it the roster says it is incomplete so it is asked again.
TEST_F(ChannelRosterTest, JoinsAfterNamesStopAtTheCapAndLeaveTheListIncomplete) {
    complete("alice");
    // With alice already held, one join fewer than the cap fills the list exactly. Being full is
    // not yet an overflow; the refused join after it is.
    for (std::size_t i = 0; i < ChannelRoster::maximumCollected - 1; ++i) roster.join("n" + std::to_string(i));
    EXPECT_EQ(roster.live().size(), ChannelRoster::maximumCollected);
    EXPECT_FALSE(roster.overflowed());

    EXPECT_FALSE(roster.join("late"));
    EXPECT_EQ(roster.live().size(), ChannelRoster::maximumCollected);
    EXPECT_FALSE(roster.contains("late"));
    EXPECT_TRUE(roster.overflowed());
    EXPECT_FALSE(roster.snapshot().complete);
    // Members already held still change; one who leaves makes room again.
    EXPECT_TRUE(roster.join("alice", "user", "host"));
    EXPECT_EQ(member("alice")->username, "user");
    EXPECT_TRUE(roster.remove("n0"));
    EXPECT_TRUE(roster.join("late"));
}

}  // namespace

namespace incremental {

// A scripted mix of NAMES lines and live events over a small set of nicknames that fold
// alike under rfc1459, differ only in composition, and carry several prefixes.
struct Step {
    // script fills exactly one of these two fields in each step. Whoever runs a step tests both
    // and applies the one that is set.
    std::optional<std::string> names;
    std::optional<ChannelRoster::Event> event;
};

// Within one build the same seed and length give the same steps, so the seed printed by
// SCOPED_TRACE is enough to run a failure again.
std::vector<Step> script(unsigned seed, std::size_t length) {
    static const std::vector<std::string> nicknames = {"alice", "Alice", "bob", "b[ob]", "B{OB}", "caf\u00e9",
                                                       "cafe\u0301", "dave", "Eve", "zed", "x", "y"};
    static const std::vector<std::string> prefixes = {"", "@", "+", "@+", "+@"};
    std::mt19937 random(seed);
    // Returns a copy of a random entry. The list must not be empty, since the remainder would then
    // divide by zero.
    auto pick = [&](const auto& list) { return list[random() % list.size()]; };
    std::vector<Step> steps;
    using Event = ChannelRoster::Event;
    for (std::size_t i = 0; i < length; ++i) {
        // Two of the twelve values give NAMES lines and two give renames, the events that most
        // often bring two nicknames onto one key.
        switch (random() % 12) {
            case 0:
            case 1: {
                std::string line;
                // Writes one to four entries, about half of them with a userhost such as "!u2@h".
                // The same nickname may occur twice in a line.
                for (std::size_t n = random() % 4 + 1; n > 0; --n) {
                    line += line.empty() ? "" : " ";
                    line += pick(prefixes) + pick(nicknames);
                    if (random() % 2) line += "!u" + std::to_string(random() % 3) + "@h";
                }
                steps.push_back({line, std::nullopt});
                break;
            }
            case 2: steps.push_back({std::nullopt, Event{Event::Join{pick(nicknames), "ju", "jh", pick(nicknames), std::nullopt}}}); break;
            case 3: steps.push_back({std::nullopt, Event{Event::Remove{pick(nicknames)}}}); break;
            case 4:
            case 5: steps.push_back({std::nullopt, Event{Event::Rename{pick(nicknames), pick(nicknames)}}}); break;
            case 6:
                // Picks "o" or "v" and sets it in two of three cases, removing it in the third.
                steps.push_back({std::nullopt, Event{Event::Mode{{pick(nicknames), random() % 2 ? "o" : "v", random() % 3 != 0}}}});
                break;
            case 7: steps.push_back({std::nullopt, Event{Event::Account{pick(nicknames), pick(nicknames)}}}); break;
            case 8: steps.push_back({std::nullopt, Event{Event::Away{pick(nicknames), random() % 2 ? std::optional<std::string>("gone") : std::nullopt}}}); break;
            case 9: steps.push_back({std::nullopt, Event{Event::Host{pick(nicknames), "nu", "nh"}}}); break;
            case 10: steps.push_back({std::nullopt, Event{Event::Realname{pick(nicknames), "real"}}}); break;
            default:
                // A quarter of this last value clears metadata for everyone, which makes it rare
                // beside events for single members; the first flag is set each time.
                if (random() % 4 == 0) steps.push_back({std::nullopt, Event{Event::ClearMetadata{true, random() % 2 == 0}}});
                else steps.push_back({std::nullopt, Event{Event::Bot{pick(nicknames), random() % 2 == 0}}});
        }
    }
    return steps;
}

// The list built the plain way: every NAMES line first, then the events in
// arrival order, on a roster that nothing asked anything in between.
ChannelMembers fromScratch(const std::vector<Step>& steps, std::size_t count, bool finish) {
    // Takes only the first count steps, so a roster read after step i is compared with a count of
    // i + 1. Without finish the snapshot is of a collection still open.
    ChannelRoster roster;
    roster.begin(IRCCaseMapping::rfc1459, rosterFeatures({"PREFIX=(ov)@+"}));
    for (std::size_t i = 0; i < count; ++i)
        if (steps[i].names) roster.names(*steps[i].names);
    for (std::size_t i = 0; i < count; ++i)
        if (steps[i].event) roster.receive(*steps[i].event);
    if (finish) roster.finishNames();
    return roster.snapshot();
}

// The snapshot order computed afresh from the members held.
std::vector<std::string> sortedAfresh(const ChannelRoster& roster) {
    // Each row holds rank, composed key, composed nickname and raw key. The raw key is unique, so
    // it settles the last ties and also leads back to the member after sorting.
    std::vector<std::tuple<std::size_t, std::string, std::string, std::string>> rows;
    for (const auto& [key, member] : roster.live()) {
        // The rank is the place of the first prefix mode the member has. Under "(ov)@+" that is 0
        // for "o", even with "v" as well, 1 for "v" and 2 for neither, which sorts last.
        std::size_t rank = roster.features().prefixModes.size();
        for (std::size_t i = 0; i < roster.features().prefixModes.size(); ++i)
            if (member.modes.contains(roster.features().prefixModes[i])) {
                rank = i;
                break;
            }
        rows.emplace_back(rank, velkin::platform::unicode::nfc(key), velkin::platform::unicode::nfc(member.nickname), key);
    }
    std::ranges::sort(rows);
    std::vector<std::string> nicknames;
    for (const auto& row : rows) nicknames.push_back(roster.live().at(std::get<3>(row)).nickname);
    return nicknames;
}

std::vector<std::string> nicknamesOf(const ChannelMembers& members) {
    std::vector<std::string> nicknames;
    for (const auto& item : members.items) nicknames.push_back(item.nickname);
    return nicknames;
}

}  // namespace incremental

// Names and events kept current one at a time, read at any moment, give the list a replay
// of every event over every name gives; so does the list kept in order after NAMES.
TEST(ChannelRosterIncrementalTest, InterleavedNamesAndEventsMatchAReplayFromScratch) {
    using namespace incremental;
    for (unsigned seed = 1; seed <= 150; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const auto steps = script(seed, 40);
        ChannelRoster asked;  // read after every step
        ChannelRoster quiet;  // read only at the end
        for (auto* roster : {&asked, &quiet}) roster->begin(IRCCaseMapping::rfc1459, rosterFeatures({"PREFIX=(ov)@+"}));
        for (std::size_t i = 0; i < steps.size(); ++i) {
            for (auto* roster : {&asked, &quiet}) {
                if (steps[i].names) roster->names(*steps[i].names);
                if (steps[i].event) roster->receive(*steps[i].event);
            }
            // These reads fall on steps 0, 3, 6 and so on, the snapshots on 0, 5, 10, so stretches
            // of unread steps vary in length. What is read must not depend on when the roster was
            // last asked.
            if (i % 3 == 0) (void)asked.contains("bob");
            if (i % 5 == 0) {
                ASSERT_EQ(asked.snapshot(), fromScratch(steps, i + 1, false)) << "after step " << i;
            }
        }
        ASSERT_TRUE(asked.finishNames());
        ASSERT_TRUE(quiet.finishNames());
        const auto expected = fromScratch(steps, steps.size(), true);
        ASSERT_EQ(asked.snapshot(), expected);
        ASSERT_EQ(quiet.snapshot(), expected);

        // After NAMES every change moves one member within the kept order.
        for (const auto& step : script(seed + 1000, 40)) {
            // The NAMES steps of this script are passed over, since collection has ended. Seeds
            // from 1001 on lie outside the first range, so no earlier script is repeated.
            if (step.event) asked.receive(*step.event);
            ASSERT_EQ(nicknamesOf(asked.snapshot()), sortedAfresh(asked));
        }
        // Changes keys and ranks at once: "b[ob]" and "B{OB}" no longer fold alike, and "o" moves
        // from rank 0 to rank 1 behind "q", so the kept order must be built anew.
        asked.configure(IRCCaseMapping::ascii, rosterFeatures({"PREFIX=(qov)~@+"}));
        ASSERT_EQ(nicknamesOf(asked.snapshot()), sortedAfresh(asked));
    }
}

// A case mapping change while NAMES is collected re-keys the names and replays the events
// under the new mapping.
TEST(ChannelRosterIncrementalTest, MappingChangeWhileCollectingReplaysUnderTheNewMapping) {
    using namespace incremental;
    for (unsigned seed = 1; seed <= 50; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const auto steps = script(seed, 30);
        ChannelRoster changed;
        changed.begin(IRCCaseMapping::ascii, rosterFeatures({"PREFIX=(ov)@+"}));
        for (std::size_t i = 0; i < steps.size(); ++i) {
            // The change comes before step 15 of 30 is applied, so names 0 to 14 are read under
            // ascii and the rest under rfc1459. The reference below splits its names at the same
            // step.
            if (i == steps.size() / 2) changed.configure(IRCCaseMapping::rfc1459, rosterFeatures({"PREFIX=(ov)@+"}));
            if (steps[i].names) changed.names(*steps[i].names);
            if (steps[i].event) changed.receive(*steps[i].event);
            (void)changed.contains("x");
        }
        ASSERT_TRUE(changed.finishNames());
        // From scratch: the names of the first half re-keyed, then everything else.
        ChannelRoster reference;
        reference.begin(IRCCaseMapping::ascii, rosterFeatures({"PREFIX=(ov)@+"}));
        // These names must go in before the mapping changes. Fed under rfc1459, a later "B{OB}"
        // would replace the spelling "b[ob]"; as two ascii entries they merge, and "b[ob]" stays
        // because its key sorts first.
        for (std::size_t i = 0; i < steps.size() / 2; ++i)
            if (steps[i].names) reference.names(*steps[i].names);
        reference.configure(IRCCaseMapping::rfc1459, rosterFeatures({"PREFIX=(ov)@+"}));
        for (std::size_t i = steps.size() / 2; i < steps.size(); ++i)
            if (steps[i].names) reference.names(*steps[i].names);
        // The events of both halves run only now, under the new mapping, because the changed
        // roster must also apply its earlier events as if rfc1459 had held from the start.
        for (const auto& step : steps)
            if (step.event) reference.receive(*step.event);
        reference.finishNames();
        ASSERT_EQ(changed.snapshot(), reference.snapshot());
    }
}
