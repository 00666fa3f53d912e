/*
 * Drives a WhoisLookup with parsed IRC server lines on a hand-moved clock and compares what its
 * futures deliver. The fixture starts a lookup, feeds it raw lines and runs the loop so that the
 * settled result can be read; the parameterised suites and the longer tests are built from those
 * steps. A lookup can deliver its answer and still count as running until a closing reply or a
 * connection change frees it. A test that starts several lookups on one fixture must therefore
 * free each one before beginning the next.
 */
#include "core/ircext/WhoisLookup.h"

#include <gtest/gtest.h>

#include "core/platform/JSONWriter.h"

namespace velkin::ircext {
namespace {

using model::IRCCaseMapping;
using Rows = std::vector<WhoisDetail>;

class WhoisLookupTest : public ::testing::Test {
protected:
    // Declared before the lookup, which takes it in its constructor: members are built in this
    // order and destroyed in reverse. With manual time, deadlines pass when a test advances the
    // loop, not by the wall clock.
    platform::Loop loop{platform::Loop::Time::manual};
    WhoisLookup lookup{loop, "net-1"};

    // Plays the caller's secret filter, handed to receive with each line. The Redacted and
    // SecretSplit rows depend on this word being replaced before the text reaches a row.
    static std::string redact(std::string_view text) {
        std::string result(text);
        // The search restarts from the front after each replacement and ends because the
        // replacement text does not contain the word. "hunter2hunter2" becomes
        // "[redacted][redacted]".
        for (auto at = result.find("hunter2"); at != std::string::npos; at = result.find("hunter2"))
            result.replace(at, 7, "[redacted]");
        return result;
    }

    // A refused begin fails the test and still returns a future, one already settled with an
    // error, so that callers can go on to settled() without a check of their own. Tests that need
    // the send flag or the query number call lookup.begin directly.
    Future<WhoisResult> begin(const std::string& nickname = "Maya") {
        auto begun = lookup.begin(nickname, IRCCaseMapping::rfc1459);
        EXPECT_TRUE(begun) << nickname;
        return begun ? std::move(begun->result) : makeReadyFuture<WhoisResult>(loop, APIError::internal());
    }

    // A text that does not parse ends this helper but not the calling test. "velkin" is passed as
    // our own nickname, so numerics addressed to another nickname are ignored.
    void line(const std::string& text) {
        auto message = model::IRCMessage::parse(text);
        ASSERT_TRUE(message) << text;
        lookup.receive(*message, "velkin", redact);
    }

    // Gives nullopt if the future has not settled once the loop's ready work has run. Feed the
    // ending line, or move the clock, before calling it.
    std::optional<WhoisResult> settled(Future<WhoisResult>& future) {
        std::optional<WhoisResult> result;
        future.onSettled([&](Result<WhoisResult> r) {
            // The assertion returns from the lambda alone. A future that settled with an error
            // leaves result empty, and the test's own ASSERT_TRUE(result) then stops it.
            ASSERT_TRUE(r);
            result = std::move(*r);
        });
        loop.runReady();
        return result;
    }

    // The rows one reply line gives, the line completed by 318.
    Rows rowsOf(const std::string& reply) {
        auto future = begin();
        line(reply);
        // The lookup began as "Maya" and the reply says "maya": nicknames are matched through the
        // case mapping, not byte by byte.
        line(":irc.test 318 velkin maya :End of /WHOIS list.");
        auto result = settled(future);
        // The odd row keeps an unsettled lookup apart from an empty answer. Several cases expect
        // no rows and would otherwise pass without any answer.
        return result ? result->details : Rows{{"unsettled", ""}};
    }
};

struct RowCase {
    // Used as the suffix of the generated test name, so it must be unique in the suite and hold
    // just letters, digits and underscores.
    const char* name;
    std::string line;
    // In the order the answer lists them. Empty means that the line was ignored.
    Rows rows;
};

class WhoisRowsTest : public WhoisLookupTest, public ::testing::WithParamInterface<RowCase> {};

// Whole lists are compared, so a wrong order or a surplus row fails as well as a wrong text.
TEST_P(WhoisRowsTest, ReplyBecomesRows) { EXPECT_EQ(rowsOf(GetParam().line), GetParam().rows) << GetParam().line; }

// A 311 needs six parameters for its own labels; ShortUser has five and falls back to "Reply 311".
// Parameters between host and real name become the identity with "*" left out, so "x * y" gives "x
// y". For 317, sign-on 0 gives no row, while a negative, non-numeric or too late number leaves
// both values as one raw row. 253402300800 is one second past the end of year 9999. Some literals
// are split because a hex escape would swallow a following hex digit, as in "\x02" "bold".
INSTANTIATE_TEST_SUITE_P(
    Numerics, WhoisRowsTest,
    ::testing::Values(
        RowCase{"UserWithoutIdentity", ":irc.test 311 velkin Maya u h * :R",
                {{"Username", "u"}, {"Hostname", "h"}, {"Real name", "R"}}},
        RowCase{"UserWithIdentity", ":irc.test 311 velkin Maya u h x * y :R",
                {{"Username", "u"}, {"Hostname", "h"}, {"Real name", "R"}, {"Identity", "x y"}}},
        RowCase{"ShortUser", ":irc.test 311 velkin Maya u h :R", {{"Reply 311", "u h R"}}},
        RowCase{"Away", ":irc.test 301 velkin maya :gone fishing", {{"Away", "gone fishing"}}},
        RowCase{"AccountStar", ":irc.test 330 velkin maya * :is logged in as", {{"Account", "* is logged in as"}}},
        RowCase{"Server", ":irc.test 312 velkin maya irc.test :Test server",
                {{"Server", "irc.test"}, {"Server information", "Test server"}}},
        RowCase{"ServerAlone", ":irc.test 312 velkin maya irc.test", {{"Server", "irc.test"}}},
        RowCase{"IdleNoSignOn", ":irc.test 317 velkin maya 3661 0 :seconds idle",
                {{"Idle", "1 hour, 1 minute, 1 second"}}},
        RowCase{"IdleAndSignOn", ":irc.test 317 velkin maya 0 1700000000 :seconds idle, signon time",
                {{"Idle", "0 seconds"}, {"Signed on", "2023-11-14 22:13:20 UTC"}}},
        RowCase{"NegativeIdle", ":irc.test 317 velkin maya -5 1700000000", {{"Idle / signed on", "-5 1700000000"}}},
        RowCase{"TextIdle", ":irc.test 317 velkin maya soon 1700000000", {{"Idle / signed on", "soon 1700000000"}}},
        RowCase{"SignOnPastYear9999", ":irc.test 317 velkin maya 1 253402300800",
                {{"Idle / signed on", "1 253402300800"}}},
        RowCase{"FixedLabel", ":irc.test 671 velkin maya :is using a secure connection",
                {{"Secure connection", "is using a secure connection"}}},
        RowCase{"OperatorLabel", ":irc.test 313 velkin maya :is an IRC operator", {{"Operator", "is an IRC operator"}}},
        RowCase{"UnknownNumeric", ":irc.test 999 velkin maya :something", {{"Reply 999", "something"}}},
        RowCase{"Redacted", ":irc.test 320 velkin maya :key hunter2", {{"Information", "key [redacted]"}}},
        // Cleaning must not put back together a secret that codes kept apart from redaction.
        RowCase{"SecretSplitByFormatting", ":irc.test 320 velkin maya :key hun\x02\x02ter2",
                {{"Information", "key [redacted]"}}},
        RowCase{"SecretSplitByControls", ":irc.test 320 velkin maya :key hunt\x13\x13" "er2\tthere",
                {{"Information", "key [redacted] there"}}},
        RowCase{"FormattingAndControls", ":irc.test 320 velkin maya :\x02" "bold\x02\tand\xE2\x80\x8B" "zero",
                {{"Information", "bold andzero"}}},
        RowCase{"FromAUser", ":someone!u@h 320 velkin maya :spoofed", {}},
        RowCase{"ToAnotherNickname", ":irc.test 320 other maya :not ours", {}},
        RowCase{"AboutAnotherNickname", ":irc.test 320 velkin omar :not asked", {}}),
    [](const auto& info) { return info.param.name; });

TEST_F(WhoisLookupTest, Formatters) {
    EXPECT_EQ(WhoisLookup::duration(0), "0 seconds");
    EXPECT_EQ(WhoisLookup::duration(1), "1 second");
    EXPECT_EQ(WhoisLookup::duration(60), "1 minute");
    EXPECT_EQ(WhoisLookup::duration(90061), "1 day, 1 hour, 1 minute, 1 second");
    // Units that come to zero are left out, here the minutes.
    EXPECT_EQ(WhoisLookup::duration(2 * 86400 + 2 * 3600 + 2), "2 days, 2 hours, 2 seconds");
    // The largest input must not overflow on the way: 213503982334601 days leave 25,215 seconds,
    // which is 7 hours (25,200) and 15 seconds.
    EXPECT_EQ(WhoisLookup::duration(UINT64_MAX), "213503982334601 days, 7 hours, 15 seconds");
    // Zero is a valid time here. Leaving out the row for sign-on 0 is decided where the 317 reply
    // is read, not in this formatter.
    EXPECT_EQ(WhoisLookup::signedOn(0), "1970-01-01 00:00:00 UTC");
    EXPECT_EQ(WhoisLookup::signedOn(1704164645), "2024-01-02 03:04:05 UTC");
    // The last second with a four-digit year; the SignOnPastYear9999 row uses the next one.
    EXPECT_EQ(WhoisLookup::signedOn(253402300799), "9999-12-31 23:59:59 UTC");
}

TEST_F(WhoisLookupTest, ProfileChannelsAndJSON) {
    auto future = begin("Maya");
    line(":irc.test 311 velkin maya mu host.example * :Maya maya@example.org");
    line(":irc.test 301 velkin maya :lunch");
    line(":irc.test 330 velkin maya mayaacct :is logged in as");
    // Channels keep the order in which they were first seen, across both 319 lines, and repeats
    // are dropped by exact text. "#b" and "#a" come twice and are listed once, while "@#a" and
    // "+#a" differ from "#a" by their prefix and stay. The double space gives no empty entry.
    line(":irc.test 319 velkin maya :@#a #b  #a");
    line(":irc.test 319 velkin maya :#b +#a #c");
    line(":irc.test 318 velkin maya :End of /WHOIS list.");
    auto result = settled(future);
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->complete);
    EXPECT_EQ(result->error, std::nullopt);
    EXPECT_EQ(result->channels, (std::vector<std::string>{"@#a", "#b", "#a", "+#a", "#c"}));
    ASSERT_TRUE(result->profile);
    // The spelling given to begin wins over the "maya" in the replies.
    EXPECT_EQ(result->profile->nickname, "Maya");
    EXPECT_EQ(result->profile->account, "mayaacct");
    EXPECT_EQ(result->profile->away, true);
    EXPECT_EQ(result->profile->awayMessage, "lunch");
    EXPECT_EQ(result->profile->username, "mu");
    ASSERT_TRUE(result->profile->avatars);
    EXPECT_EQ(result->profile->avatars->size(), 1u);
    EXPECT_FALSE(lookup.running());

    // Just the start and the end are compared. The text ends right after complete, so a successful
    // answer writes no error there.
    const auto json = platform::json::written(*result);
    EXPECT_TRUE(json.starts_with(R"({"networkId":"net-1","nickname":"Maya","profile":{"nickname":"Maya","account":"mayaacct","away":true,"awayMessage":"lunch","username":"mu",)"))
        << json;
    EXPECT_TRUE(json.ends_with(R"("channels":["@#a","#b","#a","+#a","#c"],"complete":true})")) << json;

    // Without 311 there is no profile; "*" as account is no account.
    auto plain = begin("omar");
    line(":irc.test 330 velkin omar * :is logged in as");
    line(":irc.test 318 velkin omar :End");
    auto second = settled(plain);
    ASSERT_TRUE(second);
    EXPECT_FALSE(second->profile);
    // A missing profile is left out of the JSON, not written as null.
    EXPECT_EQ(platform::json::written(*second).find("profile"), std::string::npos);
}

TEST_F(WhoisLookupTest, SharingAndRefusals) {
    std::vector<Future<WhoisResult>> waiting;
    // Under rfc1459 mapping "[" and "{" are the same letter in two cases, so "Nick[", "nick{" and
    // "NICK{" all name one user.
    auto first = lookup.begin("Nick[", IRCCaseMapping::rfc1459);
    // send is true for the caller that opens the query and false for those who join it, so that
    // one request serves them all.
    ASSERT_TRUE(first && first->send);
    waiting.push_back(std::move(first->result));
    // Starts at 1 because the first caller already takes a place; the loop fills the rest.
    for (std::size_t i = 1; i < WhoisLookup::maximumWaiters; ++i) {
        auto joined = lookup.begin("nick{", IRCCaseMapping::rfc1459);
        ASSERT_TRUE(joined);
        EXPECT_FALSE(joined->send);
        waiting.push_back(std::move(joined->result));
    }
    const std::string busy =
        "A previous WHOIS is still awaiting the server. Wait for it to finish, or reconnect this network.";
    // "nick[" matches the running query but finds no place left, and "omar" is a nickname that
    // query cannot answer. Both get the same 409.
    for (const auto* nickname : {"nick[", "omar"}) {
        auto refused = lookup.begin(nickname, IRCCaseMapping::rfc1459);
        ASSERT_FALSE(refused) << nickname;
        EXPECT_EQ(refused.error().status, 409);
        EXPECT_EQ(refused.error().description, busy);
    }
    // Gives 400 and not 409 although a lookup is running, so the nickname is checked before the
    // lookup's state.
    EXPECT_EQ(lookup.begin("1bad", IRCCaseMapping::rfc1459).error().status, 400);
    line(":irc.test 318 velkin NICK{ :End");
    for (auto& future : waiting) {
        auto result = settled(future);
        ASSERT_TRUE(result);
        // Each waiter gets the first caller's spelling, even those who asked for "nick{".
        EXPECT_EQ(result->nickname, "Nick[");
        EXPECT_TRUE(result->complete);
    }
}

struct EndingCase {
    const char* name;
    std::vector<std::string> lines;
    bool complete;
    // In these cases an error goes with complete being false, even when 318 arrived.
    std::optional<std::string> error;
    Rows rows;
    bool released;  // a new lookup may start at once
};

class WhoisEndingsTest : public WhoisLookupTest, public ::testing::WithParamInterface<EndingCase> {};

TEST_P(WhoisEndingsTest, AnswerAndRelease) {
    const auto& c = GetParam();
    auto future = begin("maya");
    for (const auto& text : c.lines) line(text);
    auto result = settled(future);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->complete, c.complete);
    EXPECT_EQ(result->error, c.error);
    EXPECT_EQ(result->details, c.rows);
    // Read after the answer was taken, because answering and freeing the lookup are separate
    // steps.
    EXPECT_EQ(lookup.running(), !c.released);
}

// 401 and 402 set the error, and the 318 after them frees the lookup. 263, 421 and 461 name the
// command, in either case, instead of the nickname, and free it with no 318. FAIL answers at once
// but leaves the lookup running. Its row leaves out the command name, which the rows of the other
// three keep.
INSTANTIATE_TEST_SUITE_P(
    Lines, WhoisEndingsTest,
    ::testing::Values(
        EndingCase{"Complete", {":irc.test 318 velkin maya :End"}, true, std::nullopt, {}, true},
        EndingCase{"NotOnline",
                   {":irc.test 401 velkin maya :No such nick", ":irc.test 318 velkin maya :End"},
                   false, "The server reported that this nickname is not online.",
                   {{"Error", "No such nick"}}, true},
        EndingCase{"NoSuchServer",
                   {":irc.test 402 velkin maya :No such server", ":irc.test 318 velkin maya :End"},
                   false, "The server could not find this nickname or its server.",
                   {{"Error", "No such server"}}, true},
        EndingCase{"Fail", {":irc.test FAIL WHOIS RATE_LIMITED maya :Slow down"}, false,
                   "The IRC server refused this WHOIS request.", {{"Error", "RATE_LIMITED maya Slow down"}}, false},
        EndingCase{"Busy", {":irc.test 263 velkin WHOIS :Try again later"}, false,
                   "The server is busy. Wait before trying WHOIS again.", {{"Error", "WHOIS Try again later"}}, true},
        EndingCase{"Unknown", {":irc.test 421 velkin WHOIS :Unknown command"}, false,
                   "The IRC server could not complete this WHOIS request.", {{"Error", "WHOIS Unknown command"}}, true},
        EndingCase{"NeedMoreParams", {":irc.test 461 velkin whois :Not enough parameters"}, false,
                   "The IRC server could not complete this WHOIS request.",
                   {{"Error", "whois Not enough parameters"}}, true}),
    [](const auto& info) { return info.param.name; });

// Takes one lookup through four endings that no server reply causes: the time limit, a failed
// write, a changed case mapping and a changed connection. Each must settle the waiting future with
// its own error text, and each block leaves the lookup idle for the next.
TEST_F(WhoisLookupTest, OtherEndings) {
    const std::string timedOut =
        "The server did not finish this WHOIS. These details may be incomplete. Wait for its reply or reconnect "
        "before trying again.";
    auto slow = begin("maya");
    line(":irc.test 312 velkin maya irc.test");
    // Moving by exactly the limit is enough to reach the deadline. The 312 row read before it is
    // delivered along with the error.
    loop.advance(WhoisLookup::timeLimit);
    auto result = settled(slow);
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->complete);
    EXPECT_EQ(result->error, timedOut);
    EXPECT_EQ(result->details, (Rows{{"Server", "irc.test"}}));
    // Answered but still waiting for the server's end of reply: new lookups wait too.
    EXPECT_EQ(lookup.begin("maya", IRCCaseMapping::rfc1459).error().status, 409);
    // A late 318 still counts: it frees the lookup whose answer has already gone out.
    line(":irc.test 318 velkin maya :End");
    EXPECT_FALSE(lookup.running());

    auto failedWrite = lookup.begin("maya", IRCCaseMapping::rfc1459);
    ASSERT_TRUE(failedWrite);
    // A failure reported for another query number changes nothing, so a late report about an
    // earlier write cannot end the current lookup.
    lookup.writeFailed(failedWrite->query + 1);
    EXPECT_TRUE(lookup.running());
    lookup.writeFailed(failedWrite->query);
    result = settled(failedWrite->result);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->error,
              "The WHOIS request could not be confirmed. Wait for the server or reconnect before trying again.");
    lookup.connectionChanged();
    EXPECT_FALSE(lookup.running());

    auto remapped = begin("maya");
    // Matching may differ under the new mapping: "nick[" and "nick{" are one nickname in rfc1459
    // but two in ascii. The running query is answered with an error instead of being matched by
    // changed rules.
    lookup.mappingChanged();
    result = settled(remapped);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->error,
              "The server changed nickname matching while WHOIS was running. Wait for its reply or reconnect before "
              "trying again.");
    lookup.connectionChanged();

    auto dropped = begin("maya");
    // Answers the waiting future and frees the lookup in one step, since the old connection can
    // bring no closing reply.
    lookup.connectionChanged();
    result = settled(dropped);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->error, "The network connection changed before WHOIS finished. These details may be incomplete.");
    EXPECT_FALSE(lookup.running());
}

TEST_F(WhoisLookupTest, LimitsAnswerWithWhatCameBefore) {
    const std::string tooMuch = "The server returned too much WHOIS information. These details are incomplete.";
    auto rows = begin("maya");
    // Exactly maximumDetails rows fit. The next one is dropped and makes the lookup answer at once
    // with the rows it has.
    for (std::size_t i = 0; i < WhoisLookup::maximumDetails; ++i) line(":irc.test 320 velkin maya :row");
    line(":irc.test 320 velkin maya :one too many");
    auto result = settled(rows);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->details.size(), WhoisLookup::maximumDetails);
    EXPECT_EQ(result->error, tooMuch);
    // Rows after the answer are ignored, but 318 is still needed before another lookup can begin.
    line(":irc.test 320 velkin maya :ignored");
    line(":irc.test 318 velkin maya :End");
    EXPECT_FALSE(lookup.running());

    auto channels = begin("maya");
    std::string list;
    for (std::size_t i = 0; i < WhoisLookup::maximumChannels; ++i) list += " #c" + std::to_string(i);
    line(":irc.test 319 velkin maya :" + list);
    // "#c0" is already in the list; "#extra" would be entry maximumChannels + 1.
    line(":irc.test 319 velkin maya :#c0 #extra");
    result = settled(channels);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->channels.size(), WhoisLookup::maximumChannels);
    EXPECT_EQ(result->error, tooMuch);
    line(":irc.test 318 velkin maya :End");

    // 65 rows of 1,000 bytes leave 536 bytes below the limit; the next line passes it.
    auto bytes = begin("maya");
    // Label and value both count towards the byte limit: "Information" has 11 letters, so 989 more
    // make a row of 1,000.
    const std::string text(1000 - std::string("Information").size(), 'x');
    for (int i = 0; i < 65; ++i) line(":irc.test 320 velkin maya :" + text);
    // With its label this row has 1,611 bytes, and it is dropped whole, not cut to the room left.
    // maximumDetails must be at least 66 here, or the row limit, which gives the same error, would
    // end the lookup instead.
    line(":irc.test 320 velkin maya :" + std::string(1600, 'y'));
    result = settled(bytes);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->details.size(), 65u);
    EXPECT_EQ(result->error, tooMuch);
}

}  // namespace
}  // namespace velkin::ircext
