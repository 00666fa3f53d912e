// Profiles of a connected client on the scripted server and the manual clock: the MONITOR
// list it keeps, the WHO lookups of nicknames a device looks at, and how rosters, MONITOR
// and lookups merge into one profile per nickname.

#include "IRCClientTestPeer.h"
#include "IRCDispatcherSession.h"

namespace velkin::irc {
namespace {

using namespace std::chrono_literals;
using ircext::UserProfile;
using model::IRCCaseMapping;

class IRCClientProfilesTest : public IRCDispatcherSession {
protected:
    std::optional<UserProfile> profile(const std::string& nickname) {
        auto found = client->profiles({nickname}, client->caseMapping());
        auto it = found.find(model::ircFold(nickname, client->caseMapping()));
        if (it == found.end()) return std::nullopt;
        return it->second;
    }
    void request(std::vector<std::string> nicknames) { client->requestProfiles(nicknames, client->caseMapping()); }
    // Moves the clock in steps the heartbeat survives (the server answers its PING).
    Events later(platform::Duration by) {
        Events lines;
        while (by > platform::Duration::zero()) {
            const auto step = std::min<platform::Duration>(by, 30s);
            by -= step;
            for (auto& line : advance(step)) lines.push_back(std::move(line));
            server.send(":irc.test PONG irc.test :alive");
        }
        return lines;
    }
    // A complete WHOX answer about dave for the query with that token.
    Events answerDave(int token, std::string_view host = "host.d") {
        const std::string t = std::to_string(token);
        return handle({":irc.test 354 velkin " + t + " * ~d " + std::string(host) + " dave G acct :Dave <dave@example.org>",
                       ":irc.test 315 velkin dave :End of WHO"});
    }
};

TEST_F(IRCClientProfilesTest, MonitorFollowsThePartnersWithoutTheOwnNickname) {
    connect("");
    IRCClientTestPeer::retainProfileLookups(*client, {"dave", "VELKIN", "erin"});
    // Nothing goes out before the server offers MONITOR.
    EXPECT_EQ(sent("MONITOR"), Events{});
    handle({":irc.test 005 velkin MONITOR=1 :are supported"});
    profileReports = 0;
    EXPECT_EQ(sent("MONITOR"), (Events{"MONITOR + dave"}));
    handle({":irc.test 005 velkin MONITOR=5 :are supported"});
    EXPECT_EQ(sent("MONITOR"), (Events{"MONITOR + erin"}));
    IRCClientTestPeer::retainProfileLookups(*client, {"erin"});
    EXPECT_EQ(sent("MONITOR"), (Events{"MONITOR - dave"}));

    // Replies about monitored users are ours; one naming somebody else reaches the status line.
    profileReports = 0;
    EXPECT_EQ(handle({":irc.test 730 velkin :erin!e@host.e"}), Events{});
    EXPECT_EQ(profileReports, 1);
    EXPECT_EQ(profile("erin"), (UserProfile{.nickname = "erin", .online = true}));  // presence only
    auto shown = handle({":irc.test 731 velkin :zed"});
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_TRUE(shown[0].starts_with("server irc.test")) << shown[0];

    // A typed removal is mirrored once written, and not undone.
    profileReports = 0;
    sync();
    auto typed = client->sendRaw("MONITOR - erin");
    EXPECT_EQ(sent("MONITOR"), (Events{"MONITOR - erin"}));
    loop.runUntil([&] { return profileReports > 0; });
    EXPECT_EQ(profileReports, 1);
    EXPECT_FALSE(client->monitorState().contains("erin"));
    IRCClientTestPeer::retainProfileLookups(*client, {"erin"});
    EXPECT_EQ(sent("MONITOR"), Events{});
}

TEST_F(IRCClientProfilesTest, MonitorListComesBackOnReconnect) {
    connect("", {}, "MONITOR=10");
    IRCClientTestPeer::retainProfileLookups(*client, {"dave"});
    EXPECT_EQ(sent("MONITOR"), (Events{"MONITOR + dave"}));
    server.send("ERROR :Closing link");
    ASSERT_TRUE(loop.runUntil([&] { return !client->registered(); }));
    loop.advance(1s);
    ASSERT_TRUE(server.waitForClient());
    ASSERT_EQ(server.nextLine(), "CAP LS 302");
    server.send(":irc.test CAP * LS :");
    ASSERT_TRUE(server.expectLine("CAP END"));
    server.send(":irc.test 001 velkin :Welcome");
    server.send(":irc.test 005 velkin MONITOR=10 :are supported");
    ASSERT_TRUE(server.expectLine("MONITOR + dave"));
}

TEST_F(IRCClientProfilesTest, PartnersAreFollowedOneAtATime) {
    connect("", {}, "WHOX MONITOR=2");
    client->followPartner(5, "dave");
    EXPECT_EQ(sent("MONITOR"), (Events{"MONITOR + dave"}));
    client->followPartner(9, "erin");
    client->followPartner(1, "alice");
    EXPECT_EQ(sent("MONITOR"), (Events{"MONITOR + erin", "MONITOR - erin", "MONITOR + alice"}));
    // A partner who changes nickname keeps the place.
    client->followPartner(5, "zed");
    EXPECT_EQ(sent("MONITOR"), (Events{"MONITOR - dave", "MONITOR + zed"}));

    // The lookups of partners who leave go, and with the last one the own nickname's.
    request({"zed", "erin", "velkin"});
    EXPECT_EQ(IRCClientTestPeer::profileLookupKeys(*client), (std::vector<std::string>{"erin", "velkin", "zed"}));
    client->unfollowPartner(5);
    EXPECT_EQ(sent("MONITOR"), (Events{"MONITOR - zed", "MONITOR + erin"}));
    EXPECT_EQ(IRCClientTestPeer::profileLookupKeys(*client), (std::vector<std::string>{"erin", "velkin"}));
    client->unfollowPartner(1);
    client->unfollowPartner(9);
    EXPECT_TRUE(IRCClientTestPeer::profileLookupKeys(*client).empty());
    EXPECT_EQ(sent("MONITOR"), (Events{"MONITOR - alice", "MONITOR - erin"}));

    // The whole list again starts over from it.
    client->followPartners({{3, "bob"}, {4, "carol"}, {7, "dave"}});
    EXPECT_EQ(sent("MONITOR"), (Events{"MONITOR + bob,carol"}));
}

TEST_F(IRCClientProfilesTest, ChangesNameTheNicknamesTheyTouched) {
    connect("", {"#velkin", "#other"}, "MONITOR=10");
    using Keys = std::vector<std::string>;
    auto taken = [&] {
        auto changes = client->takeProfileChanges();
        EXPECT_FALSE(changes.everything);
        return changes.nicknames;
    };
    // Nothing is noted while nobody is followed.
    handle({":zed!z@h JOIN #velkin"});
    EXPECT_EQ(taken(), Keys{});

    client->followPartner(1, "alice");
    (void)taken();
    // A QUIT from both channels names its nickname once; so do a MONITOR reply and a JOIN.
    handle({":alice!a@h QUIT :bye"});
    EXPECT_EQ(taken(), Keys{"alice"});
    handle({":irc.test 730 velkin :alice!a@h"});
    EXPECT_EQ(taken(), Keys{"alice"});
    handle({":carol!c@h JOIN #velkin", ":bob!b@h NICK Robert"});
    EXPECT_EQ(taken(), (Keys{"bob", "carol", "robert"}));
    // Leaving a channel names every member it had.
    client->leave(channelId);
    EXPECT_EQ(taken(), (Keys{"carol", "robert", "velkin", "zed"}));

    // A looked-up nickname that a joined channel comes to know loses its lookup.
    request({"dave"});
    EXPECT_EQ(IRCClientTestPeer::profileLookupKeys(*client), (std::vector<std::string>{"dave"}));
    handle({":dave!d@h JOIN #other"});
    EXPECT_EQ(taken(), Keys{"dave"});
    EXPECT_TRUE(IRCClientTestPeer::profileLookupKeys(*client).empty());

    // A new case mapping changes everything.
    handle({":irc.test 005 velkin CASEMAPPING=ascii :are supported"});
    EXPECT_TRUE(client->takeProfileChanges().everything);
}

TEST_F(IRCClientProfilesTest, RosterProfileIsTheRichestRecordThenTheChannelFirstById) {
    connect("", {"#velkin"});
    client->followPartners({{1, "alice"}, {2, "bob"}, {3, "carol"}});
    EXPECT_EQ(profile("alice"), (UserProfile{.nickname = "alice"}));
    EXPECT_EQ(profile("bob"), (UserProfile{.nickname = "bob"}));
    EXPECT_EQ(profile("carol"), std::nullopt);
    // A channel joined later, first by id: its richer record wins, and so does its equal one.
    ASSERT_TRUE(client->join({"0a000000-0000-4000-8000-000000000000", "#early", true, std::nullopt}, std::nullopt));
    ASSERT_TRUE(server.expectLine("JOIN #early"));
    handle({":velkin!v@host JOIN #early", ":irc.test 353 velkin = #early :velkin alice!a@host.a BOB carol",
            ":irc.test 366 velkin #early :End of NAMES"});
    EXPECT_EQ(profile("alice"), (UserProfile{.nickname = "alice", .username = "a", .hostname = "host.a"}));
    EXPECT_EQ(profile("bob"), (UserProfile{.nickname = "BOB"}));
    EXPECT_EQ(profile("carol"), (UserProfile{.nickname = "carol"}));
    // One joined later but last by id gives way on a tie.
    ASSERT_TRUE(client->join({"ff000000-0000-4000-8000-000000000000", "#late", true, std::nullopt}, std::nullopt));
    ASSERT_TRUE(server.expectLine("JOIN #late"));
    handle({":velkin!v@host JOIN #late", ":irc.test 353 velkin = #late :velkin Carol", ":irc.test 366 velkin #late :End"});
    EXPECT_EQ(profile("carol"), (UserProfile{.nickname = "carol"}));
    // Leaving the richer channel leaves the other records.
    handle({":alice!a@host.a PART #early"});
    EXPECT_EQ(profile("alice"), (UserProfile{.nickname = "alice"}));
    client->leave("0a000000-0000-4000-8000-000000000000");
    EXPECT_EQ(profile("bob"), (UserProfile{.nickname = "bob"}));
    EXPECT_EQ(profile("carol"), (UserProfile{.nickname = "Carol"}));
}

TEST_F(IRCClientProfilesTest, OneChannelsChangeSettlesTheBestProfileWithoutReadingTheOthers) {
    // #velkin comes first by id, #other second; both begin with bare alice and bob.
    connect("", {"#velkin", "#other"}, "WHOX");
    const std::vector<irc::IRCClient::Partner> partners{{1, "alice"}, {2, "bob"}, {3, "carol"}};
    client->followPartners(partners);
    const std::vector<std::string> names{"alice", "bob", "carol"};
    auto read = [&] {
        std::vector<std::optional<UserProfile>> profiles;
        for (const auto& name : names) profiles.push_back(profile(name));
        return profiles;
    };
    (void)read();
    // Each step: its lines, then whether the partners' profiles come from what was kept,
    // without looking in any roster; every answer is the one a fresh reading of every
    // channel gives.
    struct Step {
        const char* what;
        std::vector<std::string> lines;
        bool kept;
    };
    const std::vector<Step> steps{
        {"the first channel's refresh makes alice richer there",
         {"WHO", ":irc.test 354 velkin 1 #velkin ~a host.a alice H acct :Alice",
          ":irc.test 315 velkin #velkin :End of WHO"},
         true},
        {"an equal record in the later channel leaves her; bob is richer there",
         {"WHO+2", ":irc.test 354 velkin 2 #other ~a host.a alice H acct :Alice",
          ":irc.test 354 velkin 2 #other ~b host.b bob G acct :Bob", ":irc.test 315 velkin #other :End of WHO"},
         true},
        {"a poorer record in the channel that had the best is read again",
         {"WHO+58", ":irc.test 354 velkin 3 #velkin ~a host.a alice H 0 :Alice",
          ":irc.test 315 velkin #velkin :End of WHO"},
         false},
        {"a bare join elsewhere, and a richer one", {":carol!c@h JOIN #other", ":carol!c@h.c JOIN #velkin"}, true},
        {"leaving a channel that did not have the best", {":bob!b@h PART #velkin"}, true},
        {"leaving the channel that had it", {":alice!a@host.a PART #other"}, false},
        {"a kick from the only channel", {":irc.test KICK #other bob :out"}, false},
        {"a rename", {":carol!c@h.c NICK Alice_"}, false},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        std::vector<std::string> lines;
        for (const auto& line : step.lines) {
            if (line == "WHO") {
                ASSERT_EQ(sent().size(), 1u);
            } else if (line.starts_with("WHO+")) {
                ASSERT_EQ(later(std::chrono::seconds(std::stoi(line.substr(4)))).size(), 1u);
            } else {
                lines.push_back(line);
            }
        }
        events.clear();
        for (const auto& line : lines) server.send(line);
        sync();
        const auto before = IRCClientTestPeer::rosterProfileScans(*client);
        const auto kept = read();
        EXPECT_EQ(IRCClientTestPeer::rosterProfileScans(*client) == before, step.kept);
        // A fresh reading of every channel.
        client->followPartners({});
        client->followPartners(partners);
        EXPECT_EQ(kept, read());
    }
    EXPECT_EQ(profile("bob"), std::nullopt);
}

TEST_F(IRCClientProfilesTest, LookupsAreSlowWhoxQueriesWantedForThirtySeconds) {
    connect("", {}, "WHOX");
    request({"dave", "erin", "9lives", std::string(31, 'n')});
    EXPECT_EQ(sent(), (Events{"WHO dave %tcuhnfar,1"}));  // one at a time; bad nicknames never
    profileReports = 0;
    EXPECT_EQ(answerDave(1), Events{});
    EXPECT_EQ(profileReports, 1);
    auto dave = profile("dave");
    ASSERT_TRUE(dave);
    EXPECT_EQ(dave->account, "acct");
    EXPECT_EQ(dave->away, true);
    EXPECT_EQ(dave->realname, "Dave <dave@example.org>");
    EXPECT_TRUE(dave->avatars);
    EXPECT_EQ(dave->online, std::nullopt);
    // The next query waits two seconds after the previous line.
    EXPECT_EQ(advance(1s), Events{});
    EXPECT_EQ(advance(1s), (Events{"WHO erin %tcuhnfar,2"}));
    EXPECT_EQ(handle({":irc.test 315 velkin erin :End of WHO"}), Events{});
    EXPECT_EQ(profile("erin"), std::nullopt);  // nobody answered to the name

    // Kept wanted by requests at 20 s and 45 s; the result stays shown while fresh.
    EXPECT_EQ(later(18s), Events{});
    request({"dave"});
    EXPECT_EQ(later(25s), Events{});
    request({"dave"});
    EXPECT_EQ(later(14s), Events{});
    EXPECT_TRUE(profile("dave"));
    // 60 s after its query dave is due again; erin, no longer wanted, goes when her
    // (empty) answer lapses.
    EXPECT_EQ(later(1s), (Events{"WHO dave %tcuhnfar,3"}));
    EXPECT_EQ(answerDave(3), Events{});
    EXPECT_EQ(later(2s), Events{});
    EXPECT_EQ(IRCClientTestPeer::profileLookupKeys(*client), (std::vector<std::string>{"dave"}));
    // Without requests the lookup goes 30 s after the last one, its fresh value with it.
    profileReports = 0;
    EXPECT_EQ(later(13s), Events{});
    EXPECT_EQ(profile("dave"), std::nullopt);
    EXPECT_TRUE(IRCClientTestPeer::profileLookupKeys(*client).empty());
    EXPECT_EQ(profileReports, 1);
    EXPECT_EQ(later(45s), Events{});
    EXPECT_EQ(profileReports, 1);
}

// A lookup lives while devices ask for it, however fresh its answer.
TEST_F(IRCClientProfilesTest, LookupGoesWhenItsDemandLapsesThoughItsValueIsFresh) {
    connect("", {}, "WHOX");
    request({"dave"});
    EXPECT_EQ(sent(), (Events{"WHO dave %tcuhnfar,1"}));
    EXPECT_EQ(answerDave(1), Events{});
    ASSERT_TRUE(profile("dave"));
    profileReports = 0;
    EXPECT_EQ(advance(30s - 1ms), Events{});
    EXPECT_EQ(IRCClientTestPeer::profileLookupKeys(*client), (std::vector<std::string>{"dave"}));
    EXPECT_EQ(advance(1ms), Events{});
    EXPECT_TRUE(IRCClientTestPeer::profileLookupKeys(*client).empty());
    EXPECT_EQ(profile("dave"), std::nullopt);
    EXPECT_EQ(profileReports, 1);
}

TEST_F(IRCClientProfilesTest, PlainWhoWithoutWhox) {
    connect("");
    request({"dave"});
    EXPECT_EQ(sent(), (Events{"WHO dave"}));
    handle({":irc.test 354 velkin 1 * ~d h dave H acct :Dave", ":irc.test 352 velkin * ~d h irc.test dave H :0 Dave",
            ":irc.test 315 velkin dave :End of WHO"});
    EXPECT_EQ(profile("dave"),
              (UserProfile{.nickname = "dave", .away = false, .username = "~d", .hostname = "h", .realname = "Dave"}));
    // A request under another mapping, and reading under one, are ignored.
    client->requestProfiles({"erin"}, IRCCaseMapping::ascii);
    EXPECT_EQ(IRCClientTestPeer::profileLookupKeys(*client), (std::vector<std::string>{"dave"}));
    EXPECT_TRUE(client->profiles({"dave"}, IRCCaseMapping::ascii).empty());
}

TEST_F(IRCClientProfilesTest, AtMostThirtyTwoLookups) {
    connect("");
    std::vector<std::string> many;
    for (int i = 0; i < 33; ++i) many.push_back("n" + std::to_string(i));
    request(many);
    EXPECT_EQ(IRCClientTestPeer::profileLookupKeys(*client).size(), 32u);
    request({"n32"});
    EXPECT_EQ(IRCClientTestPeer::profileLookupKeys(*client).size(), 32u);
    // The first query is never answered: its name holds back every later lookup.
    EXPECT_EQ(sent().size(), 1u);
    EXPECT_EQ(later(30s), Events{});
    EXPECT_TRUE(IRCClientTestPeer::profileLookupKeys(*client).empty());
    request({"n32"});
    EXPECT_EQ(IRCClientTestPeer::profileLookupKeys(*client), (std::vector<std::string>{"n32"}));
    EXPECT_EQ(later(60s), Events{});
    // Its late end frees the wire.
    handle({":irc.test 315 velkin n0 :End of WHO"});
    request({"n32"});
    EXPECT_EQ(sent(), (Events{"WHO n32"}));
}

TEST_F(IRCClientProfilesTest, UnansweredNicknameHoldsBackChannelsToo) {
    connect("", {"#velkin"});
    handle({":irc.test 315 velkin #velkin :End of WHO"});
    sent();
    request({"dave"});
    EXPECT_EQ(advance(2s), (Events{"WHO dave"}));
    // A late answer about dave could arrive at any time: nothing else may be asked meanwhile.
    EXPECT_EQ(later(120s), Events{});
    handle({":irc.test 315 velkin dave :End of WHO"});
    EXPECT_EQ(sent(), (Events{"WHO #velkin"}));
}

TEST_F(IRCClientProfilesTest, RosterKnowsBetterThanWho) {
    connect("", {"#velkin"});
    handle({":irc.test 315 velkin #velkin :End of WHO"});
    request({"alice", "dave"});
    EXPECT_EQ(IRCClientTestPeer::profileLookupKeys(*client), (std::vector<std::string>{"dave"}));
    EXPECT_EQ(profile("alice"), (UserProfile{.nickname = "alice"}));
    // A looked-up nickname that joins loses its lookup at the next request or trim.
    handle({":dave!d@h JOIN #velkin"});
    IRCClientTestPeer::retainProfileLookups(*client, {"dave"});
    EXPECT_TRUE(IRCClientTestPeer::profileLookupKeys(*client).empty());
    EXPECT_EQ(profile("dave")->username, "d");
}

TEST_F(IRCClientProfilesTest, LinesShowingOtherUsersDropLookups) {
    connect("", {}, "WHOX");
    request({"dave", "erin"});
    answerDave(1);
    // Same address: nothing changes; another one: the answer described someone else.
    profileReports = 0;
    handle({":dave!~d@host.d PRIVMSG velkin :hi"});
    EXPECT_EQ(profileReports, 0);
    handle({":dave!~d@elsewhere PRIVMSG velkin :hi"});
    EXPECT_EQ(profileReports, 1);
    EXPECT_EQ(IRCClientTestPeer::profileLookupKeys(*client), (std::vector<std::string>{"erin"}));
    // A NICK drops both names.
    request({"dave"});
    handle({":erin!e@h NICK dave"});
    EXPECT_TRUE(IRCClientTestPeer::profileLookupKeys(*client).empty());
    EXPECT_EQ(profileReports, 3);
}

TEST_F(IRCClientProfilesTest, MonitorNewsWhileWhoIsOutWins) {
    connect("", {}, "WHOX MONITOR=10");
    IRCClientTestPeer::retainProfileLookups(*client, {"dave", "velkin"});
    request({"dave"});
    EXPECT_EQ(sent(), (Events{"WHO dave %tcuhnfar,1"}));
    // dave speaks from the address the answer gives: MONITOR stores it meanwhile.
    handle({":irc.test 354 velkin 1 * ~d host.d dave G acct :Dave", ":dave!~d@host.d PRIVMSG velkin :hi",
            ":irc.test 315 velkin dave :End of WHO"});
    EXPECT_EQ(IRCClientTestPeer::profileLookupKeys(*client), (std::vector<std::string>{"dave"}));
    // The WHO value was dropped: only MONITOR's presence is shown.
    EXPECT_EQ(profile("dave"), (UserProfile{.nickname = "dave", .online = true}));
    // A 731 changes dave's revision: the lookup goes.
    handle({":irc.test 731 velkin :dave"});
    EXPECT_TRUE(IRCClientTestPeer::profileLookupKeys(*client).empty());
    EXPECT_EQ(profile("dave"), (UserProfile{.nickname = "dave", .online = false}));
}

TEST_F(IRCClientProfilesTest, MergeRules) {
    // Without extended-monitor: the WHO value, with MONITOR's presence on it.
    connect("", {"#velkin"}, "WHOX MONITOR=10");
    handle({":irc.test 315 velkin #velkin :End of WHO"});
    sent();
    IRCClientTestPeer::retainProfileLookups(*client, {"alice", "dave"});
    handle({":irc.test 730 velkin :dave!~d@host.d", ":irc.test 731 velkin :alice"});
    request({"dave"});
    EXPECT_EQ(advance(2s), (Events{"WHO dave %tcuhnfar,2"}));
    answerDave(2);
    auto dave = profile("dave");
    ASSERT_TRUE(dave);
    EXPECT_EQ(dave->account, "acct");
    EXPECT_EQ(dave->online, true);
    // A roster member keeps the roster's data with MONITOR's presence.
    EXPECT_EQ(profile("alice"), (UserProfile{.nickname = "alice", .online = false}));
    // Offline: MONITOR's profile replaces the WHO value.
    handle({":dave!~d@host.d QUIT :bye"});
    EXPECT_EQ(profile("dave"), (UserProfile{.nickname = "dave", .online = false}));
}

TEST_F(IRCClientProfilesTest, ExtendedMonitorSeedsFromWho) {
    connect("extended-monitor away-notify", {}, "WHOX MONITOR=10");
    IRCClientTestPeer::retainProfileLookups(*client, {"dave"});
    handle({":irc.test 730 velkin :dave!~d@host.d"});
    request({"dave"});
    EXPECT_EQ(sent(), (Events{"WHO dave %tcuhnfar,1"}));
    answerDave(1);
    // MONITOR's profile, now holding what WHO found, is the one shown.
    auto dave = profile("dave");
    ASSERT_TRUE(dave);
    EXPECT_EQ(dave->account, "acct");
    EXPECT_EQ(dave->online, true);
    // AWAY of a monitored user reaches the profile under extended-monitor.
    handle({":dave!~d@host.d AWAY :lunch"});
    EXPECT_EQ(profile("dave")->awayMessage, "lunch");
    // Losing a profile capability forgets all but presence and address.
    handle({":irc.test CAP velkin DEL :away-notify"});
    EXPECT_EQ(profile("dave"), (UserProfile{.nickname = "dave", .username = "~d", .hostname = "host.d", .online = true}));
    EXPECT_TRUE(IRCClientTestPeer::profileLookupKeys(*client).empty());
}

// A partner who shares a channel renames; the service then follows the conversation to the
// new nickname. Servers send no MONITOR reply for a change of case alone.
struct PartnerRenameCase {
    const char* name;
    std::string isupport;
    std::string from;
    std::string to;
    bool sameNickname;  // the connection's case mapping folds both alike
};

class IRCClientPartnerRenameTest : public IRCClientProfilesTest, public ::testing::WithParamInterface<PartnerRenameCase> {};

TEST_P(IRCClientPartnerRenameTest, PresenceSurvivesOnlyAChangeOfCase) {
    const auto& c = GetParam();
    connect("", {"#velkin"}, c.isupport);
    handle({":" + c.from + "!q@host.q JOIN #velkin"});
    client->followPartner(1, c.from);
    EXPECT_EQ(sent("MONITOR"), (Events{"MONITOR + " + c.from}));
    handle({":irc.test 730 velkin :" + c.from + "!q@host.q"});
    ASSERT_EQ(profile(c.from)->online, true);

    handle({":" + c.from + "!q@host.q NICK " + c.to});
    EXPECT_EQ(profile(c.from)->online, c.sameNickname);
    client->followPartner(1, c.to);
    if (c.sameNickname) {
        EXPECT_EQ(sent("MONITOR"), Events{});
        EXPECT_EQ(profile(c.to), (UserProfile{.nickname = c.to, .username = "q", .hostname = "host.q", .online = true}));
    } else {
        EXPECT_EQ(sent("MONITOR"), (Events{"MONITOR - " + c.from, "MONITOR + " + c.to}));
        // The new nickname's presence waits for the server's reply to the addition.
        EXPECT_EQ(profile(c.to)->online, std::nullopt);
        handle({":irc.test 730 velkin :" + c.to + "!q@host.q"});
        EXPECT_EQ(profile(c.to)->online, true);
    }
}

const PartnerRenameCase partnerRenames[] = {
    {"AsciiCaseOnly", "MONITOR=10 CASEMAPPING=ascii", "qa", "QA", true},
    {"Rfc1459Brackets", "MONITOR=10", "w[122", "w{122", true},
    {"AsciiBracketsAreAnotherNickname", "MONITOR=10 CASEMAPPING=ascii", "w[122", "w{122", false},
    {"AnotherNickname", "MONITOR=10", "qa", "qb", false},
};
INSTANTIATE_TEST_SUITE_P(Renames, IRCClientPartnerRenameTest, ::testing::ValuesIn(partnerRenames),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velkin::irc
