#include "core/service/BouncerService.h"

#include <sqlite3.h>

#include <utility>

#include <gtest/gtest.h>

#include "core/irc/IRCTransport.h"
#include "core/push/PushCandidate.h"
#include "core/service/LineGroupQueue.h"
#include "service/BouncerServiceFixture.h"
#include "support/FakeIRCServer.h"
#include "support/StoreFile.h"
#include "support/TempDirectory.h"

namespace velkin::service {
namespace {

// Rows of one column read through a connection of its own, which sees only committed rows.
std::vector<std::string> committedTexts(const std::string& path, const std::string& sql) {
    std::vector<std::string> texts;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK)
            while (sqlite3_step(statement) == SQLITE_ROW)
                texts.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
        sqlite3_finalize(statement);
    }
    sqlite3_close_v2(db);
    return texts;
}

// Several networks, each connected to a scripted server of its own and joined to "#velkin",
// on a store file so that what is committed can be told apart from what is only written.
class BouncerServiceReadGroupsTest : public testing::BouncerServiceFixture {
protected:
    velkin::testing::TempDirectory folder;
    std::string path = (folder / "history.sqlite3").string();
    std::vector<std::unique_ptr<velkin::testing::FakeIRCServer>> servers;
    std::vector<model::NetworkConfiguration> configs;
    std::vector<push::PushCandidate> candidates;

    void SetUp() override {
        auto opened = store::Store::open(path);
        ASSERT_TRUE(opened) << opened.error().description;
        store = std::move(*opened);
    }

    void connect(std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            servers.push_back(std::make_unique<velkin::testing::FakeIRCServer>(loop));
            auto config = network("127.0.0.1");
            config.port = servers.back()->port();
            config.tls = false;
            config.enabled = true;
            config.channels = {channel("#velkin")};
            configs.push_back(config);
        }
        build(configs);
        service->listenForPushCandidates([this](const push::PushCandidate& candidate) { candidates.push_back(candidate); });
        service->startEnabledNetworks();
        for (std::size_t i = 0; i < count; ++i) {
            auto& server = *servers[i];
            ASSERT_TRUE(server.waitForClient());
            ASSERT_TRUE(server.expectLine("CAP LS 302"));
            server.send("CAP * LS :");
            ASSERT_TRUE(server.expectLine("CAP END"));
            server.send(":irc.test 001 velkin :Welcome");
            ASSERT_TRUE(server.expectLine("JOIN #velkin"));
            server.send(":velkin!u@h JOIN #velkin");
        }
        ASSERT_TRUE(loop.runUntil([&] {
            for (const auto& config : configs)
                if (channelStatus(config) != "joined") return false;
            return true;
        }));
    }

    std::string channelStatus(const model::NetworkConfiguration& config) {
        for (const auto& state : stateOf(config.id).channels)
            if (state.id == config.channels.front().id) return std::string(model::wireName(state.status));
        return "";
    }

    std::vector<std::string> committed(const model::NetworkConfiguration& config) {
        return committedTexts(path, "SELECT text FROM messages WHERE scope='" + config.channels.front().id +
                                        "' AND sender = 'maya' ORDER BY id");
    }

    // The lines of the tests' sender, leaving out what the service stores itself (joins,
    // statuses).
    std::vector<std::string> committedEverywhere() {
        return committedTexts(path, "SELECT text FROM messages WHERE sender = 'maya' ORDER BY id");
    }

    // Whether any device was told of a line with this text.
    bool journalled(const std::string& text) const {
        for (const auto& entry : service->syncJournal().entries())
            if (const auto* message = std::get_if<SyncJournal::Message>(&entry.change);
                message && message->message.text == text)
                return true;
        return false;
    }

    std::size_t journalledMessages() const {
        std::size_t count = 0;
        for (const auto& entry : service->syncJournal().entries())
            count += std::holds_alternative<SyncJournal::Message>(entry.change);
        return count;
    }
};

// Reads of several networks that are ready in the same turn are stored by one commit: the
// first moment any of their lines is durable, all of them are.
TEST_F(BouncerServiceReadGroupsTest, ReadsReadyInOneTurnAreCommittedTogether) {
    connect(3);
    const std::size_t before = journalledMessages();
    for (std::size_t i = 0; i < servers.size(); ++i)
        servers[i]->send(":maya!m@h PRIVMSG #velkin :from network " + std::to_string(i));
    ASSERT_TRUE(loop.runUntil([&] { return !committedEverywhere().empty(); }));
    EXPECT_EQ(committedEverywhere().size(), 3u) << "one commit for the reads of the turn";
    for (std::size_t i = 0; i < servers.size(); ++i)
        EXPECT_EQ(committed(configs[i]), std::vector<std::string>{"from network " + std::to_string(i)});
    EXPECT_EQ(journalledMessages() - before, 3u);
    for (const auto& config : configs) EXPECT_EQ(stateOf(config.id).status, model::ConnectionStatus::connected);
}

// SQLite rolls the shared group back whole (injected for the line "lost" of the first
// network): every network whose lines were in it ends as a failed store ends a connection,
// and no device hears of any of its lines.
TEST_F(BouncerServiceReadGroupsTest, ASharedGroupRolledBackFailsEveryNetworkInItAndReportsNothing) {
    connect(2);
    velkin::testing::executeOnFile(path,
               "CREATE TRIGGER lose_group BEFORE INSERT ON messages WHEN NEW.text = 'lost' "
               "BEGIN SELECT RAISE(ROLLBACK, 'disk full'); END");
    servers[0]->send(":maya!m@h PRIVMSG #velkin :lost");
    servers[1]->send(":maya!m@h PRIVMSG #velkin :beside it");
    ASSERT_TRUE(loop.runUntil([&] {
        return stateOf(configs[0].id).status == model::ConnectionStatus::error && stateOf(configs[1].id).status == model::ConnectionStatus::error;
    }));
    // Which of the two the loop read first decides whether the other's line failed itself
    // or its group's commit failed; either way it is a storage failure.
    for (const auto& config : configs) {
        auto state = stateOf(config.id);
        ASSERT_TRUE(state.error);
        EXPECT_TRUE(state.error->starts_with("Cannot persist ")) << *state.error;
    }
    EXPECT_TRUE(committedEverywhere().empty());
    EXPECT_FALSE(journalled("beside it"));
    EXPECT_TRUE(candidates.empty());
}

// The group's commit fails after one read's lines were all stored in it: that read learns
// the failure as well, as it would have from a commit of its own, and nothing is reported.
TEST_F(BouncerServiceReadGroupsTest, EveryReadOfAFailedGroupLearnsItsFailure) {
    connect(2);
    velkin::testing::executeOnFile(path,
               "CREATE TRIGGER lose_group BEFORE INSERT ON messages WHEN NEW.text = 'lost' "
               "BEGIN SELECT RAISE(ROLLBACK, 'disk full'); END");
    const auto receiveOn = [&](const model::NetworkConfiguration& config, const std::string& text) {
        return service->receiveChannelMessage(config.id, config.channels.front().id, model::IRCUserIdentity{"maya"},
                                              text, "2026-03-04T05:06:07.890Z", true, false, model::MessageKind::plain,
                                              std::nullopt);
    };
    std::vector<std::optional<Status>> outcomes(2);
    service->queueLineGroup(
        [&] {
            EXPECT_TRUE(receiveOn(configs[1], "fine on its own"));
            return std::size_t{1};
        },
        [&](const Status& stored) { outcomes[1] = stored; });
    service->queueLineGroup(
        [&] {
            EXPECT_FALSE(receiveOn(configs[0], "lost"));
            return std::size_t{1};
        },
        [&](const Status& stored) { outcomes[0] = stored; });
    loop.runReady();
    for (const auto& outcome : outcomes) {
        ASSERT_TRUE(outcome);
        EXPECT_FALSE(*outcome);
    }
    EXPECT_TRUE(committedEverywhere().empty());
    EXPECT_FALSE(journalled("fine on its own"));
    EXPECT_TRUE(candidates.empty()) << "a mention of a failed group is never pushed";
}

// A read full of short lines is delivered a bounded number of lines per turn: each group
// commits at most that many, and the lines keep their order across the turns.
TEST_F(BouncerServiceReadGroupsTest, ALongReadIsDeliveredAcrossTurnsInOrder) {
    connect(1);
    constexpr std::size_t count = 3 * irc::IRCTransport::linesPerTurn + 7;
    std::string burst;
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < count; ++i) {
        expected.push_back("l" + std::to_string(i));
        burst += ":maya PRIVMSG #velkin :" + expected.back() + "\r\n";
    }
    ASSERT_LE(burst.size(), 16384u) << "one read of the connection";
    servers[0]->sendRaw(burst);

    std::vector<std::size_t> steps;
    ASSERT_TRUE(loop.runUntil([&] {
        auto now = committed(configs[0]).size();
        if (now != (steps.empty() ? 0 : steps.back())) steps.push_back(now);
        return now == count;
    }));
    ASSERT_GE(steps.size(), 4u);
    std::size_t before = 0;
    for (auto step : steps) {
        EXPECT_LE(step - before, irc::IRCTransport::linesPerTurn);
        before = step;
    }
    EXPECT_EQ(committed(configs[0]), expected);
    EXPECT_EQ(stateOf(configs[0].id).status, model::ConnectionStatus::connected);
}

// Reads waiting for their group hold no transaction open: a write that does not come from
// a read (a request's, a timer's) is durable when it returns, not part of a later commit.
TEST_F(BouncerServiceReadGroupsTest, AWriteBesideQueuedReadsIsDurableWhenItReturns) {
    connect(1);
    const auto& config = configs[0];
    const auto receive = [&](const std::string& text) {
        return service->receiveChannelMessage(config.id, config.channels.front().id, model::IRCUserIdentity{"maya"},
                                              text, "2026-03-04T05:06:07.890Z", false, false, model::MessageKind::plain,
                                              std::nullopt);
    };
    std::optional<Status> outcome;
    service->queueLineGroup(
        [&] {
            EXPECT_TRUE(receive("read"));
            EXPECT_EQ(committed(config), std::vector<std::string>{"request"});
            return std::size_t{1};
        },
        [&](const Status& stored) { outcome = stored; });
    ASSERT_TRUE(receive("request"));
    EXPECT_EQ(committed(config), std::vector<std::string>{"request"});
    EXPECT_FALSE(outcome);
    loop.runReady();
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(*outcome);
    EXPECT_EQ(committed(config), (std::vector<std::string>{"request", "read"}));
}

// However many reads are ready at once, a group stops at its bound of lines and the rest
// follow in later groups, in the order the reads came.
// A read whose lines spent a turn's budget ends its group: the reads queued behind it wait
// for the next one instead of holding the loop longer before the commit.
TEST_F(BouncerServiceReadGroupsTest, AGroupStopsTakingReadsOnceItsBudgetIsSpent) {
    connect(1);
    const auto& config = configs[0];
    std::size_t inCurrentGroup = 0;
    std::vector<std::size_t> groupSizes;
    for (int read = 0; read < 3; ++read) {
        service->queueLineGroup(
            [&, read] {
                if (read == 0) loop.advance(irc::IRCTransport::turnBudget);
                EXPECT_TRUE(service->receiveChannelMessage(config.id, config.channels.front().id,
                                                           model::IRCUserIdentity{"maya"}, std::to_string(read),
                                                           "2026-03-04T05:06:07.890Z", false, false, model::MessageKind::plain,
                                                           std::nullopt));
                ++inCurrentGroup;
                return std::size_t{1};
            },
            [&](const Status& outcome) {
                EXPECT_TRUE(outcome);
                if (inCurrentGroup) groupSizes.push_back(std::exchange(inCurrentGroup, 0));
            });
    }
    loop.runReady();
    EXPECT_EQ(groupSizes, (std::vector<std::size_t>{1, 2}));
    EXPECT_EQ(committed(config), (std::vector<std::string>{"0", "1", "2"}));
}

TEST_F(BouncerServiceReadGroupsTest, AGroupTakesABoundedNumberOfLines) {
    connect(1);
    const auto& config = configs[0];
    constexpr std::size_t perRead = 16;
    constexpr std::size_t reads = 3 * LineGroupQueue::linesPerGroup / perRead;
    std::size_t groupsWithReads = 0;
    std::size_t inCurrentGroup = 0;
    std::vector<std::size_t> groupSizes;
    std::vector<std::string> expected;
    std::size_t stored = 0;
    for (std::size_t read = 0; read < reads; ++read) {
        service->queueLineGroup(
            [&, read] {
                for (std::size_t i = 0; i < perRead; ++i) {
                    auto text = std::to_string(read) + "." + std::to_string(i);
                    EXPECT_TRUE(service->receiveChannelMessage(config.id, config.channels.front().id,
                                                               model::IRCUserIdentity{"maya"}, text,
                                                               "2026-03-04T05:06:07.890Z", false, false,
                                                               model::MessageKind::plain, std::nullopt));
                }
                inCurrentGroup += perRead;
                return perRead;
            },
            [&](const Status& outcome) {
                EXPECT_TRUE(outcome);
                ++stored;
                if (inCurrentGroup) {
                    groupSizes.push_back(inCurrentGroup);
                    ++groupsWithReads;
                    inCurrentGroup = 0;
                }
            });
        for (std::size_t i = 0; i < perRead; ++i) expected.push_back(std::to_string(read) + "." + std::to_string(i));
    }
    loop.runReady();
    EXPECT_EQ(stored, reads);
    ASSERT_EQ(groupsWithReads, 3u);
    for (auto size : groupSizes) EXPECT_EQ(size, LineGroupQueue::linesPerGroup);
    EXPECT_EQ(committed(config), expected);
}

// Events find their network by id through an index of the list's positions: it answers as
// a scan would while networks are removed (moving the later ones up) and added.
TEST_F(BouncerServiceReadGroupsTest, EventsFindTheirNetworkAfterOthersAreRemovedAndAdded) {
    for (int i = 0; i < 4; ++i) {
        auto config = network();
        config.channels = {channel("#velkin")};
        configs.push_back(config);
    }
    build(configs);
    const auto receiveOn = [&](const model::NetworkConfiguration& config, const std::string& text) {
        return service->receiveChannelMessage(config.id, config.channels.front().id, model::IRCUserIdentity{"maya"},
                                              text, "2026-03-04T05:06:07.890Z", false, false, model::MessageKind::plain,
                                              std::nullopt);
    };
    for (const auto& config : configs) ASSERT_TRUE(receiveOn(config, "before"));
    ASSERT_TRUE(service->removeNetwork(configs[1].id));
    ASSERT_TRUE(service->removeNetwork(configs[0].id));
    model::NetworkRequest request;
    request.host = "irc.example.org";
    request.nick = "velkin";
    ASSERT_TRUE(service->addNetwork(request));

    EXPECT_FALSE(receiveOn(configs[0], "after"));
    EXPECT_FALSE(receiveOn(configs[1], "after"));
    for (std::size_t i = 2; i < configs.size(); ++i) {
        ASSERT_TRUE(receiveOn(configs[i], "after"));
        EXPECT_EQ(committed(configs[i]), (std::vector<std::string>{"before", "after"}));
    }
    EXPECT_EQ(service->state()->networks.size(), 3u);
}

}  // namespace
}  // namespace velkin::service
