/*
 * Checks that the store's configuration records come back from a read as they were saved, and that
 * malformed or oversized ones are refused. The tests open a store on a file in a temporary folder,
 * save through the store and compare what it reads back. Where a record must be damaged, a second
 * raw connection to the same file writes it behind the store's back. Failures carry a status: 400
 * for values that break a rule, 500 for records that cannot be parsed or exceed their limit.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/model/NetworkConfiguration.h"
#include "core/store/Store.h"
#include "store/StoreTestSupport.h"

namespace velkin::store {
namespace {

using testing::RawDatabase;
using testing::TemporaryFolder;

class StoreConfigurationTest : public ::testing::Test {
protected:
    // A fatal assertion here makes GoogleTest skip the test body, so the tests can dereference the
    // store without checking it again.
    void SetUp() override {
        auto opened = Store::open(folder.file("history.sqlite3"));
        ASSERT_TRUE(opened) << opened.error().description;
        store = std::move(*opened);
    }

    // The items depend on the count alone, so two calls with the same count compare equal and a
    // test can build its expected value afresh. For example, a count of 2 gives id-0 in #c0 and
    // id-1 in #c1.
    static channels::ChannelInvitationInbox inboxOf(int count) {
        channels::ChannelInvitationInbox inbox;
        for (int i = 0; i < count; ++i)
            inbox.items.push_back({"id-" + std::to_string(i), "#c" + std::to_string(i), "nick",
                                   "2026-01-01T00:00:00Z", "2026-01-02T00:00:00Z"});
        return inbox;
    }

    // Must stay declared before the store: members are destroyed in reverse order, so the store is
    // gone before the folder object is.
    TemporaryFolder folder;
    std::unique_ptr<Store> store;
};

// A record that was never saved reads as an empty or default value, not as an error, and a network
// without a stored mapping gets rfc1459.
TEST_F(StoreConfigurationTest, EmptyDatabaseGivesEmptyRecords) {
    EXPECT_EQ(store->networks().value(), std::vector<model::NetworkConfiguration>{});
    EXPECT_EQ(store->identityDefaults().value(), model::IdentityDefaults{});
    EXPECT_TRUE(store->channelInvitations("net").value().items.empty());
    EXPECT_TRUE(store->directConversations("net").value().empty());
    EXPECT_EQ(store->directMapping("net").value(), model::IRCCaseMapping::rfc1459);
}

TEST_F(StoreConfigurationTest, NetworkListRoundTripsEveryField) {
    // The SASL password holds a NUL in its middle, so its length of 9 is given (4 + 1 + 4); built
    // from the literal alone, it would end after "pass" and the test would not notice a cut.
    model::NetworkConfiguration full{
        .id = "3f2b1c4d-0000-4000-8000-000000000001",
        .host = "irc.example.org",
        .port = 6697,
        .nick = "alice",
        .tls = true,
        .enabled = false,
        .channels = {{"3f2b1c4d-0000-4000-8000-000000000002", "#velkin", true, "key"},
                     {"3f2b1c4d-0000-4000-8000-000000000003", "#other", false, std::nullopt}},
        .sasl = model::SASLCredentials{"alice", std::string("pass\0word", 9)},
        .profile = model::StoredNetworkProfile{"example.org", "Example", "data:image/png;base64,AAAA"},
        .ignoreRules = std::vector<model::IgnoreRule>{
            {"3f2b1c4d-0000-4000-8000-000000000004", model::IgnoreKind::hostmask, "*!*@spam", model::IgnoreAction::silence}},
        .ident = "alice",
        .realName = "Alice Liddell",
        .displayName = "Example \xF0\x9F\x90\x87",
        .serverPassword = "secret",
        .connectCommands = std::vector<std::string>{"/msg NickServ identify x"},
        .highlightWords = std::vector<std::string>{"velkin"},
    };
    // Leaves its optional fields unset, which shows that absent values come back absent and do not
    // pick up anything from the full entry saved beside them.
    model::NetworkConfiguration minimal;
    minimal.id = "3f2b1c4d-0000-4000-8000-000000000005";
    minimal.host = "localhost";
    minimal.port = 6667;
    minimal.tls = false;
    std::vector<model::NetworkConfiguration> networks{full, minimal};
    ASSERT_TRUE(store->saveNetworks(networks));
    EXPECT_EQ(store->networks().value(), networks);

    // A save replaces the whole list: the full entry is left out here and must be gone afterwards,
    // not merged with the new one.
    ASSERT_TRUE(store->saveNetworks({minimal}));
    EXPECT_EQ(store->networks().value(), std::vector<model::NetworkConfiguration>{minimal});
}

TEST_F(StoreConfigurationTest, UnreadableStoredRecordsFailTheRead) {
    RawDatabase raw(folder.file("history.sqlite3"));
    // Valid JSON of the wrong shape must fail the read, not pass for an empty list. The update
    // needs the row with id 1 to exist before any save, or the read below would succeed.
    raw.execute("UPDATE settings_v2 SET value = '{\"not\": \"a list\"}' WHERE id = 1");
    auto networks = store->networks();
    ASSERT_FALSE(networks);
    EXPECT_EQ(networks.error().status, 500);

    raw.execute("INSERT INTO identity_defaults(id, value) VALUES(1, 'not json')");
    auto defaults = store->identityDefaults();
    ASSERT_FALSE(defaults);
    EXPECT_EQ(defaults.error().status, 500);
}

TEST_F(StoreConfigurationTest, IdentityDefaultsAreValidatedOnSaveAndRead) {
    model::IdentityDefaults defaults{"alice", "alice", "Alice"};
    ASSERT_TRUE(store->saveIdentityDefaults(defaults));
    EXPECT_EQ(store->identityDefaults().value(), defaults);

    // The refused save must leave the earlier defaults in place, which the read after it confirms.
    auto refused = store->saveIdentityDefaults({"bad nick with spaces", "", ""});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().status, 400);
    EXPECT_EQ(store->identityDefaults().value(), defaults);

    // The temporary connection is closed at the end of this statement. The planted JSON parses, so
    // it is the check of the values that refuses it, with 400 where unparsable text gives 500.
    RawDatabase(folder.file("history.sqlite3"))
        .execute("UPDATE identity_defaults SET value = '{\"nick\":\"bad nick\",\"ident\":\"\",\"realName\":\"\"}'");
    auto stored = store->identityDefaults();
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error().status, 400);
}

TEST_F(StoreConfigurationTest, InvitationInboxIsLimitedToThirtyTwoItems) {
    // 32 items are the most that fit, and an inbox belongs to one network: "other" stays empty.
    ASSERT_TRUE(store->saveChannelInvitations(inboxOf(32), "net"));
    EXPECT_EQ(store->channelInvitations("net").value(), inboxOf(32));
    EXPECT_TRUE(store->channelInvitations("other").value().items.empty());

    // One item over the limit refuses the save as a whole; the stored inbox is neither cut to 32
    // items nor replaced.
    auto refused = store->saveChannelInvitations(inboxOf(33), "net");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().status, 500);
    EXPECT_EQ(refused.error().description, "The invitation inbox exceeds its limit.");
    EXPECT_EQ(store->channelInvitations("net").value(), inboxOf(32));

    // A larger inbox written by something else is refused on reading.
    ASSERT_TRUE(store->saveChannelInvitations(inboxOf(1), "big"));
    RawDatabase raw(folder.file("history.sqlite3"));
    std::string items;
    // Joins 33 items with a comma before each but the first, to give a well-formed array that only
    // its length rules out. The inbox saved for "big" beforehand provides the row that the update
    // changes.
    for (int i = 0; i < 33; ++i)
        items += std::string(i ? "," : "") +
                 R"({"id":"x","channel":"#c","invitedBy":"n","receivedAt":"r","expiresAt":"e"})";
    raw.execute("UPDATE channel_invitations SET value = '{\"items\":[" + items + "]}' WHERE network_id = 'big'");
    auto read = store->channelInvitations("big");
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().description, "The saved invitation inbox exceeds its limit.");
}

TEST_F(StoreConfigurationTest, DirectConversationKeepsItsPlaceAndFirstFlags) {
    ASSERT_TRUE(store->saveDirectConversation({"c1", "net", "bob", false, std::nullopt}));
    ASSERT_TRUE(store->saveDirectConversation({"c2", "net", "carol", true, "live error"}));
    ASSERT_TRUE(store->saveDirectConversation({"c3", "elsewhere", "dave", false, std::nullopt}));
    // A second save of c1 changes only the nickname, even if it names another network.
    ASSERT_TRUE(store->saveDirectConversation({"c1", "other", "robert", true, std::nullopt}));

    // c1 keeps its network, its first flag and its place ahead of c2 in spite of the second save.
    // The error text given for c2 is not stored, and c3 is missing because it belongs to another
    // network.
    std::vector<DirectConversation> expected{{"c1", "net", "robert", false, std::nullopt},
                                                      {"c2", "net", "carol", true, std::nullopt}};
    EXPECT_EQ(store->directConversations("net").value(), expected);
}

TEST_F(StoreConfigurationTest, DirectMappingRoundTripsAndUnknownTextReadsAsDefault) {
    ASSERT_TRUE(store->saveDirectMapping("net", model::IRCCaseMapping::strictRFC1459));
    EXPECT_EQ(store->directMapping("net").value(), model::IRCCaseMapping::strictRFC1459);
    ASSERT_TRUE(store->saveDirectMapping("net", model::IRCCaseMapping::ascii));
    EXPECT_EQ(store->directMapping("net").value(), model::IRCCaseMapping::ascii);

    // The stored text is matched by case, so 'ASCII' is not taken for ascii. The read falls back
    // to rfc1459 and does not fail.
    RawDatabase(folder.file("history.sqlite3"))
        .execute("UPDATE direct_network_mapping SET mapping = 'ASCII' WHERE network_id = 'net'");
    EXPECT_EQ(store->directMapping("net").value(), model::IRCCaseMapping::rfc1459);
}

TEST_F(StoreConfigurationTest, TextsHoldingNULRoundTrip) {
    // The length is given because a string built from the literal alone would end at the NUL and
    // hold just "bo".
    const std::string nickname("bo\0b", 4);
    ASSERT_TRUE(store->saveDirectConversation({"c1", "net", nickname, false, std::nullopt}));
    EXPECT_EQ(store->directConversations("net").value().at(0).nickname, nickname);
    // Lookups compare the whole key: a key cut at NUL would find this row.
    EXPECT_TRUE(store->directConversations(std::string("net\0x", 5)).value().empty());
}

TEST_F(StoreConfigurationTest, DownloadsFolderLiesBesideTheDatabase) {
    EXPECT_EQ(store->dccDirectory(), (folder.path() / "downloads").string());
}

}  // namespace
}  // namespace velkin::store
