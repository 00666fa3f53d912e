/*
 * Tests what a device is shown for a line: the preview's title, body and expiry, and the badge
 * count over chosen networks less the muted conversations. The first fixture feeds lines into the
 * service, runs the loop and keeps the push candidates it reports, which the tests hand back to
 * the push link for a preview. The second keeps the store on a file, so that SQL run through
 * another connection can break a commit or take a table away under the service. There the badge is
 * held against scannedBadge, which adds up the read states one by one.
 */
#include "core/service/BouncerService.h"

#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <set>

#include <gtest/gtest.h>

#include "core/push/PushNotifications.h"
#include "core/service/ConversationRequests.h"
#include "core/service/HistoryRequests.h"
#include "service/BouncerServiceFixture.h"
#include "support/StoreFile.h"
#include "support/TempDirectory.h"

namespace velkin::service {
namespace {

// One network with one channel; candidates keeps what the service reports in order, so back()
// belongs to the latest line.
class BouncerServicePushTest : public testing::BouncerServiceFixture {
protected:
    model::NetworkConfiguration config = network();
    // The member hides the fixture's function of the same name, so the call has to be qualified.
    model::ChannelConfiguration channel = BouncerServiceFixture::channel("#velkin");
    std::vector<push::PushCandidate> candidates;
    const std::string time = "2026-03-04T05:06:07.890Z";

    void SetUp() override {
        BouncerServiceFixture::SetUp();
        config.channels = {channel};
        build({config});
        service->listenForPushCandidates([this](const push::PushCandidate& candidate) { candidates.push_back(candidate); });
        // Expiry is reckoned from this clock: 1'700'000'000 plus 120 seconds gives the
        // 1'700'000'120 that the previews must carry.
        loop.setWallTime(platform::WallTime(std::chrono::seconds(1'700'000'000)));
    }

    // Stores one line and returns its candidate. A line without a mention yields one too, so the
    // list must grow by exactly one whatever the flag says.
    push::PushCandidate channelLine(const std::string& sender, const std::string& text, bool mention = false) {
        auto before = candidates.size();
        EXPECT_TRUE(service->receiveChannelMessage(config.id, channel.id, model::IRCUserIdentity{sender}, text, time,
                                                   mention, false, model::MessageKind::plain, std::nullopt));
        loop.runReady();
        EXPECT_EQ(candidates.size(), before + 1);
        // A failed EXPECT does not leave the function, so an empty list has to be ruled out before
        // back().
        return candidates.empty() ? push::PushCandidate{} : candidates.back();
    }
};

TEST_F(BouncerServicePushTest, PreviewOfChannelLines) {
    // Formatting bytes are stripped from sender and text; where nothing visible is left, a
    // fallback name and "New message" stand in. The long line is cut to 997 letters plus an
    // ellipsis of three UTF-8 bytes, 1000 bytes in all. Literals are split after "\x01" and "\x03"
    // because a hex escape would otherwise swallow the hex digits that follow it.
    struct Case {
        std::string sender, text, title, body;
    } cases[] = {
        {"maya", "hello \x02world\x02", "maya in #velkin", "hello world"},
        {"maya", "\x01" "ACTION waves\x01", "maya in #velkin", "* maya waves"},
        {"\x01\x02", "\x03" "04 \x02", "Elvane in #velkin", "New message"},
        {"maya", std::string(1200, 'x'), "maya in #velkin", std::string(997, 'x') + "\u2026"},
    };
    for (const auto& c : cases) {
        auto preview = service->pushLink().preview(channelLine(c.sender, c.text, true));
        ASSERT_TRUE(preview) << preview.error().description;
        EXPECT_EQ(preview->title, c.title);
        EXPECT_EQ(preview->subtitle, "irc.example.net");
        EXPECT_EQ(preview->body, c.body);
        EXPECT_EQ(preview->expiresAt, 1'700'000'120);
    }
}

TEST_F(BouncerServicePushTest, PreviewOfAPrivateLineAndRefusals) {
    ASSERT_TRUE(service->receiveDirectMessage(config.id, "maya", "psst", time, false, std::nullopt, std::nullopt));
    loop.runReady();
    ASSERT_FALSE(candidates.empty());
    auto direct = candidates.back();
    EXPECT_TRUE(direct.direct);
    auto preview = service->pushLink().preview(direct);
    ASSERT_TRUE(preview);
    EXPECT_EQ(preview->title, "maya");
    EXPECT_EQ(preview->body, "psst");

    // Each refusal starts from a copy of the good candidate with one field changed, so the error
    // can only come from that field. The network's own id is a scope with stored lines but neither
    // a channel nor a private conversation.
    auto status = direct;
    status.conversationId = config.id;
    EXPECT_TRUE(testing::failsWith(service->pushLink().preview(status), 400, "Choose a saved conversation on this network."));
    auto unknown = direct;
    unknown.networkId = newID();
    EXPECT_TRUE(testing::failsWith(service->pushLink().preview(unknown), 409, "Unknown network."));
    auto gone = direct;
    gone.messageId += 1000;
    EXPECT_TRUE(testing::failsWith(service->pushLink().preview(gone), 409, "This message is no longer available."));
}

TEST_F(BouncerServicePushTest, BadgeCountsChannelMentionsAndEveryPrivateLine) {
    channelLine("maya", "plain");
    channelLine("maya", "velkin: look", true);
    ASSERT_TRUE(service->receiveDirectMessage(config.id, "maya", "one", time, false, std::nullopt, std::nullopt));
    ASSERT_TRUE(service->receiveDirectMessage(config.id, "maya", "two", time, false, std::nullopt, std::nullopt));
    loop.runReady();
    // The last candidate is the private line "two", so this is the id of maya's conversation.
    auto direct = candidates.back().conversationId;

    // One mention and two private lines make 3; the plain channel line adds nothing. Muting the
    // private conversation leaves 1, muting the channel leaves 2.
    EXPECT_EQ(service->pushLink().badge({config.id}, {}), 3);
    EXPECT_EQ(service->pushLink().badge({config.id}, {direct}), 1);
    EXPECT_EQ(service->pushLink().badge({config.id}, {channel.id}), 2);
    EXPECT_EQ(service->pushLink().badge({}, {}), 0);
    EXPECT_EQ(service->pushLink().badge({newID()}, {}), 0);
}

// The badge as a read of every conversation's state gives it, in the saved order: what the
// running totals must always equal.
Result<std::int64_t> scannedBadge(store::Store& store, const std::set<std::string>& networkIds,
                                  const std::set<std::string>& muted) {
    constexpr std::int64_t limit = 9999;
    auto configs = store.networks();
    if (!configs) return configs.error();
    std::int64_t total = 0;
    for (const auto& config : *configs) {
        if (!networkIds.contains(config.id)) continue;
        // Channels come before private conversations, and the flag says which of the two counts
        // applies. The order matters because the scan may stop early.
        std::vector<std::pair<std::string, bool>> scopes;
        for (const auto& channel : config.channels) scopes.emplace_back(channel.id, true);
        auto direct = store.directConversations(config.id);
        if (!direct) return direct.error();
        for (const auto& conversation : *direct) scopes.emplace_back(conversation.id, false);
        for (const auto& [scope, channel] : scopes) {
            // A muted conversation is skipped before its state is read, so a state that cannot be
            // read does no harm while muted.
            if (muted.contains(scope)) continue;
            auto state = store.readState(scope);
            if (!state) return state.error();
            total += (channel ? state->notificationMentionCount : state->notificationCount).value_or(0);
            // Stopping here, not capping at the end, means that states after this point are never
            // read and cannot fail the scan.
            if (total >= limit) return limit;
        }
    }
    return total;
}

// Two networks on a store file (so that a group's commit can be made to fail from outside).
class BouncerServiceBadgeTotalsTest : public testing::BouncerServiceFixture {
protected:
    velkin::testing::TempDirectory folder;
    // Built from folder, which therefore has to be declared first.
    std::string path = (folder / "history.sqlite3").string();
    model::NetworkConfiguration first = network(), second = network("irc.example.org");
    const std::string time = "2026-03-04T05:06:07.890Z";

    void SetUp() override {
        // The file store is put in place before build, so that the service writes to the same
        // database that the tests alter through path.
        auto opened = store::Store::open(path);
        ASSERT_TRUE(opened) << opened.error().description;
        store = std::move(*opened);
        first.channels = {channel("#one"), channel("#two")};
        second.channels = {channel("#three")};
        build({first, second});
    }

    // The mention flag alone decides whether the line counts as one; the text is not consulted
    // here. The status is returned unchecked because some callers expect a failure.
    Status channelLine(const model::NetworkConfiguration& config, std::size_t index, const std::string& text,
                       bool mention) {
        return service->receiveChannelMessage(config.id, config.channels[index].id, model::IRCUserIdentity{"maya"},
                                              text, time, mention, false, model::MessageKind::plain, std::nullopt);
    }
    Status privateLine(const model::NetworkConfiguration& config, const std::string& sender, const std::string& text) {
        return service->receiveDirectMessage(config.id, sender, text, time, false, std::nullopt, std::nullopt);
    }
    // Gives an empty string when no conversation with that nickname is open, which the failed
    // group step relies on.
    std::string directId(const model::NetworkConfiguration& config, const std::string& nickname) {
        auto list = store->directConversations(config.id);
        EXPECT_TRUE(list);
        for (const auto& conversation : list ? *list : std::vector<store::DirectConversation>{})
            if (conversation.nickname == nickname) return conversation.id;
        return "";
    }
    std::int64_t newest(const std::string& scope) {
        auto lines = stored(scope);
        return lines.empty() ? 0 : lines.back().id;
    }
};

// After every change of the read states or of the conversation lists, the badge from the
// running totals equals the scan of every conversation, for every choice of networks and
// muted conversations.
TEST_F(BouncerServiceBadgeTotalsTest, BadgeFromTotalsEqualsTheScanAfterEveryChange) {
    const auto mentions = [&](const model::NetworkConfiguration& config, std::size_t index, int lines) {
        for (int i = 0; i < lines; ++i)
            if (auto stored = channelLine(config, index, "velkin: " + std::to_string(i), true); !stored) return stored;
        return Status{};
    };
    // The steps return void because the ASSERT macros need that; a failed ASSERT leaves only its
    // own step.
    struct Step {
        std::string name;
        std::function<void()> run;
    };
    // The order is part of the test: each step works on what the earlier ones stored, such as the
    // conversation with zoe that is opened here and closed later.
    std::vector<Step> steps = {
        {"nothing counted yet", [] {}},
        {"mentions and plain lines",
         [&] {
             EXPECT_TRUE(mentions(first, 0, 3));
             EXPECT_TRUE(channelLine(first, 0, "plain", false));
             EXPECT_TRUE(channelLine(second, 0, "velkin: there", true));
         }},
        {"private lines open conversations",
         [&] {
             // With the 3 and 1 mentions of the step before, these four lines bring the badge for
             // both networks to 8.
             EXPECT_TRUE(privateLine(first, "maya", "one"));
             EXPECT_TRUE(privateLine(first, "maya", "two"));
             EXPECT_TRUE(privateLine(first, "zoe", "three"));
             EXPECT_TRUE(privateLine(second, "maya", "four"));
         }},
        {"read through the newest line",
         [&] {
             auto marked = service->markRead({first.channels[0].id, newest(first.channels[0].id)});
             loop.runReady();
             EXPECT_TRUE(marked.peek() && *marked.peek());
         }},
        {"read behind the newest line",
         [&] {
             const auto maya = directId(first, "maya");
             // Marking up to just before the newest id leaves that one line unread, so the total
             // must shrink without falling to zero.
             auto marked = service->markRead({maya, newest(maya) - 1});
             loop.runReady();
             EXPECT_TRUE(marked.peek() && *marked.peek());
         }},
        {"a failed group drops every cached state",
         [&] {
             // RAISE(ROLLBACK) undoes the whole transaction and not just the one insert, so the
             // lines stored earlier in the group are lost with it.
             velkin::testing::executeOnFile(path, "CREATE TRIGGER lose_group BEFORE INSERT ON messages WHEN NEW.text = 'lost' "
                              "BEGIN SELECT RAISE(ROLLBACK, 'disk full'); END");
             std::optional<Status> outcome;
             service->queueLineGroup(
                 [&] {
                     EXPECT_TRUE(mentions(first, 1, 2));
                     EXPECT_TRUE(privateLine(first, "ghost", "gone with the group"));
                     EXPECT_FALSE(channelLine(second, 0, "lost", true));
                     return std::size_t{1};
                 },
                 [&](const Status& stored) { outcome = stored; });
             loop.runReady();
             ASSERT_TRUE(outcome);
             EXPECT_FALSE(*outcome);
             // The conversation opened inside the group has to vanish along with its line.
             EXPECT_EQ(directId(first, "ghost"), "");
             velkin::testing::executeOnFile(path, "DROP TRIGGER lose_group");
         }},
        {"lines after the failed group", [&] { EXPECT_TRUE(mentions(first, 1, 2)); }},
        {"a private conversation closed",
         [&] { EXPECT_TRUE(service->closeConversation({first.id, directId(first, "zoe")})); }},
        {"a channel closed", [&] { EXPECT_TRUE(service->closeConversation({first.id, first.channels[1].id})); }},
        {"a channel joined", [&] {
             EXPECT_TRUE(service->join({second.id, "#four", std::nullopt}));
             auto saved = store->networks();
             ASSERT_TRUE(saved);
             // The new channel's id is known only from the saved configuration. Networks are saved
             // in the order given to build, so the second is last.
             second = saved->back();
             ASSERT_EQ(second.channels.size(), 2u);
             EXPECT_TRUE(mentions(second, 1, 2));
         }},
        {"past the limit", [&] {
             // One transaction spares a commit for each of the 10'000 lines, which alone exceed
             // the limit of 9999.
             ASSERT_TRUE(store->beginGroup());
             EXPECT_TRUE(mentions(second, 1, 10'000));
             EXPECT_TRUE(store->commitGroup());
         }},
        {"a network removed", [&] { EXPECT_TRUE(service->removeNetwork(first.id)); }},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        step.run();
        std::vector<std::string> conversations;
        // Gathered afresh after each step, since steps open and close conversations and replace
        // second.
        for (const auto& config : {first, second}) {
            for (const auto& channel : config.channels) conversations.push_back(channel.id);
            auto direct = store->directConversations(config.id);
            ASSERT_TRUE(direct);
            for (const auto& conversation : *direct) conversations.push_back(conversation.id);
        }
        const std::vector<std::set<std::string>> selections = {{first.id}, {second.id}, {first.id, second.id}, {newID()}};
        // Nobody muted, an id nobody has, and a network's id, which must not mute its
        // conversations. Each conversation alone and all together follow: with the three channels
        // of the first step that makes 7 sets, times 4 selections, 28 comparisons.
        std::vector<std::set<std::string>> mutes = {{}, {newID()}, {first.id}};
        for (const auto& conversation : conversations) mutes.push_back({conversation});
        mutes.emplace_back(conversations.begin(), conversations.end());
        for (const auto& selection : selections)
            for (const auto& muted : mutes) {
                auto badge = service->pushLink().badge(selection, muted);
                auto scanned = scannedBadge(*store, selection, muted);
                ASSERT_TRUE(badge && scanned);
                EXPECT_EQ(*badge, *scanned);
            }
    }
    EXPECT_EQ(service->pushLink().badge({second.id}, {}), 9999);
}

// A state that cannot be counted fails the badge where the scan would have reached it: a
// badge already full before it is still given.
TEST_F(BouncerServiceBadgeTotalsTest, AStateThatCannotBeCountedFailsTheBadgeWhereTheScanWould) {
    ASSERT_TRUE(store->beginGroup());
    // More than 9999 mentions, so the first network fills the badge before the second is reached.
    for (int i = 0; i < 10'000; ++i) ASSERT_TRUE(channelLine(first, 0, "velkin: " + std::to_string(i), true));
    ASSERT_TRUE(channelLine(second, 0, "velkin: there", true));
    ASSERT_TRUE(store->commitGroup());
    // A failed group drops every cached state; the first network's is counted again.
    velkin::testing::executeOnFile(path, "CREATE TRIGGER lose_group BEFORE INSERT ON messages WHEN NEW.text = 'lost' "
                     "BEGIN SELECT RAISE(ROLLBACK, 'disk full'); END");
    ASSERT_TRUE(store->beginGroup());
    EXPECT_FALSE(channelLine(second, 0, "lost", true));
    EXPECT_FALSE(store->commitGroup());
    // This read caches the first channel's state again, while the second network's stays uncached.
    // Once the table is renamed, only the first can still be answered.
    ASSERT_TRUE(store->readState(first.channels[0].id));
    ASSERT_FALSE(store->readStateCached(second.channels[0].id));
    // Taken away by a connection of its own: the next count fails.
    velkin::testing::executeOnFile(path, "ALTER TABLE read_positions RENAME TO read_positions_gone");
    for (const auto& selection : std::vector<std::set<std::string>>{{first.id, second.id}, {second.id}}) {
        auto scanned = scannedBadge(*store, selection, {});
        auto badge = service->pushLink().badge(selection, {});
        ASSERT_EQ(bool(badge), bool(scanned));
        if (badge)
            EXPECT_EQ(*badge, *scanned);
        else
            EXPECT_EQ(badge.error().description, scanned.error().description);
    }
    // The loop would also pass if badge and scan were wrong in the same way, so the two outcomes
    // are pinned here.
    EXPECT_EQ(service->pushLink().badge({first.id, second.id}, {}), 9999);
    EXPECT_FALSE(service->pushLink().badge({second.id}, {}));
}

}  // namespace
}  // namespace velkin::service
