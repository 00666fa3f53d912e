// Access lists and the channel directory of a connection, on the scripted server with the
// manual clock.

#include "IRCDispatcherSession.h"
#include "RawWriteStatus.h"
#include "core/platform/JSON.h"

namespace velkin::irc {

namespace {

using Rows = std::vector<channels::ChannelBan>;
using channels::ChannelListMode;

// Tests how the client shares one access list query and one LIST among requests from the
// application and commands typed as raw lines. The numerics of such a reply carry no request id,
// so the client keeps track of the open query and blocks what would be confused with it until the
// end numeric, a rejection or a disconnection. The helpers start a request without waiting, so a
// test can look at the written lines, feed the replies and only then read the outcome as text.
// Cached lists, rights checks and the hiding of channel keys are covered along the way.
class IRCClientChannelListsTest : public IRCDispatcherSession {
protected:
    void SetUp() override { connect("", {"#room"}, "PREFIX=(ov)@+ CHANMODES=beI,k,l,imnpst"); }

    // Empty while the request is pending, then either its value or its error.
    template <class T>
    struct Outcome {
        std::optional<Result<T>> result;
    };

    // Keeps the outcome in shared storage, so that the callback can still write to it after a test
    // has let go of its own pointer.
    template <class T>
    std::shared_ptr<Outcome<T>> watch(Future<T> future) {
        auto outcome = std::make_shared<Outcome<T>>();
        future.onSettled([outcome](Result<T> value) { outcome->result = std::move(value); });
        return outcome;
    }

    // Does not run the loop to an answer, so several requests can be open together before the
    // server replies.
    std::shared_ptr<Outcome<Rows>> list(ChannelListMode mode = ChannelListMode::ban, bool refresh = false) {
        channels::ChannelBanQuery query{"n", channelId, refresh, mode};
        return watch(client->channelBans(query));
    }

    // Lets the client handle what the server sent, while there is a connection to ask, and
    // run what that settled: an outcome still unsettled then is pending for good.
    void settle() {
        if (client->registered()) sync();
        loop.runReady();
    }

    // Settles first, so "pending" means that nothing handled so far has answered the request. An
    // empty list reads "rows []" and is thus distinct from both waiting and failing.
    std::string text(const std::shared_ptr<Outcome<Rows>>& outcome) {
        settle();
        if (!outcome->result) return "pending";
        if (!*outcome->result) return std::to_string(outcome->result->error().status) + " " + outcome->result->error().description;
        std::string masks;
        for (const auto& row : **outcome->result) masks += (masks.empty() ? "" : " ") + row.mask;
        return "rows [" + masks + "]";
    }

    // The fields must not be empty, as a comma is put before them. A failure gives its description
    // without the status number.
    std::string manage(std::string action, std::string fields) {
        auto body = R"({"networkId":"n","conversationId":")" + std::string(channelId) + R"(","action":")" + action +
                    "\"," + fields + "}";
        auto request = model::ChannelManagementRequest::fromJSON(*platform::json::parse(body));
        auto outcome = watch(client->manageChannel(*request));
        settle();
        if (!outcome->result) return "pending";
        return *outcome->result ? "ok" : outcome->result->error().description;
    }

    // Sends a typed line. The result is turned into a plain status first, so that a refusal reads
    // as number and text, such as "400 Request one channel access list at a time."
    std::string raw(std::string line) {
        auto outcome = watch(client->sendRaw(std::move(line)));
        settle();
        if (!outcome->result) return "pending";
        auto status = rawWriteStatus(*outcome->result);
        return status ? "ok" : std::to_string(status.error().status) + " " + status.error().description;
    }
};

// Used both when we lack operator rights and when the server does not support the list.
const std::string refusedText = "403 Join this channel with operator privileges to view this supported access list.";

// Follows one list through sharing, caching, a forced refresh and the drop of the cache, counting
// the MODE lines written at each stage.
TEST_F(IRCClientChannelListsTest, OneModeLineServesConcurrentAndCachedRequests) {
    sent("MODE");
    auto first = list();
    auto second = list();
    // The second request joins the first one's query, so one line serves both.
    EXPECT_EQ(sent("MODE"), std::vector<std::string>{"MODE #room +b"});
    auto events = handle({":irc.test 367 velkin #room b!*@* alice 1700000000", ":irc.test 367 velkin #room A!*@*",
                          ":irc.test 368 velkin #room :End of channel ban list"});
    EXPECT_TRUE(events.empty());  // consumed: no status lines
    // The rows come sorted by mask, not in the order of the replies, where b came before A.
    EXPECT_EQ(text(first), "rows [A!*@* b!*@*]");
    EXPECT_EQ(text(second), "rows [A!*@* b!*@*]");
    // Row 1 is b!*@*, the one sent with a time: 1700000000 seconds after the epoch is
    // 2023-11-14T22:13:20Z.
    EXPECT_EQ((**first->result)[1].setAt, "2023-11-14T22:13:20Z");
    EXPECT_EQ(text(list()), "rows [A!*@* b!*@*]");
    // The request before was answered from the cache, without a line. With refresh set, the next
    // one has to ask the server although a list is cached.
    EXPECT_TRUE(sent("MODE").empty());
    auto refreshed = list(ChannelListMode::ban, true);
    EXPECT_EQ(sent("MODE"), std::vector<std::string>{"MODE #room +b"});
    handle({":irc.test 367 velkin #room b!*@*", ":irc.test 368 velkin #room :End"});
    EXPECT_EQ(text(refreshed), "rows [b!*@*]");

    // Another user's ban drops the cached list; the next request asks again.
    handle({":alice!a@h MODE #room +b c!*@*"});
    auto fresh = list();
    EXPECT_EQ(sent("MODE"), std::vector<std::string>{"MODE #room +b"});
    // An end numeric without any rows is a valid empty list, not an error.
    handle({":irc.test 368 velkin #room :End"});
    EXPECT_EQ(text(fresh), "rows []");
}

// Operator rights are needed when the query starts and again when it ends, with a different text
// for each case.
TEST_F(IRCClientChannelListsTest, RightsAreCheckedBeforeAndAfter) {
    sent("MODE");
    handle({":alice!a@h MODE #room -o velkin"});
    EXPECT_EQ(text(list()), refusedText);
    handle({":alice!a@h MODE #room +o velkin"});
    auto loading = list(ChannelListMode::exception);
    EXPECT_EQ(sent("MODE"), std::vector<std::string>{"MODE #room +e"});
    // The two lines are handled in order, so the rights are gone by the time the end numeric
    // arrives. The request must then fail and not hand out the list.
    handle({":alice!a@h MODE #room -o velkin", ":irc.test 349 velkin #room :End"});
    EXPECT_EQ(text(loading), "403 Your channel privileges changed while loading the channel access list.");
    EXPECT_TRUE(sent("MODE").empty());
}

TEST_F(IRCClientChannelListsTest, UnsupportedListsAreRefusedBeforeAnyLine) {
    // The new CHANMODES leaves b as the one list mode, so the invite exceptions can be refused
    // without asking the server.
    handle({":irc.test 005 velkin CHANMODES=b,k,l,imnpst :are supported"});
    sent("MODE");
    EXPECT_EQ(text(list(ChannelListMode::inviteException)), refusedText);
    EXPECT_TRUE(sent("MODE").empty());
}

// A time-out fails the request but does not free the tracker: the server may still send the rest,
// and late rows must not be mistaken for the answer to a newer query.
TEST_F(IRCClientChannelListsTest, TimeOutThenBusyUntilTheEndNumeric) {
    auto first = list();
    loop.advance(channels::ChannelBans::queryTimeLimit);
    EXPECT_EQ(text(first),
              "504 The server did not finish the channel access list. Wait for its reply or reconnect this network.");
    // Another list, a channel change and a typed MODE are all held back in this state, each with
    // its own wording.
    EXPECT_EQ(text(list(ChannelListMode::exception)),
              "409 A previous channel access list is still awaiting the server. Wait for it to finish or reconnect this "
              "network.");
    EXPECT_EQ(manage("moderated", R"("enabled":true)"),
              "Wait for the channel access list to finish before changing this channel.");
    EXPECT_EQ(raw("MODE #room +m"), "409 Wait for the channel access list to finish before sending another MODE command.");
    // The late rows are still consumed and not shown. Their end numeric frees the tracker, so the
    // next request writes its line again.
    auto events = handle({":irc.test 367 velkin #room late!*@*", ":irc.test 368 velkin #room :End"});
    EXPECT_TRUE(events.empty());
    sent("MODE");
    auto after = list();
    EXPECT_EQ(sent("MODE"), std::vector<std::string>{"MODE #room +b"});
    handle({":irc.test 368 velkin #room :End"});
    EXPECT_EQ(text(after), "rows []");
}

// A removal is accepted for a mask that the client has seen in the loaded list of that same kind.
TEST_F(IRCClientChannelListsTest, RemovalNeedsAnEntryOfTheLoadedList) {
    const std::string refreshText = "Refresh the channel access list and choose an existing entry before removing it.";
    // No list has been loaded yet, so there is nothing to choose from.
    EXPECT_EQ(manage("removeBan", R"("mask":"bad!*@*")"), refreshText);
    auto loaded = list();
    handle({":irc.test 367 velkin #room bad!*@*", ":irc.test 368 velkin #room :End"});
    EXPECT_EQ(text(loaded), "rows [bad!*@*]");
    // The ban list is loaded, but it does not vouch for an exception with the same mask.
    EXPECT_EQ(manage("removeException", R"("mask":"bad!*@*")"), refreshText);
    EXPECT_EQ(manage("removeBan", R"("mask":"other!*@*")"), refreshText);
    sent("MODE");
    // Pending means that the removal passed the check and its line went out; it now waits for our
    // own echo.
    EXPECT_EQ(manage("removeBan", R"("mask":"bad!*@*")"), "pending");
    EXPECT_EQ(sent("MODE"), std::vector<std::string>{"MODE #room -b :bad!*@*"});
    handle({":velkin!v@host MODE #room -b bad!*@*"});
    // After the echo the entry is gone from what the client holds, so a second removal is refused
    // like an unknown mask.
    EXPECT_EQ(manage("removeBan", R"("mask":"bad!*@*")"), refreshText);
}

// A typed MODE line has to be read closely enough to tell a list query, which claims the tracker,
// from a line that changes something.
TEST_F(IRCClientChannelListsTest, TypedModeQueriesClaimTheTracker) {
    sent("MODE");
    // Two list letters without entries would ask for two lists at once, which one tracker cannot
    // follow.
    EXPECT_EQ(raw("MODE #room +be"), "400 Request one channel access list at a time.");
    EXPECT_EQ(raw("MODE #room +o alice"), "ok");
    EXPECT_EQ(raw("MODE velkin +i"), "ok");
    EXPECT_EQ(raw("mode #room b"), "ok");  // a typed query: its replies are shown, not taken
    // The typed query is absent here because it went out in lower case, as it was typed, and so
    // does not match "MODE".
    EXPECT_EQ(sent("MODE"), (std::vector<std::string>{"MODE #room +o alice", "MODE velkin +i"}));
    EXPECT_EQ(text(list()),
              "409 A previous channel access list is still awaiting the server. Wait for it to finish or reconnect this "
              "network.");
    EXPECT_EQ(raw("MODE #room +b"), "409 Wait for the channel access list to finish before sending another MODE command.");
    // The same numerics that are consumed for the client's own request are shown for a typed one,
    // and the end numeric frees the tracker as usual.
    auto events = handle({":irc.test 367 velkin #room x!*@* op 1", ":irc.test 368 velkin #room :End"});
    EXPECT_FALSE(events.empty());
    EXPECT_EQ(raw("MODE #room +b x!*@*"), "ok");  // with its argument it sets a ban
}

TEST_F(IRCClientChannelListsTest, TypedFlagsBeforeListEntriesAskForNoList) {
    // Every list letter here carries its entry; taking one for a query would hold the
    // tracker for an end numeric that never comes.
    for (const char* line : {"MODE #room +ib x!*@*", "MODE #room +m-e+I y!*@* z!*@*"}) {
        EXPECT_EQ(raw(line), "ok") << line;
        // Accepted only while no list query is open, so it shows that the line before was not
        // taken for one.
        EXPECT_EQ(raw("MODE #room +n"), "ok") << line;
    }
}

// A rejected query has to free the tracker like an end numeric does, whether the server rejects
// the letter with 472 or the whole command with 421.
TEST_F(IRCClientChannelListsTest, AListTheServerCannotGiveFreesTheTracker) {
    // No end numeric follows these: the server rejected the query line itself.
    for (const char* reply : {":irc.test 472 velkin e :is not a recognised channel mode.",
                              ":irc.test 421 velkin MODE :Unknown command"}) {
        EXPECT_EQ(raw("MODE #room e"), "ok") << reply;
        handle({reply});
        EXPECT_EQ(raw("MODE #room +m"), "ok") << reply;
    }
}

// The 478 names the channel but concerns the ban entry alone. We must stay joined, with the member
// list intact and later messages still arriving.
TEST_F(IRCClientChannelListsTest, AFullListRefusesTheEntryNotTheMembership) {
    EXPECT_EQ(raw("MODE #room +b x!*@*"), "ok");
    auto events = handle({":irc.test 478 velkin #room b :Channel ban list is full",
                          ":alice!a@h PRIVMSG #room :still here"});
    EXPECT_EQ(client->membershipWithID(channelId)->status, model::MembershipStatus::joined);
    EXPECT_NE(std::ranges::find(events, "message alice [still here] own=0 -"), events.end());
    EXPECT_NE(member("alice"), nullptr);
}

// The application's listing is shared while it loads, and its result is kept for later callers.
// Keys known to the client are hidden in the topics.
TEST_F(IRCClientChannelListsTest, DirectoryListsOnceAndHidesKeys) {
    // This line teaches the client the key it has to find in the listing below.
    handle({":alice!a@h MODE #room +k sekrit"});
    sent("LIST");
    auto first = client->startChannelDirectory(false);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, channels::DirectoryStatus::loading);
    // A second start while loading returns the same request, and the check below shows that one
    // LIST was written.
    EXPECT_EQ(client->startChannelDirectory(false)->requestId, first->requestId);
    EXPECT_EQ(sent("LIST"), std::vector<std::string>{"LIST"});
    EXPECT_EQ(raw("LIST"), "409 A LIST is already awaiting the server. Wait for it to finish, or reconnect this network.");
    auto events = handle({":irc.test 321 velkin Channel :Users Name", ":irc.test 322 velkin #room 3 :[+knt sekrit] hi",
                          ":irc.test 322 velkin #other 9 :", ":irc.test 323 velkin :End of channel list."});
    EXPECT_TRUE(events.empty());
    // With the listing finished, the same call returns its rows.
    auto page = client->startChannelDirectory(false);
    ASSERT_TRUE(page);
    ASSERT_EQ(page->channels.size(), 2u);
    // The key alone is replaced; the mode letters and the topic stay readable.
    EXPECT_EQ(page->channels[1].topic, "[+knt [redacted]] hi");

    server.send("ERROR :Closing link");
    loop.runUntil([&] { return !client->registered(); });
    // Without a connection the call fails, although a finished listing was there before.
    EXPECT_EQ(client->startChannelDirectory(false).error().description, "Connect this network before browsing channels.");
    EXPECT_EQ(client->startChannelDirectory(false).error().status, 503);
}

// A typed LIST claims the same place as the directory's own, but its replies are shown to the user
// and do not fill the directory.
TEST_F(IRCClientChannelListsTest, TypedListRepliesGoOnThroughTheDispatcher) {
    sent("LIST");
    EXPECT_EQ(raw("list #room"), "ok");
    EXPECT_EQ(sent("list"), std::vector<std::string>{"list #room"});
    // Refused while the typed LIST is open; the 323 below ends it and lets the directory start.
    EXPECT_EQ(client->startChannelDirectory(false).error().description,
              "A previous LIST is still awaiting the server. Wait for it to finish, or reconnect this network.");
    auto events = handle({":irc.test 322 velkin #room 3 :hi", ":irc.test 323 velkin :End of channel list."});
    EXPECT_FALSE(events.empty());
    EXPECT_TRUE(client->startChannelDirectory(false));
}

// The connection ends with one list loaded, another loading and a directory listing under way.
TEST_F(IRCClientChannelListsTest, ADisconnectionFailsTheLoadingListAndEmptiesTheCache) {
    auto loaded = list();
    handle({":irc.test 367 velkin #room a!*@*", ":irc.test 368 velkin #room :End"});
    EXPECT_EQ(text(loaded), "rows [a!*@*]");
    auto loading = list(ChannelListMode::exception);
    // An open access list query does not hold up a LIST, so both can wait for the server together.
    ASSERT_TRUE(client->startChannelDirectory(false));
    handle({":irc.test 322 velkin #room 3 :hi"});
    server.send("ERROR :Closing link");
    loop.runUntil([&] { return !client->registered(); });
    EXPECT_EQ(text(loading), "503 The network disconnected before the channel access list finished.");
    loop.runReady();
    // The channel is no longer joined, and the removal is refused for that reason, not with the
    // text about refreshing the list.
    EXPECT_EQ(manage("removeBan", R"("mask":"a!*@*")"), "Join this channel before changing its settings or members.");
}

}  // namespace

}  // namespace velkin::irc
