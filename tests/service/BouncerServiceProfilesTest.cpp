// Profiles beside private conversations: whom the service follows, what the snapshot and
// the long poll carry, and that only real changes wake a waiting device.

#include "core/service/BouncerService.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "service/BouncerServiceLiveFixture.h"
#include "support/StateReference.h"

namespace velkin::service {
namespace {

using ircext::UserProfile;

class BouncerServiceProfilesTest : public testing::BouncerServiceLiveFixture {
protected:
    store::DirectConversation maya = saved("maya");
    store::DirectConversation bob = saved("bob");
    store::DirectConversation bobInbox = saved("BOB", true);
    store::DirectConversation own = saved("Velkin");

    static store::DirectConversation saved(std::string nickname, bool collisionInbox = false) {
        return store::DirectConversation{newID(), "", std::move(nickname), collisionInbox, std::nullopt};
    }

    // Connected with WHOX and MONITOR; maya is the only partner worth following.
    void SetUp() override {
        BouncerServiceLiveFixture::SetUp();
        connect({maya, bob, bobInbox, own});
        server.send(":irc.test 005 velkin WHOX MONITOR=10 :are supported");
        ASSERT_TRUE(server.expectLine("MONITOR + maya"));
    }

    std::size_t profileEntries(const std::string& id) {
        std::size_t count = 0;
        for (const auto& entry : service->syncJournal().entries())
            if (auto* profiles = std::get_if<SyncJournal::Profiles>(&entry.change); profiles && profiles->conversationId == id)
                ++count;
        return count;
    }

    Result<BouncerSync> settleSync(BouncerService::SyncPoll poll) { return settle(std::move(poll.future)); }

    std::optional<std::vector<UserProfile>> snapshotProfiles(const std::string& id) {
        auto state = service->state(id);
        EXPECT_TRUE(state);
        return state ? state->profiles : std::nullopt;
    }
};

TEST_F(BouncerServiceProfilesTest, SnapshotAndSyncCarryThePartnersProfile) {
    const auto bobEntries = profileEntries(bob.id);
    // Nothing known yet: an empty list, and the partner and the own nickname are looked up.
    EXPECT_EQ(snapshotProfiles(maya.id), std::vector<UserProfile>{});
    ASSERT_TRUE(server.expectLine("WHO maya %tcuhnfar,1"));
    EXPECT_EQ(snapshotProfiles(channel.id), std::nullopt);
    EXPECT_EQ(snapshotProfiles(config.id), std::nullopt);
    // Inboxes, shared nicknames and the own nickname are nobody's partner.
    EXPECT_EQ(snapshotProfiles(bob.id), std::vector<UserProfile>{});
    EXPECT_EQ(snapshotProfiles(own.id), std::vector<UserProfile>{});

    auto first = settleSync(service->sync(maya.id, std::nullopt));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->profiles, std::vector<UserProfile>{});
    auto parked = service->sync(maya.id, first->cursor);
    ASSERT_TRUE(parked.id);
    server.send(":irc.test 354 velkin 1 * ~m host.m maya H 0 :Maya <maya@example.org>");
    server.send(":irc.test 315 velkin maya :End of WHO");
    auto woken = settleSync(std::move(parked));
    ASSERT_TRUE(woken);
    EXPECT_FALSE(woken->reset);
    ASSERT_TRUE(woken->profiles);
    ASSERT_EQ(woken->profiles->size(), 1u);
    EXPECT_EQ((*woken->profiles)[0].nickname, "maya");
    EXPECT_EQ((*woken->profiles)[0].realname, "Maya <maya@example.org>");
    EXPECT_TRUE((*woken->profiles)[0].avatars);
    // Devices read it under "profiles", after "members" would be and before "typing".
    const auto text = boost::json::serialize(velkin::testing::referenceJSON(*woken));
    EXPECT_NE(text.find(R"("profiles":[{"nickname":"maya","away":false,"username":"~m")"), std::string::npos) << text;
    EXPECT_LT(text.find("\"profiles\""), text.find("\"typing\"")) << text;

    // The own nickname comes second once looked up; the same answer again wakes nobody.
    loop.advance(std::chrono::seconds(2));
    ASSERT_TRUE(server.expectLine("WHO velkin %tcuhnfar,2"));
    server.send(":irc.test 354 velkin 2 * ~v host.v velkin H acct :Me");
    server.send(":irc.test 315 velkin velkin :End of WHO");
    auto withOwn = settleSync(service->sync(maya.id, woken->cursor));
    ASSERT_TRUE(withOwn && withOwn->profiles);
    ASSERT_EQ(withOwn->profiles->size(), 2u);
    EXPECT_EQ((*withOwn->profiles)[1].account, "acct");
    auto quiet = service->sync(maya.id, withOwn->cursor);
    ASSERT_TRUE(quiet.id);
    // MONITOR presence reaches the profile.
    server.send(":irc.test 731 velkin :maya");
    auto offline = settleSync(std::move(quiet));
    ASSERT_TRUE(offline && offline->profiles);
    EXPECT_EQ((*offline->profiles)[0], (UserProfile{.nickname = "maya", .online = false}));

    // A list that never changed was never journalled again.
    EXPECT_EQ(profileEntries(bob.id), bobEntries);

    // A disconnected network shows nothing, and says so to waiting devices.
    auto waiting = service->sync(maya.id, offline->cursor);
    ASSERT_TRUE(service->disconnect(config.id));
    auto emptied = settleSync(std::move(waiting));
    ASSERT_TRUE(emptied && emptied->profiles);
    EXPECT_TRUE(emptied->profiles->empty());
}

}  // namespace
}  // namespace velkin::service
