/*
 * Feeds ChannelBans the lines a server would send, then checks which ones it takes and what its
 * futures settle with. A device query starts with begin, which tells whether a query must go out
 * or whether a running query or a kept list answers. Rows arrive through receive until the end
 * numeric, and the finished list is kept by channel and mode. One query is awaited at a time, and
 * one that timed out holds its place until its end numeric, so the tests send 368 before asking
 * again. Parsing of query items and validation of masks are tested last, without a loop.
 */
#include "core/channels/ChannelBans.h"

#include <gtest/gtest.h>

#include "core/platform/JSON.h"
#include "core/platform/JSONWriter.h"

namespace velkin::channels {
namespace {

using Rows = ChannelBans::Rows;
constexpr const char* roomId = "11111111-1111-4111-8111-111111111111";
constexpr const char* hallId = "22222222-2222-4222-8222-222222222222";

// The default redaction changes nothing, so tests that are not about secrets see masks and setters
// as the line carried them.
std::string identity(std::string_view text) { return std::string(text); }

class ChannelBansTest : public ::testing::Test {
protected:
    // The clock moves only when a test advances it, so time limits are exact. The loop is declared
    // before the lists that refer to it and is therefore destroyed after them.
    platform::Loop loop{platform::Loop::Time::manual};
    ChannelBans bans{loop};

    // An empty result means the future has not settled. text() folds the three states into one
    // string to compare: "pending", the status with its description, or the masks in the order
    // delivered.
    struct Outcome {
        std::optional<Result<Rows>> result;
        std::string text() const {
            if (!result) return "pending";
            if (!*result) return std::to_string(result->error().status) + " " + result->error().description;
            std::string masks;
            for (const auto& row : **result) masks += (masks.empty() ? "" : " ") + row.mask;
            return "rows [" + masks + "]";
        }
    };

    // The callback shares ownership of the outcome, so a test may drop the returned pointer and
    // the future can still settle later.
    std::shared_ptr<Outcome> watch(Future<Rows> future) {
        auto outcome = std::make_shared<Outcome>();
        future.onSettled([outcome](Result<Rows> rows) { outcome->result = std::move(rows); });
        return outcome;
    }

    // Begins a device query; "send" or "cached" and the outcome to watch.
    std::pair<bool, std::shared_ptr<Outcome>> ask(const char* id = roomId, ChannelListMode mode = ChannelListMode::ban,
                                                  bool refresh = false, std::string name = "#room") {
        auto begun = bans.begin(id, name, refresh, model::IRCCaseMapping::rfc1459, mode);
        if (!begun) {
            // A refusal comes straight from begin, without a future. It is stored at once, so
            // tests can read text() here without running the loop.
            auto outcome = std::make_shared<Outcome>();
            outcome->result = begun.error();
            return {false, outcome};
        }
        // True means the caller has to send the query to the server; false means the rows come
        // from a query already running or from the kept list.
        return {begun->send, watch(std::move(begun->rows))};
    }

    // The result tells whether the lists took the line for a query of their own. False leaves it
    // for other handling.
    bool line(std::string_view text, const ChannelBans::Redaction& redact = identity) {
        auto message = model::IRCMessage::parse(text);
        EXPECT_TRUE(message) << text;
        return bans.receive(*message, redact);
    }

    // Runs the loop's ready work before reading, so "pending" means that nothing due so far has
    // settled the future.
    std::string settle(const std::shared_ptr<Outcome>& outcome) {
        loop.runReady();
        return outcome->text();
    }
};

const std::string busyText =
    "409 A previous channel access list is still awaiting the server. Wait for it to finish or reconnect this network.";

TEST_F(ChannelBansTest, OneQueryServesJoinedRequestsAndTheCacheAfterIt) {
    auto [send, first] = ask();
    EXPECT_TRUE(send);
    // The same channel and mode join the query in flight, so nothing more is sent and one reply
    // settles both futures.
    auto [again, second] = ask();
    EXPECT_FALSE(again);
    // Another mode, or another channel, cannot join and is refused while the first query waits.
    EXPECT_EQ(ask(roomId, ChannelListMode::exception).second->text(), busyText);
    EXPECT_EQ(ask(hallId).second->text(), busyText);

    // The server's spelling #ROOM is matched to #room through the case mapping given to begin.
    EXPECT_TRUE(line(":irc 367 me #ROOM b!*@* op 1700000000"));
    EXPECT_TRUE(line(":irc 367 me #room A!*@*"));
    // Masks that differ in case are separate rows, although channel names are folded.
    EXPECT_TRUE(line(":irc 367 me #room a!*@* op"));
    EXPECT_FALSE(line(":irc 367 me #other x!*@*"));
    EXPECT_TRUE(line(":irc 368 me #room :End"));
    // Rows are delivered sorted by mask, not in order of arrival: b came first and ends last, and
    // the capital A sorts before a.
    EXPECT_EQ(settle(first), "rows [A!*@* a!*@* b!*@*]");
    EXPECT_EQ(settle(second), "rows [A!*@* a!*@* b!*@*]");
    EXPECT_EQ((**first->result)[2], (ChannelBan{"b!*@*", "op", "2023-11-14T22:13:20Z"}));
    // A row without a time keeps its setter and has no setAt.
    EXPECT_EQ((**first->result)[1], (ChannelBan{"a!*@*", "op", std::nullopt}));
    EXPECT_TRUE(bans.contains(roomId, "a!*@*", ChannelListMode::ban));
    EXPECT_FALSE(bans.contains(roomId, "a!*@*", ChannelListMode::exception));
    EXPECT_FALSE(bans.contains(roomId, "A!*@*x", ChannelListMode::ban));

    auto [cachedSend, cached] = ask();
    EXPECT_FALSE(cachedSend);
    EXPECT_EQ(settle(cached), "rows [A!*@* a!*@* b!*@*]");
    auto [refreshed, fresh] = ask(roomId, ChannelListMode::ban, true);
    EXPECT_TRUE(refreshed);
    // A refresh drops the kept list as soon as it begins, before any reply, so contains no longer
    // finds the old mask.
    EXPECT_FALSE(bans.contains(roomId, "a!*@*", ChannelListMode::ban));
    EXPECT_TRUE(line(":irc 368 me #room :End"));
    // An end numeric with no rows before it is a valid, empty list.
    EXPECT_EQ(settle(fresh), "rows []");
}

TEST_F(ChannelBansTest, ATimedOutQueryHoldsTheLineUntilItsEnd) {
    auto [send, first] = ask();
    // One millisecond short of the limit the query is still waiting; the next millisecond fails
    // it.
    loop.advance(ChannelBans::queryTimeLimit - std::chrono::milliseconds(1));
    EXPECT_EQ(settle(first), "pending");
    loop.advance(std::chrono::milliseconds(1));
    EXPECT_EQ(settle(first),
              "504 The server did not finish the channel access list. Wait for its reply or reconnect this network.");
    // The time-out settles the future but does not free the line, because the server's reply may
    // still be on its way.
    EXPECT_EQ(ask().second->text(), busyText);
    // Late rows are still taken, so they do not pass for someone else's reply, but they are not
    // kept.
    EXPECT_TRUE(line(":irc 367 me #room late!*@*"));
    EXPECT_TRUE(line(":irc 368 me #room :End"));
    EXPECT_FALSE(bans.pending());
    EXPECT_FALSE(bans.contains(roomId, "late!*@*", ChannelListMode::ban));
    auto [again, second] = ask();
    // The end numeric frees the line, and since the failed list was not kept, a new query must be
    // sent.
    EXPECT_TRUE(again);
}

TEST_F(ChannelBansTest, RowAndByteLimitsAreEnforcedAsRowsArrive) {
    auto [send, full] = ask();
    for (int i = 0; i < 1000; ++i) line(":irc 367 me #room m" + std::to_string(i) + "!*@*");
    EXPECT_TRUE(line(":irc 367 me #room m0!*@* again"));  // a repeat replaces its row
    line(":irc 368 me #room :End");
    ASSERT_EQ(settle(full).substr(0, 4), "rows");
    EXPECT_EQ((*full->result)->size(), 1000u);

    auto [more, over] = ask(roomId, ChannelListMode::ban, true);
    // This loop runs to 1000 inclusive, so it sends 1001 different masks, one over the limit.
    for (int i = 0; i <= 1000; ++i) line(":irc 367 me #room m" + std::to_string(i) + "!*@*");
    // The failure comes with the row that goes over, before the end numeric.
    EXPECT_EQ(settle(over),
              "502 This channel access list exceeds the supported size. No partial list was retained.");
    // Ends the failed query's reply so that the next ask can begin.
    line(":irc 368 me #room :End");
    EXPECT_FALSE(bans.contains(roomId, "m0!*@*", ChannelListMode::ban));

    // 400-byte masks with 120-byte setters and 20-byte times: 540 bytes a row.
    auto [big, bytes] = ask(roomId, ChannelListMode::ban, true);
    const std::string setter(120, 's');
    // Pads each mask to 400 bytes whatever the length of its number: 7 gives "7!" and 398 fillers,
    // 970 gives "970!" and 396. The time counts in its written form, 2023-11-14T22:13:20Z, which
    // is 20 bytes.
    auto entry = [&](int i) {
        std::string mask = std::to_string(i) + "!";
        mask += std::string(400 - mask.size(), 'x');
        line(":irc 367 me #room " + mask + " " + setter + " 1700000000");
    };
    for (int i = 0; i < 970; ++i) entry(i);
    EXPECT_EQ(settle(bytes), "pending");  // 970 × 540 = 523800 bytes fit
    entry(0);                             // a repeat still fits
    EXPECT_EQ(settle(bytes), "pending");
    entry(970);  // 524340 do not
    EXPECT_EQ(settle(bytes), "502 This channel access list exceeds the supported size. No partial list was retained.");
    line(":irc 368 me #room :End");
}

// One reply line and the text its query must settle with.
struct EntryCase {
    std::string name;
    std::string line;
    std::string outcome;
};

class ChannelBansEntryTest : public ChannelBansTest, public ::testing::WithParamInterface<EntryCase> {};

const std::string unsupportedText =
    "502 The server returned an unsupported channel access list. No partial list was retained.";

TEST_P(ChannelBansEntryTest, MalformedEntriesFailTheList) {
    auto [send, outcome] = ask();
    // Stands in for the network's own redaction: the word "sekrit" plays the secret.
    EXPECT_TRUE(line(GetParam().line, [](std::string_view text) {
        std::string out(text);
        if (auto at = out.find("sekrit"); at != std::string::npos) out.replace(at, 6, "[redacted]");
        return out;
    }));
    // A malformed row fails the list at once. The end numeric is sent only for a row that was
    // accepted and left the query pending.
    if (settle(outcome) == "pending") line(":irc 368 me #room :End");
    EXPECT_EQ(settle(outcome), GetParam().outcome);
}

// A mask that redaction would alter fails the whole list, while a setter is redacted and its row
// kept. The parameter count includes the nick, so "extra" is the sixth.
INSTANTIATE_TEST_SUITE_P(
    Entries, ChannelBansEntryTest,
    ::testing::Values(EntryCase{"NoMask", ":irc 367 me #room", unsupportedText},
                      EntryCase{"SixParameters", ":irc 367 me #room a!*@* op 1 extra", unsupportedText},
                      EntryCase{"MaskWithComma", ":irc 367 me #room a,b!*@*", unsupportedText},
                      EntryCase{"MaskOver400", ":irc 367 me #room " + std::string(401, 'a'), unsupportedText},
                      EntryCase{"MaskWithSecret", ":irc 367 me #room sekrit!*@*", unsupportedText},
                      EntryCase{"LongSetter", ":irc 367 me #room a!*@* " + std::string(257, 's'),
                                "502 The server returned an unsupported channel access list."},
                      EntryCase{"SetterSecretRedacted", ":irc 367 me #room a!*@* sekrit", "rows [a!*@*]"}),
    [](const auto& info) { return info.param.name; });

TEST_F(ChannelBansTest, SettersAndTimes) {
    // Control characters are removed from the setter, which leaves it empty here. The time is the
    // last second of the year 9999.
    auto [send, outcome] = ask();
    // One second more would need a five-digit year, so the row stays and its time is dropped.
    line(":irc 367 me #room a!*@* \x01\x02 253402300799");
    line(":irc 367 me #room b!*@* x 253402300800");
    line(":irc 367 me #room c!*@* x -5");
    line(":irc 367 me #room d!*@* x +1");
    line(":irc 368 me #room :End");
    ASSERT_EQ(settle(outcome), "rows [a!*@* b!*@* c!*@* d!*@*]");
    const auto& rows = **outcome->result;
    EXPECT_EQ(rows[0], (ChannelBan{"a!*@*", "", "9999-12-31T23:59:59Z"}));
    EXPECT_EQ(rows[1].setAt, std::nullopt);
    EXPECT_EQ(rows[2].setAt, std::nullopt);
    EXPECT_EQ(rows[3].setAt, "1970-01-01T00:00:01Z");
    // A missing time is left out of the JSON instead of being written as null.
    EXPECT_EQ(platform::json::written(rows[1]), R"({"mask":"b!*@*","setBy":"x"})");
    // Zero, a word, empty text and a number too large to hold all give no time rather than an
    // error.
    for (const char* text : {"0", "word", "", "99999999999999999999"})
        EXPECT_EQ(ChannelBans::timestamp(text), std::nullopt) << text;
}

TEST_F(ChannelBansTest, RefusalsAndIncompleteRequests) {
    auto [send, refused] = ask();
    EXPECT_FALSE(line(":irc 472 me e :unknown mode"));  // another letter: not ours
    // A FAIL reply that names the command and the channel counts as a refusal and ends the query
    // without an end numeric.
    EXPECT_TRUE(line(":irc FAIL MODE #ROOM :no access"));
    EXPECT_EQ(settle(refused), "403 The server refused access to this channel's channel access list.");
    EXPECT_FALSE(bans.pending());

    auto [again, incomplete] = ask();
    EXPECT_TRUE(line(":irc 472 me b :unknown mode"));
    EXPECT_EQ(settle(incomplete),
              "400 The server could not complete the channel access list request. Wait for its reply or reconnect this "
              "network.");
    EXPECT_FALSE(bans.pending());  // no end numeric follows a rejected query line

    auto [unknown, rejected] = ask();
    // This numeric names no channel; the command MODE is enough to tie it to the query in flight.
    EXPECT_TRUE(line(":irc 421 me MODE :Unknown command"));
    EXPECT_EQ(settle(rejected),
              "400 The server could not complete the channel access list request. Wait for its reply or reconnect this "
              "network.");
    EXPECT_FALSE(bans.pending());
    auto [after, refusedLater] = ask();
    EXPECT_TRUE(after);
    EXPECT_TRUE(line(":irc 482 me #room :not an operator"));
    EXPECT_FALSE(bans.pending());
}

TEST_F(ChannelBansTest, InvalidationDropsListsAndFailsTheQueryInFlight) {
    // The results are dropped on purpose: this call and the next only put a ban list and an
    // exception list in the cache.
    ask();
    line(":irc 368 me #room :End");
    ask(roomId, ChannelListMode::exception);
    line(":irc 348 me #room e!*@*");
    line(":irc 349 me #room :End");
    auto [send, loading] = ask(roomId, ChannelListMode::inviteException);
    // Dropping the ban list leaves the running query alone, as that one is for another mode.
    bans.invalidate(roomId, ChannelListMode::ban);
    EXPECT_EQ(settle(loading), "pending");
    bans.invalidate(roomId, ChannelListMode::inviteException);
    EXPECT_EQ(settle(loading),
              "409 This channel or its access lists changed while loading. Refresh its channel access list.");
    EXPECT_TRUE(bans.contains(roomId, "e!*@*", ChannelListMode::exception));
    // Without a mode, the channel's lists of every mode are dropped.
    bans.invalidate(roomId, std::nullopt);
    EXPECT_FALSE(bans.contains(roomId, "e!*@*", ChannelListMode::exception));

    bans.reset();
    EXPECT_FALSE(bans.pending());
    // The invite exception query never got its end numeric, yet after reset a new query may be
    // sent at once.
    auto [fresh, after] = ask(roomId, ChannelListMode::exception);
    EXPECT_TRUE(fresh);
    bans.reset();
    EXPECT_EQ(settle(after), "503 The network disconnected before the channel access list finished.");
}

// A query the user typed occupies the line like any other, but receive returns false for its reply
// and nothing is cached.
TEST_F(ChannelBansTest, TypedQueriesAreTrackedButNotTaken) {
    ASSERT_TRUE(bans.beginManual("#room", model::IRCCaseMapping::rfc1459, ChannelListMode::ban));
    EXPECT_EQ(bans.beginManual("#hall", model::IRCCaseMapping::rfc1459, ChannelListMode::ban).error().description,
              "A channel access list is already awaiting the server. Wait for it to finish or reconnect this network.");
    EXPECT_EQ(ask().second->text(), busyText);
    EXPECT_FALSE(line(":irc 367 me #room a!*@*"));
    // The line is not taken, yet it still ends the tracking, as pending shows next.
    EXPECT_FALSE(line(":irc 368 me #room :End"));
    EXPECT_FALSE(bans.pending());
    EXPECT_FALSE(bans.contains(roomId, "a!*@*", ChannelListMode::ban));
}

struct QueryCase {
    std::string name;
    std::vector<ChannelQueryItem> items;
    std::string outcome;  // "ok <mode> <refresh>" or the sentence
};

class ChannelBanQueryTest : public ::testing::TestWithParam<QueryCase> {};

TEST_P(ChannelBanQueryTest, Parses) {
    auto query = ChannelBanQuery::parse(GetParam().items);
    if (!query) {
        EXPECT_EQ(query.error().description, GetParam().outcome);
        return;
    }
    // The items give this identifier in capitals, so a match proves that it was lowered.
    EXPECT_EQ(query->networkId, "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa");
    EXPECT_EQ(query->conversationId, roomId);
    EXPECT_EQ("ok " + std::string(1, letterOf(query->mode)) + (query->refresh ? " true" : " false"), GetParam().outcome);
}

const std::string inexactText = "Specify exact network and channel UUIDs for the channel access list.";
const ChannelQueryItem network{"networkId", "AAAAAAAA-AAAA-4AAA-8AAA-AAAAAAAAAAAA"};
const ChannelQueryItem room{"conversationId", roomId};

INSTANTIATE_TEST_SUITE_P(
    Queries, ChannelBanQueryTest,
    ::testing::Values(
        QueryCase{"Defaults", {network, room}, "ok b false"},
        QueryCase{"ExceptionsRefreshed", {network, room, {"mode", "e"}, {"refresh", "true"}}, "ok e true"},
        QueryCase{"InviteExceptions", {room, network, {"mode", "I"}}, "ok I false"},
        QueryCase{"Empty", {}, inexactText},
        QueryCase{"RepeatedMode", {network, room, {"mode", "b"}, {"mode", "e"}}, inexactText},
        QueryCase{"ForeignKey", {network, room, {"limit", "1"}}, inexactText},
        QueryCase{"NoValue", {network, room, {"refresh", std::nullopt}}, inexactText},
        QueryCase{"Braces", {{"networkId", "{aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaa}"}, room}, inexactText},
        QueryCase{"TooMany", {network, room, {"mode", "b"}, {"refresh", "true"}, {"x", "y"}}, inexactText},
        QueryCase{"RefreshOne", {network, room, {"refresh", "1"}}, "Specify refresh as true or false."},
        QueryCase{"RefreshTitle", {network, room, {"refresh", "True"}}, "Specify refresh as true or false."},
        QueryCase{"ModeUpper", {network, room, {"mode", "B"}}, "Choose a supported channel access list."},
        QueryCase{"ModeWord", {network, room, {"mode", "ban"}}, "Choose a supported channel access list."}),
    [](const auto& info) { return info.param.name; });

TEST(ChannelBanMaskTest, Validates) {
    // An extended ban such as $a:account needs neither ! nor @.
    for (const char* good : {"*!*@*", "nick!user@host", "ünï!*@*", "$a:account"})
        EXPECT_TRUE(ChannelBan::validateMask(good)) << good;
    // Besides empty and overlong masks, these hold a space, a comma, a control character, a
    // zero-width space and a no-break space.
    for (std::string bad : {std::string(), std::string(401, 'a'), std::string("a b"), std::string("a,b"),
                            std::string("a\x01"), std::string("a\u200b"), std::string("a\u00a0b")})
        EXPECT_FALSE(ChannelBan::validateMask(bad)) << bad;
}

}  // namespace
}  // namespace velkin::channels
