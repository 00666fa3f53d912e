/*
 * Tests the records that outlive messages, and the closing of conversations and removal of
 * networks that write or clear them. The store under test and a raw connection share one database
 * file: the raw one seeds rows, damages them or installs a trigger, and reads tables directly.
 * Closing or removing happens in two stages. The call itself changes settings, receipts and the
 * revision and queues the conversations for erasure; repeated eraseQueuedHistory calls then delete
 * the lines in batches.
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

class StoreReceiptsTest : public ::testing::Test {
protected:
    // The store has to open first, because opening it creates the tables that the raw connection
    // goes on to use.
    void SetUp() override {
        auto opened = Store::open(folder.file("history.sqlite3"));
        ASSERT_TRUE(opened) << opened.error().description;
        store = std::move(*opened);
        raw = std::make_unique<RawDatabase>(folder.file("history.sqlite3"));
    }

    // Rows written beside the store, as the message append would leave them.
    void addMessage(const std::string& scope, const std::string& text, const std::string& clientId = "") {
        // The arguments are placed in the statement as they stand, so they must hold no single
        // quote. An empty clientId becomes NULL, which lets several lines go without one. The
        // revision does not move for rows written this way.
        raw->execute("INSERT INTO messages(scope, client_id, sender, text, time, outgoing, delivery) VALUES('" + scope +
                    "', " + (clientId.empty() ? "NULL" : "'" + clientId + "'") + ", 'alice', '" + text +
                    "', '2026-01-01T00:00:00.000Z', 1, 'submitted')");
    }
    // The default condition is true for every row. The count comes back as text, which is why the
    // tests compare it with strings such as "3".
    std::string count(const std::string& table, const std::string& where = "1") {
        return raw->value("SELECT COUNT(*) FROM " + table + " WHERE " + where);
    }

    static model::NetworkConfiguration network(const std::string& id) {
        model::NetworkConfiguration configuration;
        configuration.id = id;
        configuration.host = "irc.example.org";
        configuration.nick = "alice";
        return configuration;
    }

    // Members are destroyed in reverse order, so both connections are closed before the folder
    // that holds their file goes. Keep the folder declared first.
    TemporaryFolder folder;
    std::unique_ptr<Store> store;
    std::unique_ptr<RawDatabase> raw;
};

TEST_F(StoreReceiptsTest, MessageClientIdStaysSpentAfterItsMessageIsDeleted) {
    EXPECT_FALSE(store->hasMessage("c0ffee00-0000-4000-8000-000000000001").value());
    addMessage("chan", "hello", "c0ffee00-0000-4000-8000-000000000001");
    EXPECT_TRUE(store->hasMessage("c0ffee00-0000-4000-8000-000000000001").value());
    // The row is inserted and deleted beside the store, so remembering the spent id cannot depend
    // on the store's own append or removal.
    raw->execute("DELETE FROM messages");
    EXPECT_TRUE(store->hasMessage("c0ffee00-0000-4000-8000-000000000001").value());
    // Message clientIds compare exactly.
    EXPECT_FALSE(store->hasMessage("C0FFEE00-0000-4000-8000-000000000001").value());
}

TEST_F(StoreReceiptsTest, InteractionClientIdComparesLowerCased) {
    raw->execute("INSERT INTO message_interaction_receipts VALUES('abcdef00-0000-4000-8000-000000000001', 'chan', 1, "
                "'f', 'applied')");
    // The saved id is in lower case and the question in upper case, so the lookup has to fold what
    // it is given. Message and command ids, by contrast, are compared exactly.
    EXPECT_TRUE(store->hasInteraction("ABCDEF00-0000-4000-8000-000000000001").value());
    EXPECT_FALSE(store->hasInteraction("abcdef00-0000-4000-8000-000000000002").value());
}

TEST_F(StoreReceiptsTest, DirectCommandReceiptRoundTripsOnceAndChecksItsMapping) {
    DirectCommandReceipt receipt{"d1", "net", "Bob", model::IRCCaseMapping::strictRFC1459, "hi", "conv"};
    ASSERT_TRUE(store->saveDirectCommandReceipt(receipt));
    EXPECT_EQ(store->directCommandReceipt("d1").value(), receipt);
    // The call succeeds and its value is an empty optional: an unknown id is not an error.
    EXPECT_FALSE(store->directCommandReceipt("D1").value());

    // Saving the same id again fails on the unique key, even with identical contents, and does not
    // replace the first receipt.
    auto again = store->saveDirectCommandReceipt(receipt);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().description,
              "History storage failed: UNIQUE constraint failed: direct_command_receipts.client_id");

    // Writes a mapping name the store cannot read back. The lookup must fail with 500 and not fall
    // back to some default mapping.
    raw->execute("UPDATE direct_command_receipts SET mapping = 'unicode'");
    auto invalid = store->directCommandReceipt("d1");
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error().status, 500);
    EXPECT_EQ(invalid.error().description, "Invalid saved direct-message casemapping.");
}

TEST_F(StoreReceiptsTest, ClosingAConversationQueuesItsErasureAndRecordsTheReceipt) {
    addMessage("chan", "one", "c1");
    addMessage("chan", "two");
    addMessage("chan", "three");
    addMessage("kept", "other");
    raw->execute("INSERT INTO direct_command_receipts VALUES('d1', 'net', 'bob', 'rfc1459', 'hi', 'chan')");
    std::string revision = raw->value("SELECT revision FROM history_settings");
    ASSERT_EQ(revision, "0");

    CloseCommandReceipt receipt{"close-1", "net", std::nullopt, "/close", "chan"};
    // The list passed here is saved as the set of networks within the same call, as the last check
    // of this test shows.
    ASSERT_TRUE(store->closeConversation("chan", {network("net")}, receipt));
    // What the conversation's devices and the next start read goes at once, its lines later.
    EXPECT_EQ(count("read_positions", "scope = 'chan'"), "0");
    // The receipt keeps its id, network and conversation, so the command is still recognised, but
    // its recipient and text are blanked and the mapping becomes ascii.
    EXPECT_EQ(store->directCommandReceipt("d1").value(),
              (DirectCommandReceipt{"d1", "net", "", model::IRCCaseMapping::ascii, "", "chan"}));
    EXPECT_EQ(count("messages", "scope = 'chan'"), "3");
    EXPECT_EQ(count("history_erasures", "scope = 'chan'"), "1");
    // The revision moves as if the lines had gone with the close, and not again for their
    // erasure.
    EXPECT_EQ(raw->value("SELECT revision FROM history_settings"), "3");
    // With three lines and batches of two, the erasure needs more than one call, so the revision
    // is also checked while the conversation is half erased.
    while (store->eraseQueuedHistory(2).value()) {
        EXPECT_EQ(raw->value("SELECT revision FROM history_settings"), "3");
    }

    EXPECT_EQ(count("messages", "scope = 'chan'"), "0");
    EXPECT_EQ(count("history_erasures", "1"), "0");
    EXPECT_EQ(count("messages", "scope = 'kept'"), "1");
    EXPECT_EQ(count("read_positions", "scope = 'chan'"), "0");
    EXPECT_EQ(raw->value("SELECT revision FROM history_settings"), "3");
    // The usage row itself remains, with both figures brought down to zero.
    EXPECT_EQ(raw->value("SELECT message_count || '/' || estimated_bytes FROM history_scope_usage WHERE scope = 'chan'"),
              "0/0");
    EXPECT_TRUE(store->hasMessage("c1").value());
    EXPECT_EQ(store->directCommandReceipt("d1").value(),
              (DirectCommandReceipt{"d1", "net", "", model::IRCCaseMapping::ascii, "", "chan"}));
    EXPECT_EQ(store->closeReceipt("close-1").value(), receipt);
    EXPECT_FALSE(store->closeReceipt("CLOSE-1").value());
    EXPECT_EQ(store->networks().value(), std::vector<model::NetworkConfiguration>{network("net")});
}

TEST_F(StoreReceiptsTest, RepeatedCloseReceiptRollsTheWholeCloseBack) {
    CloseCommandReceipt receipt{"close-1", "net", "conv", "/close", "chan"};
    ASSERT_TRUE(store->closeConversation("chan", {network("net")}, receipt));
    addMessage("other", "stays");

    // The receipt id is already taken, so this close fails. The empty network list, the queueing
    // of "other" and the revision must all be undone with it.
    auto repeated = store->closeConversation("other", {}, receipt);
    ASSERT_FALSE(repeated);
    EXPECT_EQ(repeated.error().description,
              "History storage failed: UNIQUE constraint failed: channel_close_receipts.client_id");
    EXPECT_EQ(count("messages", "scope = 'other'"), "1");
    // Still 0, because the first close was of a conversation without lines and the second was
    // rolled back.
    EXPECT_EQ(raw->value("SELECT revision FROM history_settings"), "0");
    EXPECT_EQ(store->networks().value(), std::vector<model::NetworkConfiguration>{network("net")});
}

// Seeds matching records for two networks, "net" to be removed and "keep" to stay, so that a
// deletion reaching too far shows as clearly as one that misses something.
class StoreRemoveNetworkTest : public StoreReceiptsTest {
protected:
    void SetUp() override {
        // Must come first: the base set-up opens the store and the raw connection used below.
        StoreReceiptsTest::SetUp();
        ASSERT_TRUE(store->saveNetworks({network("net"), network("keep")}));
        ASSERT_TRUE(store->saveDirectConversation({"dm", "net", "bob", false, std::nullopt}));
        ASSERT_TRUE(store->saveDirectConversation({"dm-keep", "keep", "bob", false, std::nullopt}));
        ASSERT_TRUE(store->saveDirectMapping("net", model::IRCCaseMapping::ascii));
        ASSERT_TRUE(store->saveDirectMapping("keep", model::IRCCaseMapping::ascii));
        channels::ChannelInvitationInbox inbox{{{"i", "#c", "n", "r", "e"}}};
        ASSERT_TRUE(store->saveChannelInvitations(inbox, "net"));
        ASSERT_TRUE(store->saveChannelInvitations(inbox, "keep"));
        ASSERT_TRUE(store->saveDirectCommandReceipt({"d-net", "net", "bob", model::IRCCaseMapping::ascii, "t", "dm"}));
        ASSERT_TRUE(store->saveDirectCommandReceipt({"d-keep", "keep", "bob", model::IRCCaseMapping::ascii, "t", "dm-keep"}));
        // Both closes name the same empty conversation but carry a receipt for a different
        // network. Both networks are passed each time, because a close saves the list it is given.
        ASSERT_TRUE(store->closeConversation("gone", {network("net"), network("keep")},
                                             CloseCommandReceipt{"close-net", "net", std::nullopt, "/close", "gone"}));
        ASSERT_TRUE(store->closeConversation("gone", {network("net"), network("keep")},
                                             CloseCommandReceipt{"close-keep", "keep", std::nullopt, "/close", "gone"}));
        for (std::string scope : {"net", "chan-a", "chan-b", "dm", "keep", "chan-keep", "dm-keep"})
            addMessage(scope, "line in " + scope);
        addMessage("chan-a", "second line");
    }
};

TEST_F(StoreRemoveNetworkTest, RemovesEveryConversationAndRecordOfTheNetworkOnly) {
    // "chan-a" is listed twice and must count once. "dm" is not listed at all: it is found through
    // the saved direct conversation, and the lines under "net" itself go as well.
    ASSERT_TRUE(store->removeNetwork("net", {"chan-a", "chan-b", "chan-a"}, {network("keep")}));
    // The lines go afterwards, a batch at a time: here one line per batch, and one more
    // call for each conversation left empty (the set-up's closed conversation among them).
    // The revision moves with the removal, by its lines, and not with their erasure.
    EXPECT_EQ(raw->value("SELECT count(*) FROM messages"), "8");
    // One for each line of net, dm and chan-b and two for chan-a, 5 in all. Counting the repeated
    // "chan-a" again would give 7.
    EXPECT_EQ(raw->value("SELECT revision FROM history_settings"), "5");
    int batches = 0;
    while (true) {
        auto more = store->eraseQueuedHistory(1);
        ASSERT_TRUE(more) << more.error().description;
        EXPECT_EQ(raw->value("SELECT revision FROM history_settings"), "5");
        if (!*more) break;
        ASSERT_LT(++batches, 50);
    }
    // Five lines, plus one call for each of net, chan-a, chan-b, dm and gone, make 10. The last
    // call, which answers false, leaves the loop before it is counted.
    EXPECT_EQ(batches, 10);

    EXPECT_EQ(raw->value("SELECT group_concat(scope) FROM (SELECT DISTINCT scope FROM messages ORDER BY scope)"),
              "chan-keep,dm-keep,keep");
    EXPECT_EQ(raw->value("SELECT revision FROM history_settings"), "5");
    EXPECT_EQ(store->networks().value(), std::vector<model::NetworkConfiguration>{network("keep")});
    EXPECT_TRUE(store->directConversations("net").value().empty());
    EXPECT_EQ(store->directConversations("keep").value().size(), 1u);
    EXPECT_EQ(count("direct_network_mapping"), "1");
    EXPECT_TRUE(store->channelInvitations("net").value().items.empty());
    EXPECT_EQ(store->channelInvitations("keep").value().items.size(), 1u);
    EXPECT_FALSE(store->directCommandReceipt("d-net").value());
    EXPECT_TRUE(store->directCommandReceipt("d-keep").value());
    EXPECT_FALSE(store->closeReceipt("close-net").value());
    EXPECT_TRUE(store->closeReceipt("close-keep").value());
    EXPECT_EQ(count("read_positions", "scope IN ('net', 'chan-a', 'chan-b', 'dm')"), "0");
}

TEST_F(StoreRemoveNetworkTest, FailureLateInTheRemovalChangesNothing) {
    // The trigger fires for a deleted row, so it depends on the "close-net" receipt from the
    // set-up. The removal fails when it comes to delete that receipt.
    raw->execute("CREATE TRIGGER refuse BEFORE DELETE ON channel_close_receipts BEGIN "
                "SELECT RAISE(ABORT, 'refused by test'); END");
    // The revision is the telling half of this pair: even a successful removal leaves the lines in
    // place until they are erased.
    std::string before = raw->value("SELECT COUNT(*) || '/' || (SELECT revision FROM history_settings) FROM messages");

    auto removed = store->removeNetwork("net", {"chan-a", "chan-b"}, {network("keep")});
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().description, "History storage failed: refused by test");

    EXPECT_EQ(raw->value("SELECT COUNT(*) || '/' || (SELECT revision FROM history_settings) FROM messages"), before);
    EXPECT_EQ(store->networks().value(), (std::vector<model::NetworkConfiguration>{network("net"), network("keep")}));
    EXPECT_EQ(store->directConversations("net").value().size(), 1u);
    // The receipt is still there with its recipient, neither deleted nor blanked.
    EXPECT_EQ(store->directCommandReceipt("d-net").value()->recipient, "bob");
    EXPECT_FALSE(store->hasMessage("never").value());
    // The store is still usable: no transaction was left open.
    ASSERT_TRUE(store->saveDirectMapping("net", model::IRCCaseMapping::rfc1459));
}

}  // namespace
}  // namespace velkin::store
