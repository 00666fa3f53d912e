// The MONITOR list and the profiles it keeps: which lines go out for a wanted list and a
// server limit, which replies are taken, and what lines of monitored users teach.

#include "core/ircext/IRCMonitor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <random>

#include <boost/json.hpp>

#include "core/model/IRCCaseMapping.h"
#include "core/model/IRCMessage.h"
#include "core/platform/JSONWriter.h"

namespace velkin::ircext {
namespace {

using Lines = std::vector<std::string>;
using model::IRCCaseMapping;

model::IRCMessage line(std::string_view text) {
    auto message = model::IRCMessage::parse(text);
    EXPECT_TRUE(message) << text;
    return message.value_or(model::IRCMessage{});
}

// A monitor whose server announced `token` and that wants `wanted`.
IRCMonitor monitoring(Lines wanted, std::string token = "MONITOR=100") {
    IRCMonitor monitor;
    (void)monitor.retain(wanted);
    (void)monitor.configure({token}, IRCCaseMapping::rfc1459);
    return monitor;
}

struct LimitCase {
    const char* name;
    Lines tokens;
    std::optional<std::size_t> limit;  // starting from 3
};

TEST(IRCMonitorTest, AnnouncedLimits) {
    const LimitCase cases[] = {
        {"bare", {"MONITOR"}, 1000},
        {"empty value", {"MONITOR="}, 1000},
        {"zero", {"MONITOR=0"}, 0},
        {"capped", {"MONITOR=5000"}, 1000},
        {"huge", {"MONITOR=99999999999999999999999"}, 1000},
        {"plus sign", {"MONITOR=+7"}, 7},
        {"negative ignored", {"MONITOR=-5"}, 3},
        {"junk ignored", {"MONITOR=lots"}, 3},
        {"withdrawn", {"-MONITOR"}, std::nullopt},
        {"last wins", {"MONITOR=2", "WHOX", "MONITOR=4"}, 4},
        {"other tokens", {"WHOX", "MONITORX=9"}, 3},
    };
    for (const auto& c : cases) {
        IRCMonitor monitor;
        (void)monitor.configure({"MONITOR=3"}, IRCCaseMapping::rfc1459);
        (void)monitor.configure(c.tokens, IRCCaseMapping::rfc1459);
        EXPECT_EQ(monitor.limit(), c.limit) << c.name;
    }
}

TEST(IRCMonitorTest, WantedListFollowsLimitAndOrder) {
    IRCMonitor monitor;
    // Nothing goes out before the server announces MONITOR.
    EXPECT_EQ(monitor.retain({"carol", "alice", "Alice", "bob", "bad nick", "x@y"}), Lines{});
    EXPECT_EQ(monitor.desired(), (Lines{"carol", "alice", "bob"}));
    EXPECT_EQ(monitor.configure({"MONITOR=2"}, IRCCaseMapping::rfc1459), (Lines{"MONITOR + carol,alice"}));
    // Removals, sorted, come before additions, in wanted order.
    EXPECT_EQ(monitor.retain({"alice", "bob", "dave"}), (Lines{"MONITOR - carol", "MONITOR + bob"}));
    EXPECT_EQ(monitor.retain({"zed", "dave", "alice", "bob"}), (Lines{"MONITOR - alice,bob", "MONITOR + zed,dave"}));
    // A limit of 0 removes everything; withdrawing MONITOR removes nothing on the wire.
    EXPECT_EQ(monitor.configure({"MONITOR=0"}, IRCCaseMapping::rfc1459), (Lines{"MONITOR - dave,zed"}));
    EXPECT_EQ(monitor.configure({"MONITOR=9"}, IRCCaseMapping::rfc1459), (Lines{"MONITOR + zed,dave,alice,bob"}));
    EXPECT_EQ(monitor.configure({"-MONITOR"}, IRCCaseMapping::rfc1459), Lines{});
    EXPECT_TRUE(monitor.subscribed().empty());
}

TEST(IRCMonitorTest, OneEntryAtATimeFollowsOrderAndLimit) {
    IRCMonitor monitor;
    (void)monitor.configure({"MONITOR=2"}, IRCCaseMapping::rfc1459);
    EXPECT_EQ(monitor.want(5, "dave"), (Lines{"MONITOR + dave"}));
    EXPECT_EQ(monitor.want(9, "erin"), (Lines{"MONITOR + erin"}));
    EXPECT_EQ(monitor.want(12, "zed"), Lines{});  // past the limit
    // An entry placed before the last subscribed one takes its place.
    EXPECT_EQ(monitor.want(1, "alice"), (Lines{"MONITOR - erin", "MONITOR + alice"}));
    // Another spelling of the same nickname is the same subscription; a new nickname is not.
    EXPECT_EQ(monitor.want(5, "DAVE"), Lines{});
    EXPECT_EQ(monitor.desired(), (Lines{"alice", "DAVE", "erin", "zed"}));
    EXPECT_EQ(monitor.want(5, "bob"), (Lines{"MONITOR - dave", "MONITOR + bob"}));
    // A nickname wanted under another order stays there.
    EXPECT_EQ(monitor.want(20, "Alice"), Lines{});
    EXPECT_EQ(monitor.desired(), (Lines{"alice", "bob", "erin", "zed"}));
    // Leaving makes room for the next in order; an unknown order changes nothing.
    EXPECT_EQ(monitor.unwant(1), (Lines{"MONITOR - alice", "MONITOR + erin"}));
    EXPECT_EQ(monitor.unwant(1), Lines{});
    EXPECT_EQ(monitor.unwant(12), Lines{});
    EXPECT_EQ(monitor.subscribed(), (std::map<std::string, std::string>{{"bob", "bob"}, {"erin", "erin"}}));
    // Unmonitorable nicknames are never wanted.
    EXPECT_EQ(monitor.want(9, "bad nick"), (Lines{"MONITOR - erin"}));
    EXPECT_EQ(monitor.desired(), (Lines{"bob"}));
}

// Changing the list one entry at a time sends exactly what handing over the whole list
// would, the server's rejections included.
TEST(IRCMonitorTest, OneEntryAtATimeSendsWhatTheWholeListWould) {
    for (std::size_t limit : {0u, 1u, 3u, 8u}) {
        std::mt19937 random(unsigned(limit) + 11);
        const std::string token = "MONITOR=" + std::to_string(limit);
        IRCMonitor stepwise;
        IRCMonitor whole;
        (void)stepwise.configure({token}, IRCCaseMapping::rfc1459);
        (void)whole.configure({token}, IRCCaseMapping::rfc1459);
        std::map<std::uint64_t, std::string> list;
        auto taken = [&](const std::string& nickname) {
            return std::ranges::any_of(list, [&](const auto& entry) {
                return model::ircFold(entry.second, IRCCaseMapping::rfc1459) ==
                       model::ircFold(nickname, IRCCaseMapping::rfc1459);
            });
        };
        for (int step = 0; step < 600; ++step) {
            const std::uint64_t order = random() % 14;
            const auto action = random() % 5;
            Lines sent;
            if (action == 4) {
                // The server's list is full for one subscribed nickname.
                if (stepwise.subscribed().empty()) continue;
                auto victim = stepwise.subscribed().begin();
                std::advance(victim, long(random() % stepwise.subscribed().size()));
                const auto reply = line(":irc.test 734 me " + std::to_string(limit) + " " + victim->second + " :full");
                EXPECT_EQ(stepwise.receive(reply, "me").changed, whole.receive(reply, "me").changed);
                continue;
            }
            if (action == 3) {
                list.erase(order);
                sent = stepwise.unwant(order);
            } else {
                std::string nickname = "n" + std::to_string(random() % 20);
                if (action == 2) std::ranges::transform(nickname, nickname.begin(), [](char c) { return char(std::toupper(c)); });
                if (taken(nickname) && !(list.contains(order) && model::ircFold(list[order], IRCCaseMapping::rfc1459) ==
                                                                     model::ircFold(nickname, IRCCaseMapping::rfc1459)))
                    continue;
                list[order] = nickname;
                sent = stepwise.want(order, nickname);
            }
            Lines nicknames;
            for (const auto& [at, nickname] : list) nicknames.push_back(nickname);
            ASSERT_EQ(sent, whole.retain(nicknames)) << "limit " << limit << " step " << step;
            ASSERT_EQ(stepwise.subscribed(), whole.subscribed()) << "limit " << limit << " step " << step;
            ASSERT_EQ(stepwise.rejected(), whole.rejected()) << "limit " << limit << " step " << step;
            ASSERT_EQ(stepwise.desired(), nicknames);
        }
    }
}

TEST(IRCMonitorTest, ChangesNameTheNicknamesWhoseProfileMoved) {
    auto monitor = monitoring({"alice", "bob", "carol"});
    (void)monitor.takeChanges();
    (void)monitor.receive(line(":irc.test 730 me :alice!al@host.a,bob"), "me");
    EXPECT_EQ(monitor.takeChanges(), (Lines{"alice", "bob"}));
    // The same news again changes nothing.
    (void)monitor.receive(line(":irc.test 730 me :alice!al@host.a"), "me");
    EXPECT_EQ(monitor.takeChanges(), Lines{});
    (void)monitor.observe(line(":carol!c@h QUIT :bye"), {});
    EXPECT_EQ(monitor.takeChanges(), (Lines{"carol"}));
    // A nickname that leaves the list takes its profile with it.
    (void)monitor.unwant(0);
    EXPECT_EQ(monitor.takeChanges(), (Lines{"alice"}));
}

TEST(IRCMonitorTest, CaseMappingDecidesWhatIsOneNickname) {
    IRCMonitor monitor;
    (void)monitor.retain({"a[b", "a{b"});
    EXPECT_EQ(monitor.configure({"MONITOR"}, IRCCaseMapping::rfc1459), (Lines{"MONITOR + a[b"}));
    // Under another mapping the old keys mean nothing: the server's list starts over.
    EXPECT_EQ(monitor.configure({}, IRCCaseMapping::ascii), (Lines{"MONITOR - a[b", "MONITOR + a[b"}));
    EXPECT_EQ(monitor.retain({"a[b", "a{b"}), (Lines{"MONITOR + a{b"}));
}

TEST(IRCMonitorTest, LongListsAreCutIntoLinesOfAtMost510Bytes) {
    Lines wanted;
    for (int i = 0; i < 1200; ++i) wanted.push_back("n" + std::to_string(i) + std::string(20, 'x'));
    IRCMonitor monitor;
    (void)monitor.retain(wanted);
    const auto lines = monitor.configure({"MONITOR"}, IRCCaseMapping::rfc1459);
    ASSERT_GT(lines.size(), 1u);
    std::string joined;
    for (const auto& l : lines) {
        EXPECT_LE(l.size(), 510u);
        ASSERT_TRUE(l.starts_with("MONITOR + "));
        ASSERT_GT(l.size(), 10u);
        joined += (joined.empty() ? "" : ",") + l.substr(10);
    }
    std::string expected;
    for (int i = 0; i < 1000; ++i) expected += (i ? "," : "") + wanted[static_cast<std::size_t>(i)];
    EXPECT_EQ(joined, expected);
}

TEST(IRCMonitorTest, RepliesFromTheServer) {
    auto monitor = monitoring({"alice", "bob", "carol"});
    // One mask, one bare nickname: both online, only the mask gives user and host.
    auto online = monitor.receive(line(":irc.test 730 me :alice!al@host.a,Bob"), "ME");
    EXPECT_TRUE(online.consumed);
    EXPECT_TRUE(online.changed);
    EXPECT_EQ(monitor.profile("alice")->username, "al");
    EXPECT_EQ(monitor.profile("alice")->online, true);
    EXPECT_EQ(monitor.profile("bob")->username, std::nullopt);
    EXPECT_EQ(monitor.profile("bob")->nickname, "Bob");
    // Naming someone we never asked about leaves the line to the status conversation.
    auto mixed = monitor.receive(line(":irc.test 730 * :carol!c@h,dave!d@h"), "me");
    EXPECT_FALSE(mixed.consumed);
    EXPECT_TRUE(mixed.changed);
    // Offline drops user and host.
    EXPECT_TRUE(monitor.receive(line(":irc.test 731 me :alice!al@host.a"), "me").consumed);
    EXPECT_EQ(*monitor.profile("alice"), (UserProfile{.nickname = "alice", .online = false}));
    // Not for us, from a user, malformed: untouched and not consumed.
    const auto before = monitor.revision("bob");
    for (auto text : {":irc.test 731 other :bob", ":bob!b@h 731 me :bob", ":irc.test 731 me bob extra",
                      ":irc.test 731 me :b\x01" "ob"}) {
        auto reception = monitor.receive(line(text), "me");
        EXPECT_FALSE(reception.consumed) << text;
        EXPECT_FALSE(reception.changed) << text;
    }
    EXPECT_EQ(monitor.revision("bob"), before);
    EXPECT_TRUE(monitor.receive(line(":irc.test 731 me :,,"), "me").consumed);
}

TEST(IRCMonitorTest, FullListRejectsUntilTheNicknameLeavesTheWantedList) {
    auto monitor = monitoring({"alice", "bob", "carol"});
    auto full = monitor.receive(line(":irc.test 734 me 2 alice,bob :Monitor list is full"), "me");
    EXPECT_TRUE(full.consumed);
    EXPECT_TRUE(full.changed);
    EXPECT_FALSE(monitor.contains("alice"));
    EXPECT_EQ(monitor.rejected(), (std::set<std::string>{"alice", "bob"}));
    EXPECT_EQ(monitor.retain({"alice", "bob", "carol", "dave"}), (Lines{"MONITOR + dave"}));
    EXPECT_FALSE(monitor.receive(line(":irc.test 734 me 2 zed :full"), "me").consumed);
    EXPECT_FALSE(monitor.receive(line(":irc.test 734 me 2 :full"), "me").consumed);
    // Leaving and re-entering the wanted list forgets the rejection.
    EXPECT_EQ(monitor.retain({"carol", "dave"}), Lines{});
    EXPECT_EQ(monitor.retain({"carol", "dave", "alice"}), (Lines{"MONITOR + alice"}));
}

TEST(IRCMonitorTest, LinesOfMonitoredUsers) {
    const std::set<std::string> all{"account-tag", "message-tags", "account-notify", "away-notify",
                                    "chghost",     "setname",      "extended-join"};
    auto monitor = monitoring({"alice"});
    EXPECT_TRUE(monitor.observe(line("@account=acct;bot :alice!al@h PRIVMSG me :hi"), all));
    auto alice = *monitor.profile("alice");
    EXPECT_EQ(alice.account, "acct");
    EXPECT_EQ(alice.bot, true);
    EXPECT_EQ(alice.online, true);
    EXPECT_TRUE(monitor.observe(line(":alice!al@h AWAY :lunch"), all));
    EXPECT_EQ(monitor.profile("alice")->awayMessage, "lunch");
    EXPECT_EQ(monitor.profile("alice")->away, true);
    EXPECT_TRUE(monitor.observe(line(":alice!al@h SETNAME :Alice <Alice@Example.org>"), all));
    EXPECT_TRUE(monitor.profile("alice")->avatars);
    // AWAY with two parameters teaches only presence, user and host.
    (void)monitor.observe(line(":alice!al@h AWAY a b"), all);
    EXPECT_EQ(monitor.profile("alice")->away, true);
    EXPECT_TRUE(monitor.observe(line(":alice!al@h AWAY"), all));
    EXPECT_EQ(monitor.profile("alice")->away, false);
    EXPECT_EQ(monitor.profile("alice")->awayMessage, std::nullopt);
    // Another address under the nickname is another person.
    EXPECT_TRUE(monitor.observe(line(":alice!x@other PRIVMSG me :hi"), {}));
    EXPECT_EQ(*monitor.profile("alice"),
              (UserProfile{.nickname = "alice", .username = "x", .hostname = "other", .online = true}));
    // Without its capability a line teaches nothing more; without a full prefix nothing.
    (void)monitor.observe(line(":alice!x@other ACCOUNT acct"), {});
    EXPECT_EQ(monitor.profile("alice")->account, std::nullopt);
    EXPECT_FALSE(monitor.observe(line(":alice QUIT :bye"), all));
    EXPECT_FALSE(monitor.observe(line(":bob!b@h QUIT :bye"), all));
    EXPECT_TRUE(monitor.observe(line(":alice!x@other QUIT :bye"), all));
    EXPECT_EQ(*monitor.profile("alice"), (UserProfile{.nickname = "alice", .online = false}));
}

// Servers send no MONITOR reply when a nickname changes only in case: the list still holds
// it, so the NICK line is all the monitor learns.
struct RenameCase {
    const char* name;
    IRCCaseMapping mapping;
    std::string from;
    std::string to;
    bool staysOnline;
};

class IRCMonitorRenameTest : public ::testing::TestWithParam<RenameCase> {};

TEST_P(IRCMonitorRenameTest, OnlyARealRenameGoesOffline) {
    const auto& c = GetParam();
    IRCMonitor monitor;
    (void)monitor.retain({c.from});
    (void)monitor.configure({"MONITOR"}, c.mapping);
    (void)monitor.receive(line(":irc.test 730 me :" + c.from + "!u@h"), "me");
    ASSERT_EQ(monitor.profile(c.from)->online, true);
    EXPECT_TRUE(monitor.observe(line(":" + c.from + "!u@h NICK " + c.to), {}));
    if (c.staysOnline) {
        EXPECT_EQ(*monitor.profile(c.to), (UserProfile{.nickname = c.to, .username = "u", .hostname = "h", .online = true}));
        // What the server's list holds is unchanged: the new spelling needs no MONITOR line.
        EXPECT_EQ(monitor.retain({c.to}), Lines{});
        EXPECT_EQ(monitor.profile(c.to)->online, true);
    } else {
        EXPECT_EQ(*monitor.profile(c.from), (UserProfile{.nickname = c.from, .online = false}));
        EXPECT_FALSE(monitor.contains(c.to));
    }
}

const RenameCase renameCases[] = {
    {"AsciiCaseOnly", IRCCaseMapping::ascii, "qa", "QA", true},
    {"Rfc1459Brackets", IRCCaseMapping::rfc1459, "w[122", "w{122", true},
    {"AsciiBracketsAreAnotherNickname", IRCCaseMapping::ascii, "w[122", "w{122", false},
    {"AnotherNickname", IRCCaseMapping::rfc1459, "qa", "qb", false},
};
INSTANTIATE_TEST_SUITE_P(Renames, IRCMonitorRenameTest, ::testing::ValuesIn(renameCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(IRCMonitorTest, SeedsFromWhoOnlyWhenNothingNewerIsKnown) {
    auto monitor = monitoring({"alice", "bob"});
    const UserProfile who{.nickname = "alice", .account = "acct", .away = false, .realname = "Alice"};
    // A 730 after the WHO went out is newer than its answer.
    const auto asked = monitor.revision("alice");
    (void)monitor.receive(line(":irc.test 730 me :alice"), "me");
    EXPECT_FALSE(monitor.seed(who, asked));
    const auto again = monitor.revision("alice");
    EXPECT_TRUE(monitor.seed(who, again));
    EXPECT_EQ(monitor.profile("alice")->online, true);  // presence stays MONITOR's
    EXPECT_EQ(monitor.profile("alice")->account, "acct");
    // Never revives someone reported offline.
    (void)monitor.receive(line(":irc.test 731 me :bob"), "me");
    EXPECT_FALSE(monitor.seed({.nickname = "bob", .away = false}, monitor.revision("bob")));
    EXPECT_FALSE(monitor.seed({.nickname = "zed", .away = false}, monitor.revision("zed")));
}

TEST(IRCMonitorTest, TypedRemovalsAndLostCapabilities) {
    auto monitor = monitoring({"alice", "bob"});
    (void)monitor.observe(line("@account=acct :alice!al@h PRIVMSG me :hi"), {"account-tag"});
    EXPECT_TRUE(monitor.clearMetadata());
    EXPECT_EQ(*monitor.profile("alice"),
              (UserProfile{.nickname = "alice", .username = "al", .hostname = "h", .online = true}));
    EXPECT_FALSE(monitor.manual(line("MONITOR + carol")));
    EXPECT_FALSE(monitor.manual(line("MONITOR S")));
    EXPECT_TRUE(monitor.manual(line("MONITOR c")));
    EXPECT_TRUE(monitor.subscribed().empty());
    // The user's removal is not undone while the nicknames stay wanted.
    EXPECT_EQ(monitor.retain({"alice", "bob"}), Lines{});
}

TEST(UserProfileTest, InformationCountAndJSON) {
    EXPECT_EQ((UserProfile{.nickname = "a", .online = true}).informationCount(), 0);
    EXPECT_EQ((UserProfile{.nickname = "a", .away = false, .avatars = std::vector<AvatarReference>{}}).informationCount(), 1);
    EXPECT_EQ((UserProfile{.nickname = "a", .realname = " \n "}).informationCount(), 0);
    EXPECT_FALSE((UserProfile{.nickname = "a", .bot = true}).meaningful());

    const UserProfile full{"a", "acct", true, "lunch", "u", "h", "Real", std::vector<AvatarReference>{{"gravatar", "00"}},
                           false, true};
    EXPECT_EQ(full.informationCount(), 7);
    EXPECT_EQ(platform::json::written(full),
              R"({"nickname":"a","account":"acct","away":true,"awayMessage":"lunch","username":"u","hostname":"h",)"
              R"("realname":"Real","avatars":[{"source":"gravatar","id":"00"}],"bot":false,"online":true})");
    EXPECT_EQ(platform::json::written(UserProfile{.nickname = "a", .away = false, .realname = "R"}),
              R"({"nickname":"a","away":false,"realname":"R"})");
    EXPECT_FALSE(UserProfile::fromJSON(boost::json::parse(R"({"away":false})")));
    EXPECT_FALSE(UserProfile::fromJSON(boost::json::parse(R"({"nickname":"a","away":"no"})")));
    EXPECT_TRUE(UserProfile::fromJSON(boost::json::parse(R"({"nickname":"a","away":null})")));
}

}  // namespace
}  // namespace velkin::ircext
