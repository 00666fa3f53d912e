/*
 * Runs ChannelDirectory through whole LIST replies and checks the pages it serves from them. begin
 * tells whether a LIST must be sent; receive then collects 322 rows until 323 completes the
 * listing. Each listing has a request id, and a page query must carry the current one, so queries
 * made before a refresh go stale. Failed listings keep their state readable as a page with an
 * error, and some still block a new LIST until the server ends the old one. The last tests decode
 * page queries and start requests, which need no loop.
 */
#include "core/channels/ChannelDirectory.h"

#include <gtest/gtest.h>

#include "core/platform/JSON.h"
#include "core/platform/JSONWriter.h"
#include "support/WireWords.h"

namespace velkin::channels {
namespace {

constexpr const char* networkId = "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa";

// One directory on a loop with a manual clock. Tests send it lines, then read its pages as text.
class ChannelDirectoryTest : public ::testing::Test {
protected:
    platform::Loop loop{platform::Loop::Time::manual};
    ChannelDirectory directory{networkId, loop};

    // Returns whether the directory took the line. The callback replaces "sekrit" in topics,
    // playing the part of the network's redaction.
    bool line(std::string_view text) {
        auto message = model::IRCMessage::parse(text);
        EXPECT_TRUE(message) << text;
        return directory.receive(*message, [](std::string_view topic) {
            std::string out(topic);
            if (auto at = out.find("sekrit"); at != std::string::npos) out.replace(at, 6, "[redacted]");
            return out;
        });
    }

    // Insists that begin answered true, which means a new LIST must go out. It therefore also
    // proves that nothing earlier was still in the way.
    void start(bool refresh = false) {
        auto begun = directory.begin(refresh, model::IRCCaseMapping::rfc1459);
        ASSERT_TRUE(begun);
        ASSERT_TRUE(*begun);
    }

    // Takes the request id from the listing that is current now. A query built before a refresh
    // keeps the old id, which is how the tests get a stale one.
    ChannelDirectoryQuery query(std::string text = "", ChannelDirectoryQuery::Sort sort = ChannelDirectoryQuery::Sort::users,
                                std::int64_t offset = 0, std::int64_t limit = 50) {
        auto first = directory.page(std::nullopt);
        EXPECT_TRUE(first);
        return {networkId, first ? first->requestId : "", std::move(text), sort, offset, limit};
    }

    // Writes a page as its names in order, then the number matched and whether more follow, as in
    // "#a #b (4, more)". A refused query gives its error sentence instead.
    std::string names(const ChannelDirectoryQuery& q) {
        auto page = directory.page(q);
        if (!page) return page.error().description;
        std::string out;
        for (const auto& channel : page->channels) out += (out.empty() ? "" : " ") + channel.name;
        return out + " (" + std::to_string(page->matched) + (page->hasMore ? ", more)" : ")");
    }
};

// The words devices read in a page's "status".
TEST(DirectoryStatusTest, EachStatusHasItsWireWord) {
    using Listing = DirectoryStatus;
    // The last list holds near misses, such as a capital letter or a trailing space, that are no
    // status words.
    velkin::testing::expectWireWords<Listing>(
        {{Listing::loading, "loading"}, {Listing::complete, "complete"}, {Listing::error, "error"}},
        parseDirectoryStatus, {"", "Loading", "complete ", "idle", "failed"});
}

const std::string directoryBusyText = "A previous LIST is still awaiting the server. Wait for it to finish, or reconnect this network.";

TEST_F(ChannelDirectoryTest, ListingsAreJoinedReusedAndReplaced) {
    // Before the first listing there is no page at all, and the answer is the same as for a stale
    // id.
    EXPECT_EQ(directory.page(std::nullopt).error().description,
              "This channel list is no longer current. Refresh the channel browser.");
    start();
    auto loading = directory.page(std::nullopt);
    ASSERT_TRUE(loading);
    EXPECT_EQ(loading->status, DirectoryStatus::loading);
    // Even a refresh joins a listing that is still loading, so a second LIST is not sent.
    EXPECT_EQ(*directory.begin(true, model::IRCCaseMapping::rfc1459), false);  // joins the running one
    EXPECT_TRUE(line(":irc 321 me Channel :Users Name"));
    // The bold code is removed from the topic. The literal is split because the b of "bold" would
    // otherwise be read as another hex digit.
    EXPECT_TRUE(line(":irc 322 me #b 5 :\x02" "bold\x02 topic"));
    EXPECT_TRUE(line(":irc 322 me #a 5 :"));
    EXPECT_TRUE(line(":irc 322 me #c 9 :key sekrit"));
    // The total grows while rows arrive, but the channels stay hidden until the listing completes.
    EXPECT_EQ(directory.page(std::nullopt)->total, 3);
    EXPECT_TRUE(directory.page(std::nullopt)->channels.empty());
    EXPECT_TRUE(line(":irc 323 me :End"));

    auto page = directory.page(std::nullopt);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->requestId, loading->requestId);
    // Channels are sorted by users, highest first, and ties go by name: #c has 9, then #a comes
    // before #b with 5 each.
    EXPECT_EQ(platform::json::written(*page),
              R"({"apiVersion":2,"networkId":")" + std::string(networkId) + R"(","requestId":")" + page->requestId +
                  R"(","status":"complete","channels":[{"name":"#c","users":9,"topic":"key [redacted]"},)"
                  R"({"name":"#a","users":5,"topic":""},{"name":"#b","users":5,"topic":"bold topic"}],)"
                  R"("total":3,"matched":3,"offset":0,"hasMore":false,"truncated":false,"error":null})");
    // Without refresh a finished list is reused: nothing is sent and the request id stays.
    EXPECT_EQ(*directory.begin(false, model::IRCCaseMapping::rfc1459), false);
    EXPECT_EQ(directory.page(std::nullopt)->requestId, page->requestId);

    // Kept from before the refresh to show below that its id no longer answers.
    auto old = query();
    start(true);
    auto fresh = directory.page(std::nullopt);
    EXPECT_NE(fresh->requestId, page->requestId);
    // A refresh starts from an empty list at once; the old rows are not shown while it loads.
    EXPECT_EQ(fresh->total, 0);
    EXPECT_EQ(names(old), "This channel list is no longer current. Refresh the channel browser.");
    // This query has the current request id, so the foreign network id alone makes it fail.
    auto elsewhere = query();
    elsewhere.networkId = "bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb";
    EXPECT_EQ(names(elsewhere), "This channel list is no longer current. Refresh the channel browser.");
}

// A single 322 line and whether its channel ends up in the list.
struct RowCase {
    std::string name;
    std::string line;
    bool kept;
};

class ChannelDirectoryRowTest : public ChannelDirectoryTest, public ::testing::WithParamInterface<RowCase> {};

TEST_P(ChannelDirectoryRowTest, MalformedRowsAreLeftOut) {
    start();
    // A malformed row is still taken, because it belongs to the listing even though it is not
    // kept.
    EXPECT_TRUE(line(GetParam().line));
    line(":irc 323 me :End");
    auto page = directory.page(std::nullopt);
    EXPECT_EQ(page->total, GetParam().kept ? 1 : 0);
    // Leaving a row out marks the list as truncated, so the reader can tell that it is incomplete.
    EXPECT_EQ(page->truncated, !GetParam().kept);
}

// Counts run from zero to 2147483647, the largest signed 32-bit value. The topic limit of 4096
// bytes applies after formatting is removed: the coloured topic is longer on the wire and still
// fits.
INSTANTIATE_TEST_SUITE_P(
    Rows, ChannelDirectoryRowTest,
    ::testing::Values(RowCase{"Plain", ":irc 322 me #a 3 :topic", true},
                      RowCase{"SignedCount", ":irc 322 me #a +3 :topic", true},
                      RowCase{"LargestCount", ":irc 322 me #a 2147483647 :t", true},
                      RowCase{"Asterisk", ":irc 322 me * 3 :topic", false},
                      RowCase{"NegativeCount", ":irc 322 me #a -1 :topic", false},
                      RowCase{"CountTooLarge", ":irc 322 me #a 2147483648 :topic", false},
                      RowCase{"WordCount", ":irc 322 me #a many :topic", false},
                      RowCase{"ThreeParameters", ":irc 322 me #a 3", false},
                      RowCase{"FiveParameters", ":irc 322 me #a 3 x :topic", false},
                      RowCase{"Topic4096", ":irc 322 me #a 3 :" + std::string(4096, 't'), true},
                      RowCase{"Topic4097", ":irc 322 me #a 3 :" + std::string(4097, 't'), false},
                      RowCase{"ColouredTopic4096", ":irc 322 me #a 3 :\x03" "04" + std::string(4096, 't'), true}),
    [](const auto& info) { return info.param.name; });

TEST_F(ChannelDirectoryTest, BoundsHoldWhileRowsArrive) {
    start();
    // Fills the list to its limit of 20000 channels, which does not yet count as truncated.
    for (int i = 0; i < 20000; ++i) line(":irc 322 me #c" + std::to_string(i) + " 1 :t");
    EXPECT_FALSE(directory.page(std::nullopt)->truncated);
    line(":irc 322 me #C0 7 :replaced");  // an existing channel is still taken
    EXPECT_FALSE(directory.page(std::nullopt)->truncated);
    // The 20001st channel is left out and marks the list, while the total stays at 20000.
    line(":irc 322 me #new 1 :t");
    line(":irc 323 me :End");
    auto page = directory.page(std::nullopt);
    EXPECT_TRUE(page->truncated);
    EXPECT_EQ(page->total, 20000);
    // The replaced row has the new spelling, count and topic, and its 7 users put it ahead of the
    // others, which have 1.
    EXPECT_EQ(page->channels.front(), (DirectoryChannel{"#C0", 7, "replaced"}));

    // 2044 rows of 6-byte names and 4096-byte topics leave 4120 of the 8 MiB.
    start(true);
    const std::string topic(4096, 'x');
    // Starting at 10000 keeps each name at six bytes with its #. A row is 6 + 4096 = 4102 bytes,
    // so 2044 rows use 8384488 of 8388608.
    for (int i = 0; i < 2044; ++i) line(":irc 322 me #" + std::to_string(10000 + i) + " 1 :" + topic);
    line(":irc 322 me #10000 1 :" + std::string(4096, 'y'));  // a replacement of the same size fits
    line(":irc 322 me #" + std::string(23, 'n') + " 1 :" + topic);  // 4120 bytes: fits exactly
    EXPECT_FALSE(directory.page(std::nullopt)->truncated);
    line(":irc 322 me #x 1 :");  // two more bytes do not
    line(":irc 323 me :End");
    EXPECT_TRUE(directory.page(std::nullopt)->truncated);
    // The 2044 rows and the one that fitted exactly; the replacement added none and #x was left
    // out.
    EXPECT_EQ(directory.page(std::nullopt)->total, 2045);
}

TEST_F(ChannelDirectoryTest, PagesSortSearchAndStopAtTheEnd) {
    start();
    line(":irc 322 me #beta 3 :About RUST");
    line(":irc 322 me #Alpha 3 :cooking");
    line(":irc 322 me #ALPHA 4 :cooking, later");  // the same channel folded: the later row
    line(":irc 322 me #gamma 10 :rust and more");
    line(":irc 322 me #delta 3 :nothing");
    line(":irc 323 me :End");
    EXPECT_EQ(directory.page(std::nullopt)->total, 4);
    // Channels with equal users fall back to name order, so #beta comes before #delta.
    EXPECT_EQ(names(query()), "#gamma #ALPHA #beta #delta (4)");
    EXPECT_EQ(names(query("", ChannelDirectoryQuery::Sort::name)), "#ALPHA #beta #delta #gamma (4)");
    // The search ignores case and looks in topics too: neither name contains the word.
    EXPECT_EQ(names(query("RuSt")), "#gamma #beta (2)");
    EXPECT_EQ(names(query("LPH")), "#ALPHA (1)");
    // Offset 1 and limit 2 reach position 3 of 4, so more remain. From offset 2 the same limit
    // reaches the end.
    EXPECT_EQ(names(query("", ChannelDirectoryQuery::Sort::users, 1, 2)), "#ALPHA #beta (4, more)");
    EXPECT_EQ(names(query("", ChannelDirectoryQuery::Sort::users, 2, 2)), "#beta #delta (4)");
    // An offset past the end is no error; the page is empty and still reports the 4 matches.
    EXPECT_EQ(names(query("", ChannelDirectoryQuery::Sort::users, 9, 2)), " (4)");
    EXPECT_EQ(names(query("nowhere")), " (0)");
}

TEST_F(ChannelDirectoryTest, TimeOutKeepsTheListRegisteredUntilItsEnd) {
    start();
    line(":irc 322 me #a 1 :t");
    loop.advance(ChannelDirectory::listTimeLimit - std::chrono::milliseconds(1));
    EXPECT_EQ(directory.page(std::nullopt)->status, DirectoryStatus::loading);
    loop.advance(std::chrono::milliseconds(1));
    auto failed = directory.page(std::nullopt);
    EXPECT_EQ(failed->status, DirectoryStatus::error);
    EXPECT_EQ(failed->error,
              "The server did not finish its channel list. Wait for it to finish, or reconnect this network.");
    // Rows read before the time-out stay counted, unlike an access list, which is dropped whole.
    EXPECT_EQ(failed->total, 1);
    // The server may still be sending the old reply, so not even a refresh may start another LIST.
    EXPECT_EQ(directory.begin(true, model::IRCCaseMapping::rfc1459).error().description, directoryBusyText);
    // Late lines are taken but change nothing: the total stays at 1, and the end numeric does not
    // turn the error into a complete list.
    EXPECT_TRUE(line(":irc 322 me #late 1 :t"));
    EXPECT_TRUE(line(":irc 323 me :End"));
    EXPECT_EQ(directory.page(std::nullopt)->total, 1);
    EXPECT_EQ(directory.page(std::nullopt)->status, DirectoryStatus::error);
    start();  // an error is no finished list: a start without refresh lists again
}

// ends is true when the refusal also closes the listing, so that a new LIST may be sent straight
// away.
struct RefusalCase {
    std::string name;
    std::string line;
    std::string error;
    bool ends;
};

class ChannelDirectoryRefusalTest : public ChannelDirectoryTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(ChannelDirectoryRefusalTest, RefusalsFailTheListing) {
    start();
    EXPECT_TRUE(line(GetParam().line));
    auto page = directory.page(std::nullopt);
    EXPECT_EQ(page->status, DirectoryStatus::error);
    EXPECT_EQ(page->error, GetParam().error);
    // begin succeeds exactly when the refusal ended the listing; otherwise it reports that the old
    // one is still awaited.
    EXPECT_EQ(directory.begin(true, model::IRCCaseMapping::rfc1459).has_value(), GetParam().ends);
}

// After 416 the directory still waits for the end of the list, unlike after the others. The
// command name is matched without regard to case, as the lowercase "list" shows.
INSTANTIATE_TEST_SUITE_P(
    Refusals, ChannelDirectoryRefusalTest,
    ::testing::Values(
        RefusalCase{"TooLarge416", ":irc 416 me LIST :output too large",
                    "The server refused the channel list (IRC 416). Try refreshing later.", false},
        RefusalCase{"TryAgain263", ":irc 263 me list :try again",
                    "The server refused the channel list (IRC 263). Try refreshing later.", true},
        RefusalCase{"Unknown421", ":irc 421 me LIST :unknown", "The server refused the channel list (IRC 421). Try refreshing later.",
                    true},
        RefusalCase{"Syntax521", ":irc 521 me :bad syntax",
                    "The server refused the channel list syntax (IRC 521). Try refreshing later.", true},
        RefusalCase{"Fail", ":irc FAIL LIST TOO_MANY :no", "The server refused the channel list. Try refreshing later.",
                    true}),
    [](const auto& info) { return info.param.name; });

TEST_F(ChannelDirectoryTest, OtherNumericsAreNotRefusals) {
    start();
    // 263 can answer any command, so it counts only when it names LIST.
    EXPECT_FALSE(line(":irc 263 me WHO :try again"));
    // 521 names no command; with this extra parameter it is not taken as an answer to LIST.
    EXPECT_FALSE(line(":irc 521 me a b"));
    EXPECT_EQ(directory.page(std::nullopt)->status, DirectoryStatus::loading);
}

TEST_F(ChannelDirectoryTest, DisconnectionEndsALoadingListing) {
    start();
    line(":irc 322 me #a 1 :t");
    directory.disconnected();
    auto page = directory.page(std::nullopt);
    EXPECT_EQ(page->status, DirectoryStatus::error);
    EXPECT_EQ(page->error, "The network disconnected before its channel list finished. Reconnect and refresh.");
    // Once disconnected, the directory waits for nothing, so an end numeric is no longer its own.
    EXPECT_FALSE(line(":irc 323 me :End"));
    // A new LIST can start although the old one got no end, because a disconnection also frees the
    // line.
    start();
}

// A LIST the user typed blocks new listings until it ends, but its rows are not collected and the
// finished list stays readable.
TEST_F(ChannelDirectoryTest, TypedListIsTrackedNotCollected) {
    start();
    line(":irc 322 me #a 1 :t");
    line(":irc 323 me :End");
    ASSERT_TRUE(directory.beginManual(std::string("irc.other")));
    EXPECT_EQ(directory.beginManual(std::nullopt).error().description,
              "A LIST is already awaiting the server. Wait for it to finish, or reconnect this network.");
    EXPECT_EQ(directory.begin(false, model::IRCCaseMapping::rfc1459).value(), false);  // the finished list answers
    // A refresh would need a LIST of its own, so it has to wait for the typed one.
    EXPECT_EQ(directory.begin(true, model::IRCCaseMapping::rfc1459).error().description, directoryBusyText);
    EXPECT_FALSE(line(":irc 322 me #b 1 :t"));
    // This error names a server other than the one asked, so the typed LIST is still awaited, as
    // the next line checks.
    EXPECT_FALSE(line(":irc 402 me irc.elsewhere :No such server"));
    EXPECT_FALSE(directory.beginManual(std::nullopt));
    // The server's name matches apart from case, so this error ends the tracking, though the line
    // is still not taken.
    EXPECT_FALSE(line(":irc 402 me IRC.OTHER :No such server"));
    ASSERT_TRUE(directory.beginManual(std::nullopt));
    // Not taken either, but it ends the second typed LIST; the start(true) below depends on that.
    EXPECT_FALSE(line(":irc 323 me :End"));
    // The row for #b was not added, so the earlier list is untouched.
    EXPECT_EQ(directory.page(std::nullopt)->total, 1);
    start(true);
}

struct DirectoryQueryCase {
    std::string name;
    std::vector<ChannelQueryItem> items;
    std::string outcome;  // "ok <text>|<sort>|<offset>|<limit>" or the sentence
    // The size of the request target is passed separately from the items, so a case can claim a
    // long one without building it.
    std::size_t targetBytes = 100;
};

class ChannelDirectoryQueryTest : public ::testing::TestWithParam<DirectoryQueryCase> {};

TEST_P(ChannelDirectoryQueryTest, Parses) {
    auto query = ChannelDirectoryQuery::parse(GetParam().targetBytes, GetParam().items);
    if (!query) {
        EXPECT_EQ(query.error().description, GetParam().outcome);
        return;
    }
    // The query carries the network id in capitals, so this also checks that it is lowered.
    EXPECT_EQ(query->networkId, networkId);
    EXPECT_EQ(query->requestId, "bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb");
    EXPECT_EQ("ok " + query->text + "|" + (query->sort == ChannelDirectoryQuery::Sort::name ? "name" : "users") + "|" +
                  std::to_string(query->offset) + "|" + std::to_string(query->limit),
              GetParam().outcome);
}

const ChannelQueryItem net{"networkId", "AAAAAAAA-AAAA-4AAA-8AAA-AAAAAAAAAAAA"};
const ChannelQueryItem req{"requestId", "bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb"};
const std::string invalidText = "Invalid channel directory query.";
const std::string uuidText = "Directory networkId and requestId must be UUIDs.";
const std::string searchText = "Search for up to 200 characters without control characters.";
const std::string rangeText = "Directory offset must be nonnegative and limit must be between 1 and 100.";

// The search text is trimmed. Numbers must be in plain form: "+1" and "010" are refused as
// malformed, whereas "-1", "0" and "101" are read and then fail the range check. Six keys are
// known, so a seventh item cannot be valid.
INSTANTIATE_TEST_SUITE_P(
    Queries, ChannelDirectoryQueryTest,
    ::testing::Values(
        DirectoryQueryCase{"Defaults", {net, req}, "ok |users|0|50"},
        DirectoryQueryCase{"Everything", {req, net, {"q", "  Rust  "}, {"sort", "name"}, {"offset", "20"}, {"limit", "100"}},
                           "ok Rust|name|20|100"},
        DirectoryQueryCase{"LongTarget", {net, req}, invalidText, 4097},
        DirectoryQueryCase{"Target4096", {net, req}, "ok |users|0|50", 4096},
        DirectoryQueryCase{"NoRequest", {net}, invalidText},
        DirectoryQueryCase{"Repeated", {net, req, {"q", "a"}, {"q", "b"}}, invalidText},
        DirectoryQueryCase{"Foreign", {net, req, {"page", "1"}}, invalidText},
        DirectoryQueryCase{"NoValue", {net, req, {"q", std::nullopt}}, invalidText},
        DirectoryQueryCase{"SortUpper", {net, req, {"sort", "Name"}}, invalidText},
        DirectoryQueryCase{"SevenItems",
                           {net, req, {"q", ""}, {"sort", "users"}, {"offset", "0"}, {"limit", "1"}, {"x", "y"}},
                           invalidText},
        DirectoryQueryCase{"OffsetPlus", {net, req, {"offset", "+1"}}, "Invalid directory offset."},
        DirectoryQueryCase{"LimitZeros", {net, req, {"limit", "010"}}, "Invalid directory limit."},
        DirectoryQueryCase{"LimitWord", {net, req, {"limit", "ten"}}, "Invalid directory limit."},
        DirectoryQueryCase{"BadUUID", {net, {"requestId", "bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbb"}}, uuidText},
        DirectoryQueryCase{"Search201", {net, req, {"q", std::string(201, 'a')}}, searchText},
        DirectoryQueryCase{"Search200", {net, req, {"q", std::string(200, 'a')}}, "ok " + std::string(200, 'a') + "|users|0|50"},
        DirectoryQueryCase{"SearchControl", {net, req, {"q", "a\tb"}}, searchText},
        DirectoryQueryCase{"SearchBytes", {net, req, {"q", [] {
                               std::string q;  // 200 characters in 801 bytes
                               // 199 emoji of four bytes each come to 796 bytes.
                               for (int i = 0; i < 199; ++i) q += "\xF0\x9F\x98\x80";
                               // The letter and its two combining marks count as one character but
                               // take 1 + 2 + 2 = 5 bytes. The text is thus 200 characters long,
                               // which is allowed, and is refused for its bytes.
                               return q + "e\xCC\x81\xCC\x82";
                           }()}},
                           searchText},
        DirectoryQueryCase{"NegativeOffset", {net, req, {"offset", "-1"}}, rangeText},
        DirectoryQueryCase{"LimitZero", {net, req, {"limit", "0"}}, rangeText},
        DirectoryQueryCase{"Limit101", {net, req, {"limit", "101"}}, rangeText}),
    [](const auto& info) { return info.param.name; });

// A JSON body and what decoding it must give.
struct StartCase {
    std::string name;
    std::string body;
    std::string outcome;  // "ok <refresh>", "shape" or the sentence
};

class ChannelDirectoryStartTest : public ::testing::TestWithParam<StartCase> {};

TEST_P(ChannelDirectoryStartTest, Decodes) {
    auto value = platform::json::parse(GetParam().body);
    ASSERT_TRUE(value);
    auto request = ChannelDirectoryStartRequest::fromJSON(*value);
    // An error means the body has the right shape but a value or key that is refused, and it comes
    // with a sentence for the reader.
    if (!request) {
        EXPECT_EQ(request.error().description, GetParam().outcome);
        return;
    }
    // An empty optional without an error means the body does not have the shape of a request at
    // all, such as a missing id or a value of the wrong type.
    if (!*request) {
        EXPECT_EQ("shape", GetParam().outcome);
        return;
    }
    EXPECT_EQ((*request)->networkId, networkId);
    EXPECT_EQ(std::string("ok ") + ((*request)->refresh ? "true" : "false"), GetParam().outcome);
}

// A null refresh counts as absent and gives false, while a text refresh spoils the shape. An
// unknown key is refused with a sentence, and so is an id that is text but no UUID.
INSTANTIATE_TEST_SUITE_P(
    Bodies, ChannelDirectoryStartTest,
    ::testing::Values(StartCase{"Plain", R"({"networkId":"AAAAAAAA-AAAA-4AAA-8AAA-AAAAAAAAAAAA"})", "ok false"},
                      StartCase{"Refresh", R"({"networkId":"aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa","refresh":true})",
                                "ok true"},
                      StartCase{"NullRefresh", R"({"networkId":"aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa","refresh":null})",
                                "ok false"},
                      StartCase{"ForeignKey", R"({"networkId":"aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa","page":1})",
                                "Invalid channel directory request."},
                      StartCase{"NotUUID", R"({"networkId":"network"})", uuidText},
                      StartCase{"Missing", R"({"refresh":true})", "shape"},
                      StartCase{"NumberId", R"({"networkId":5})", "shape"},
                      StartCase{"TextRefresh", R"({"networkId":"aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa","refresh":"yes"})",
                                "shape"},
                      StartCase{"Array", R"([])", "shape"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace velkin::channels
