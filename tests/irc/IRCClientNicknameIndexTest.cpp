// The client's index from a nickname to the memberships whose roster holds it, which
// user-wide lines (QUIT, NICK, KILL, ACCOUNT, AWAY, CHGHOST, SETNAME) and profile reads use
// instead of asking every joined channel: it must say what a scan of every roster says after
// every kind of roster change, and the lines it drives must be what the scan gave.

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "IRCClientSession.h"
#include "IRCClientTestPeer.h"
#include "core/irc/IRCChannelMembership.h"

namespace velkin::irc {

namespace {

const std::string nicknameIdA = "00000000-0000-4000-8000-00000000000a";
const std::string nicknameIdB = "00000000-0000-4000-8000-00000000000b";
const std::string nicknameIdC = "00000000-0000-4000-8000-00000000000c";
const std::string idD = "00000000-0000-4000-8000-00000000000d";

class IRCClientNicknameIndexTest : public IRCClientSession {
protected:
    std::vector<std::string> events;
    int syncs = 0;
    int groups = 0;  // the line groups delivered: one for each turn of a connection's lines
    std::vector<std::size_t> groupStarts;  // how many events there were as each group began

    void startRecording(model::NetworkConfiguration config) {
        auto c = callbacks();
        c->onActivity = [this](const irc::ChannelActivity& event) {
            const auto& id = event.conversationId;
            const auto& sender = event.sender;
            const auto& text = event.text;
            const auto& kind = event.activity;
            events.push_back("activity " + id.substr(id.size() - 1) + " " + kind + " " + sender + " [" + text + "]");
            return Status{};
        };
        c->onMembersChanged = [this](const std::string& id) { events.push_back("members " + id.substr(id.size() - 1)); };
        c->onTypingCleared = [this](const irc::TypingCleared& event) {
            const auto& target = event.target;
            const auto& nickname = event.nickname;
            events.push_back("typing-cleared " + target.value_or("*") + " " + nickname);
        };
        c->onPeerNickname = [this](const irc::PeerNickname& event) {
            const auto& from = event.previous;
            const auto& to = event.replacement;
            events.push_back("peer-nick " + from + " " + to);
            return Status{};
        };
        c->onLineGroup = [this](const std::function<std::size_t()>& deliver,
                               const std::function<void(const Status&)>& stored) {
            ++groups;
            groupStarts.push_back(events.size());
            (void)deliver();
            stored(Status{});
        };
        client = std::make_unique<IRCClient>(std::move(config), loop, nullptr, std::nullopt, std::move(c));
        client->connect();
    }

    void sync() {
        const std::string token = "index" + std::to_string(++syncs);
        server.send("PING :" + token);
        ASSERT_TRUE(server.expectLine("PONG :" + token));
    }

    std::vector<std::string> handle(const std::vector<std::string>& lines) {
        events.clear();
        for (const auto& line : lines) server.send(line);
        sync();
        return events;
    }

    // Joins each channel with its names; an empty name list leaves the roster collecting.
    void joinAll(const std::vector<std::pair<std::string, std::string>>& channels) {
        for (const auto& [name, names] : channels) {
            ASSERT_TRUE(server.expectLine("JOIN " + name));
            server.send(":velkin!v@host JOIN " + name);
            if (names.empty()) continue;
            server.send(":irc.test 353 velkin = " + name + " :" + names);
            server.send(":irc.test 366 velkin " + name + " :End of NAMES");
        }
        sync();
    }

    // What a scan of every roster says, in the index's form.
    std::map<std::string, std::vector<std::string>> scan() {
        std::map<std::string, std::vector<std::string>> found;
        for (const auto& m : client->memberships()) {
            auto& roster = m->roster;
            roster.forEachMember([&](const channels::ChannelRoster::Member& member) {
                auto key = model::ircFold(model::ircFold(member.nickname, roster.mapping()), model::IRCCaseMapping::rfc1459);
                found[key].push_back(m->id);
            });
        }
        return found;
    }
};

TEST_F(IRCClientNicknameIndexTest, IndexFollowsEveryRosterChange) {
    startRecording(configuration({channel(nicknameIdA, "#a"), channel(nicknameIdB, "#b"), channel(nicknameIdC, "#c"), channel(idD, "#d")}));
    registerWith();
    joinAll({{"#a", "@velkin alice bob"}, {"#b", "velkin +bob carol"}, {"#c", "velkin alice"}, {"#d", ""}});
    ASSERT_EQ(client->rosterNicknameIndex(), scan());

    struct Step {
        std::string what;
        std::vector<std::string> lines;
        std::function<void()> action;  // a request of the service instead of lines
    };
    const std::vector<Step> steps{
        {"events while #d collects its names", {":bob!b@h QUIT :bye", ":carol!c@h NICK dave", ":erin!e@h JOIN #d"}, {}},
        {"the first names of #d", {":irc.test 353 velkin = #d :velkin Dave frank bob"}, {}},
        {"a rename during the burst", {":frank!f@h NICK gina"}, {}},
        {"#d completes", {":irc.test 366 velkin #d :End of NAMES"}, {}},
        {"joins", {":hank!h@h JOIN #a", ":hank!h@h JOIN #c", ":ivy!i@h JOIN #b"}, {}},
        {"a part and a kick", {":hank!h@h PART #a :later", ":op!o@h KICK #b ivy :spam"}, {}},
        {"a case-only nick change", {":alice!a@h NICK ALICE"}, {}},
        {"a nick change onto a bracketed nickname", {":ALICE!a@h NICK al[ice]"}, {}},
        {"a quit of a user in several channels", {":hank!h@h QUIT"}, {}},
        {"a kill", {":irc.test KILL gina :flood"}, {}},
        {"the case mapping becomes ascii", {":irc.test 005 velkin CASEMAPPING=ascii :are supported"}, {}},
        {"two nicknames only rfc1459 folds alike", {":al{ice}!x@h JOIN #a", ":AL[ICE]!a@h NICK al[ice]2"}, {}},
        {"a quit of one of them", {":al{ice}!x@h QUIT"}, {}},
        {"our own part", {}, [&] {
             client->leave(nicknameIdC);
             ASSERT_TRUE(server.expectLine("PART #c :Leaving channel"));
             server.send(":velkin!v@host PART #c :Leaving channel");
         }},
        {"being kicked", {":op!o@h KICK #b velkin :out"}, {}},
        {"a channel closed", {}, [&] {
             client->closeMembership(idD);
             ASSERT_TRUE(server.expectLine("PART #d :Leaving channel"));
             server.send(":velkin!v@host PART #d :Leaving channel");
         }},
        {"a reconnect", {}, [&] {
             server.disconnect();
             ASSERT_TRUE(loop.runUntil([&] { return !client->registered(); }));
             ASSERT_EQ(client->rosterNicknameIndex(), scan());
             loop.advance(1s);
             registerWith();
             joinAll({{"#a", "velkin zed al[ice]2"}});
         }},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        for (const auto& line : step.lines) server.send(line);
        if (step.action) step.action();
        sync();
        EXPECT_EQ(client->rosterNicknameIndex(), scan());
    }
    // The script reached every kind of holder: the last roster is what the index shows.
    EXPECT_EQ(client->rosterNicknameIndex(),
              (std::map<std::string, std::vector<std::string>>{
                  {"al{ice}2", {nicknameIdA}}, {"velkin", {nicknameIdA}}, {"zed", {nicknameIdA}}}));
}

// A user in one of many channels: their lines reach that channel alone, while a channel still
// collecting its names takes every event, as when every channel was asked.
TEST_F(IRCClientNicknameIndexTest, UserWideLinesReachTheChannelsThatHoldTheUser) {
    startRecording(configuration({channel(nicknameIdA, "#a"), channel(nicknameIdB, "#b"), channel(nicknameIdC, "#c"), channel(idD, "#d")}));
    registerWith("account-notify away-notify");
    joinAll({{"#a", "velkin"}, {"#b", "velkin alice"}, {"#c", ""}, {"#d", "velkin bob Alice"}});

    EXPECT_EQ(handle({":alice!a@h AWAY :lunch"}),
              (std::vector<std::string>{"typing-cleared * alice", "members b", "members c", "members d"}));
    EXPECT_EQ(handle({":alice!a@h NICK alicia"}),
              (std::vector<std::string>{"typing-cleared * alice", "typing-cleared * alicia",
                                        "activity b nick alice [alice is now known as alicia]", "members b",
                                        "members c", "activity d nick alice [alice is now known as alicia]",
                                        "members d", "peer-nick alice alicia"}));
    EXPECT_EQ(handle({":bob!b@h QUIT :gone"}),
              (std::vector<std::string>{"typing-cleared * bob", "members c", "activity d quit bob [bob quit (gone)]",
                                        "members d"}));
    server.send(":irc.test 366 velkin #c :End of NAMES");
    sync();
    EXPECT_EQ(handle({":alicia!a@h QUIT"}),
              (std::vector<std::string>{"typing-cleared * alicia", "activity b quit alicia [alicia quit]", "members b",
                                        "activity d quit alicia [alicia quit]", "members d"}));
    EXPECT_EQ(handle({":nobody!n@h QUIT", ":nobody!n@h NICK somebody"}),
              (std::vector<std::string>{"typing-cleared * nobody", "typing-cleared * nobody",
                                        "typing-cleared * somebody", "peer-nick nobody somebody"}));

    // A new partner's first profile read looks in the one channel that holds them.
    handle({":zoe!z@host.z JOIN #c"});
    client->followPartners({{1, "Zoe"}});
    const auto before = IRCClientTestPeer::rosterProfileScans(*client);
    const auto profiles = client->profiles({"Zoe"}, client->caseMapping());
    EXPECT_EQ(IRCClientTestPeer::rosterProfileScans(*client), before + 2);  // the lookup and the one roster
    ASSERT_TRUE(profiles.contains("zoe"));
    EXPECT_EQ(profiles.at("zoe"), (ircext::UserProfile{.nickname = "zoe", .username = "z", .hostname = "host.z"}));
}

// A user in more channels than one turn takes: each line that reaches them all is noted in
// every channel in the order of one pass, over several turns, and the connection's next line
// waits for the last channel; a walk cut short by the connection's end goes no further.
TEST_F(IRCClientNicknameIndexTest, LinesReachingManyChannelsAreWalkedOverSeveralTurnsInOrder) {
    constexpr std::size_t count = IRCTransport::linesPerTurn * 2 + 3;
    std::vector<model::ChannelConfiguration> channels;
    std::vector<std::pair<std::string, std::string>> joins;
    for (std::size_t i = 0; i < count; ++i) {
        char id[40];
        std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012zu", i);
        channels.push_back(channel(id, "#c" + std::to_string(i)));
        joins.emplace_back("#c" + std::to_string(i), "velkin alice bob");
    }
    startRecording(configuration(channels));
    registerWith();
    joinAll(joins);

    // What one pass over every channel gives, in channel order.
    auto everyChannel = [&](const std::string& kind, const std::string& sender, const std::string& text) {
        std::vector<std::string> expected;
        for (const auto& c : channels) {
            expected.push_back("activity " + c.id.substr(c.id.size() - 1) + " " + kind + " " + sender + " [" + text +
                               "]");
            expected.push_back("members " + c.id.substr(c.id.size() - 1));
        }
        return expected;
    };
    struct Case {
        std::string line;
        std::vector<std::string> before, walked, after;
    };
    const std::vector<Case> cases{
        {":alice!a@h NICK alicia",
         {"typing-cleared * alice", "typing-cleared * alicia"},
         everyChannel("nick", "alice", "alice is now known as alicia"),
         {"peer-nick alice alicia"}},
        {":alicia!a@h QUIT :bye", {"typing-cleared * alicia"}, everyChannel("quit", "alicia", "alicia quit (bye)"), {}},
        {":irc.test KILL bob :flood", {"typing-cleared * bob"},
         everyChannel("kill", "irc.test", "bob was killed by irc.test (flood)"), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        auto expected = c.before;
        expected.insert(expected.end(), c.walked.begin(), c.walked.end());
        expected.insert(expected.end(), c.after.begin(), c.after.end());
        expected.push_back("typing-cleared * zed");  // the line behind it
        const int groupsBefore = groups;
        EXPECT_EQ(handle({c.line, ":zed!z@h QUIT"}), expected);
        // The line's own turn, then one more for each further share of the channels.
        EXPECT_GE(groups - groupsBefore, 3);
    }
    EXPECT_EQ(client->rosterNicknameIndex(), scan());

    // Our own new name goes through every channel in one turn: no device may see our rank in
    // some channels follow it while others do not yet.
    {
        groupStarts.clear();
        const auto own = handle({":velkin!v@host NICK velkin2"});
        const auto first = std::ranges::find_if(own, [](const auto& e) { return e.starts_with("activity"); });
        ASSERT_NE(first, own.end());
        const auto from = static_cast<std::size_t>(first - own.begin());
        EXPECT_EQ(std::ranges::count_if(own, [](const auto& e) { return e.starts_with("activity"); }),
                  std::ptrdiff_t(count));
        for (auto start : groupStarts) EXPECT_FALSE(start > from && start < from + 2 * count) << start;
    }

    // The connection is stopped in the middle of a walk: nothing more of it is noted.
    for (const auto& c : channels) server.send(":bob!b@h JOIN " + c.name);
    sync();
    events.clear();
    server.send(":bob!b@h NICK bobby");
    ASSERT_TRUE(loop.runUntil([&] { return events.size() > 4; }));
    client->stop();
    const auto cut = events.size();
    EXPECT_LT(cut, 2 + 2 * count);
    loop.advance(1s);
    EXPECT_EQ(events.size(), cut);
}

}  // namespace

}  // namespace velkin::irc
