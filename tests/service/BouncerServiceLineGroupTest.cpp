#include "core/service/BouncerService.h"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include "core/push/PushCandidate.h"
#include "service/BouncerServiceFixture.h"
#include "support/StoreFile.h"
#include "support/TempDirectory.h"

namespace velkin::service {
namespace {

// Counts through a connection of its own, which sees only committed rows.
std::int64_t committedCount(const std::string& path, const std::string& sql) {
    sqlite3* db = nullptr;
    std::int64_t count = -1;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW)
            count = sqlite3_column_int64(statement, 0);
        sqlite3_finalize(statement);
    }
    sqlite3_close_v2(db);
    return count;
}

// The lines of one socket read stored as one group, on a store file so that what is
// committed can be told apart from what is only written.
class BouncerServiceLineGroupTest : public testing::BouncerServiceFixture {
protected:
    velkin::testing::TempDirectory folder;
    std::string path = (folder / "history.sqlite3").string();
    model::NetworkConfiguration config = network();
    model::ChannelConfiguration channel = BouncerServiceFixture::channel("#velkin");
    std::vector<push::PushCandidate> candidates;

    void SetUp() override {
        auto opened = store::Store::open(path);
        ASSERT_TRUE(opened) << opened.error().description;
        store = std::move(*opened);
        config.channels = {channel};
        build({config});
        service->listenForPushCandidates([this](const push::PushCandidate& candidate) { candidates.push_back(candidate); });
    }

    Status receive(const std::string& text) {
        return service->receiveChannelMessage(config.id, channel.id, model::IRCUserIdentity{"maya"}, text,
                                              "2026-03-04T05:06:07.890Z", false, false, model::MessageKind::plain, std::nullopt);
    }

    std::size_t journalledMessages() const {
        std::size_t count = 0;
        for (const auto& entry : service->syncJournal().entries())
            count += std::holds_alternative<SyncJournal::Message>(entry.change);
        return count;
    }

    std::int64_t committedLines() {
        return committedCount(path, "SELECT COUNT(*) FROM messages WHERE scope='" + channel.id + "'");
    }
};

TEST_F(BouncerServiceLineGroupTest, NothingIsReportedBeforeTheGroupIsCommitted) {
    auto first = service->sync(channel.id, std::nullopt);
    loop.runReady();
    ASSERT_TRUE(first.future.peek() && *first.future.peek());
    auto poll = service->sync(channel.id, (*first.future.peek())->cursor);
    ASSERT_TRUE(poll.id);

    Status stored = *service->storeLineGroup([&] {
        for (const char* text : {"one", "two", "three"}) ASSERT_TRUE(receive(text));
        EXPECT_EQ(journalledMessages(), 0u);
        EXPECT_TRUE(candidates.empty());
        EXPECT_EQ(committedLines(), 0) << "the group is not durable yet";
        loop.runReady();
        EXPECT_FALSE(poll.future.peek()) << "a parked poll waits for the commit";
    });
    ASSERT_TRUE(stored) << stored.error().description;

    EXPECT_EQ(committedLines(), 3);
    EXPECT_EQ(journalledMessages(), 3u);
    ASSERT_EQ(candidates.size(), 3u);
    loop.runReady();
    auto* reply = poll.future.peek();
    ASSERT_TRUE(reply && *reply);
    ASSERT_EQ((*reply)->messages.size(), 3u) << "one answer carries the whole group";
    EXPECT_EQ((*reply)->messages[0].text, "one");
    EXPECT_EQ((*reply)->messages[2].text, "three");
    EXPECT_EQ((*reply)->messages[2].id, candidates[2].messageId);
}

// A store error injected for the line "poison", at its first write or at a later one (when
// its message row and queue entries are already written): only that line fails, and every
// other line of the group is stored, indexed for search and reported exactly once.
TEST_F(BouncerServiceLineGroupTest, LineFailingInsideTheGroupFailsAloneAsItWouldOnItsOwn) {
    const std::vector<std::string> injections{
        "CREATE TRIGGER refuse_poison BEFORE INSERT ON messages WHEN NEW.text = 'poison' "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END",
        "CREATE TRIGGER refuse_poison BEFORE INSERT ON message_flags WHEN (SELECT text FROM messages WHERE "
        "id = NEW.message_id) = 'poison' BEGIN SELECT RAISE(ABORT, 'refused'); END",
    };
    for (std::size_t round = 0; round < injections.size(); ++round) {
        SCOPED_TRACE(injections[round]);
        const std::string before = "before " + std::to_string(round);
        const std::string after = "after " + std::to_string(round);
        velkin::testing::executeOnFile(path, "DROP TRIGGER IF EXISTS refuse_poison; " + injections[round]);
        const std::size_t journalled = journalledMessages();
        const std::size_t offered = candidates.size();
        Status failed;
        Status stored = *service->storeLineGroup([&] {
            ASSERT_TRUE(receive(before));
            failed = receive("poison");
            ASSERT_TRUE(receive(after));
        });
        ASSERT_TRUE(stored) << stored.error().description;
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().description, "History storage failed: refused");

        const auto expected = static_cast<std::int64_t>(2 * (round + 1));
        EXPECT_EQ(committedLines(), expected);
        EXPECT_EQ(journalledMessages() - journalled, 2u);
        EXPECT_EQ(candidates.size() - offered, 2u);
        EXPECT_EQ(committedCount(path, "SELECT COUNT(*) FROM messages WHERE text = 'poison'"), 0);
        EXPECT_EQ(committedCount(path, "SELECT COUNT(*) FROM message_flags"), expected);
        // Searchable once each, with nothing left waiting for the index.
        EXPECT_EQ(committedCount(path, "SELECT COUNT(*) FROM message_search"), expected);
        EXPECT_EQ(committedCount(path, "SELECT COUNT(*) FROM message_search WHERE message_search MATCH '\"" + after +
                                           "\"'"),
                  1);
        EXPECT_EQ(committedCount(path, "SELECT COUNT(*) FROM message_search_pending"), 0);
        EXPECT_EQ(committedCount(path, "SELECT COUNT(*) FROM message_code_pending"), 0);
        auto state = store->readState(channel.id);
        ASSERT_TRUE(state);
        EXPECT_EQ(state->unreadCount, expected);
    }
    std::vector<std::string> texts = storedTexts(channel.id);
    EXPECT_EQ(texts, (std::vector<std::string>{"before 0", "after 0", "before 1", "after 1"}));
}

// SQLite rolls the whole transaction back when a write fails on a full disk or an I/O
// error (here injected for the line "lost"): a private conversation the group opened is
// gone with it, and the peer's later lines must not go to an id no saved record names,
// where the next start would never find them.
TEST_F(BouncerServiceLineGroupTest, AGroupRolledBackWholeTakesThePrivateConversationItOpenedWithIt) {
    velkin::testing::executeOnFile(path,
               "CREATE TRIGGER lose_group BEFORE INSERT ON messages WHEN NEW.text = 'lost' "
               "BEGIN SELECT RAISE(ROLLBACK, 'disk full'); END");
    const auto fromCarol = [&](const std::string& text) {
        return service->receiveDirectMessage(config.id, "carol", text, "2026-03-04T05:06:07.890Z", false, std::nullopt,
                                             std::nullopt);
    };
    Status stored = *service->storeLineGroup([&] {
        ASSERT_TRUE(fromCarol("hello"));
        EXPECT_FALSE(receive("lost"));
    });
    EXPECT_FALSE(stored);
    ASSERT_TRUE(fromCarol("still there?"));

    service->shutdown();
    service.reset();
    loop.runReady();
    auto restarted = BouncerService::create(*store, loop, false);
    ASSERT_TRUE(restarted) << restarted.error().description;
    service = testing::ServiceInTurns(std::move(*restarted), *store);
    const auto direct = stateOf(config.id).directMessages;
    ASSERT_EQ(direct.size(), 1u);
    EXPECT_EQ(direct.front().nickname, "carol");
    EXPECT_EQ(storedTexts(direct.front().id), std::vector<std::string>{"still there?"});
}

// The group's transaction is gone once SQLite rolled it back whole: a later line of the
// group fails as well, rather than being committed alone behind the group's back while the
// group is reported as not stored and the line's notification is dropped with it.
TEST_F(BouncerServiceLineGroupTest, LinesAfterAGroupRolledBackWholeAreNotCommittedAlone) {
    velkin::testing::executeOnFile(path,
               "CREATE TRIGGER lose_group BEFORE INSERT ON messages WHEN NEW.text = 'lost' "
               "BEGIN SELECT RAISE(ROLLBACK, 'disk full'); END");
    Status later;
    Status stored = *service->storeLineGroup([&] {
        ASSERT_TRUE(receive("before"));
        EXPECT_FALSE(receive("lost"));
        later = receive("after");
    });
    ASSERT_FALSE(stored);
    EXPECT_FALSE(later);
    EXPECT_EQ(committedLines(), 0);
    EXPECT_TRUE(storedTexts(channel.id).empty());
    EXPECT_EQ(journalledMessages(), 0u);
    EXPECT_TRUE(candidates.empty());
    auto state = store->readState(channel.id);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->unreadCount, 0);

    ASSERT_TRUE(receive("next"));
    EXPECT_EQ(committedLines(), 1);
    EXPECT_EQ(candidates.size(), 1u);
}

// The search index refuses a group's lines at its commit (injected for lines about zebras):
// they are stored and reported all the same, a later group is found at once, and the loop
// indexes the refused lines once the index takes them again, without waiting for another
// group or a restart.
TEST_F(BouncerServiceLineGroupTest, LinesTheIndexRefusedAtTheCommitAreFoundOnceTheLoopCatchesUp) {
    using namespace std::chrono_literals;
    velkin::testing::executeOnFile(path,
               "CREATE TRIGGER refuse_index BEFORE DELETE ON message_search_pending WHEN (SELECT text FROM messages "
               "WHERE id = OLD.message_id) LIKE 'zebra%' BEGIN SELECT RAISE(ABORT, 'index refused'); END");
    auto found = [&](const std::string& words) -> std::size_t {
        store::HistorySearchQuery query;
        query.expression = store::HistorySearchQuery::matchExpression(words);
        auto page = service->search(query);
        EXPECT_TRUE(page) << page.error().description;
        return page ? page->results.size() : 0;
    };
    auto pending = [&] { return committedCount(path, "SELECT COUNT(*) FROM message_search_pending"); };

    ASSERT_TRUE(*service->storeLineGroup([&] {
        for (const char* text : {"zebra one", "zebra two"}) ASSERT_TRUE(receive(text));
    }));
    EXPECT_EQ(committedLines(), 2);
    EXPECT_EQ(journalledMessages(), 2u);
    EXPECT_EQ(found("zebra"), 0u);
    ASSERT_TRUE(*service->storeLineGroup([&] { ASSERT_TRUE(receive("lion")); }));
    EXPECT_EQ(found("lion"), 1u);

    // However long the index refuses them, they stay queued; then the catch-up finds them
    // within its longest wait.
    loop.advance(10min);
    EXPECT_EQ(found("zebra"), 0u);
    EXPECT_EQ(pending(), 2);
    velkin::testing::executeOnFile(path, "DROP TRIGGER refuse_index");
    loop.advance(60s);
    EXPECT_EQ(found("zebra"), 2u);
    EXPECT_EQ(pending(), 0);
}

TEST_F(BouncerServiceLineGroupTest, GroupInsideAGroupJoinsTheOuterOne) {
    Status stored = *service->storeLineGroup([&] {
        ASSERT_TRUE(receive("outer"));
        ASSERT_TRUE(*service->storeLineGroup([&] { ASSERT_TRUE(receive("inner")); }));
        EXPECT_EQ(committedLines(), 0);
        EXPECT_EQ(journalledMessages(), 0u);
    });
    ASSERT_TRUE(stored);
    EXPECT_EQ(committedLines(), 2);
    EXPECT_EQ(journalledMessages(), 2u);
}

TEST_F(BouncerServiceLineGroupTest, LinesOutsideAGroupAreCommittedOneByOne) {
    ASSERT_TRUE(receive("alone"));
    EXPECT_EQ(committedLines(), 1);
    EXPECT_EQ(journalledMessages(), 1u);
    EXPECT_EQ(candidates.size(), 1u);
}

}  // namespace
}  // namespace velkin::service
