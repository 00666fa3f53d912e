// Profiles of private partners against a real InspIRCd: MONITOR presence, the WHOX lookup
// of a partner sharing no channel, AWAY under extended-monitor, and a partner's roster
// profile, each reaching a device's parked long poll.

#include "core/service/BouncerService.h"

#include <algorithm>
#include <functional>

#include <gtest/gtest.h>

#include "core/channels/ChannelRequests.h"
#include "service/BouncerServiceInspIRCdFixture.h"
#include "support/IRCTestUser.h"

namespace velkin::service {
namespace {

using ircext::UserProfile;
using velkin::testing::IRCTestUser;

class BouncerServiceProfilesInspIRCdTest : public testing::BouncerServiceInspIRCdFixture {
protected:
    void SetUp() override {
        BouncerServiceInspIRCdFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        partner = std::make_unique<IRCTestUser>(
            loop, IRCTestUser::Options{.nick = "partner", .username = "pt", .realName = "Pat <Pat@Example.org>"});
        ASSERT_TRUE(partner->connect(server.port()));

        networkId = addServerNetwork();
        ASSERT_FALSE(networkId.empty());
        auto opened = service->openDirectMessage({networkId, "partner"});
        ASSERT_TRUE(opened) << opened.error().description;
        conversationId = opened->conversationId.value_or("");
        auto first = poll();
        ASSERT_TRUE(first);
        cursor = first->cursor;
    }

    std::unique_ptr<IRCTestUser> partner;
    std::string networkId;
    std::string conversationId;
    std::string cursor;

    std::optional<BouncerSync> poll() {
        auto parked = service->sync(conversationId, cursor.empty() ? std::nullopt : std::optional(cursor));
        std::optional<Result<BouncerSync>> result;
        parked.future.onSettled([&](Result<BouncerSync> settled) { result = std::move(settled); });
        if (!loop.runUntil([&] { return result.has_value(); }) || !*result) return std::nullopt;
        return std::move(**result);
    }

    // Polls as a device would until the partner's profile satisfies `done`. While nothing
    // arrives the manual clock moves on, so that paced WHO lookups go out.
    std::optional<UserProfile> awaitPartner(const std::function<bool(const UserProfile&)>& done) {
        // Shared: a poll still parked when this gives up settles later.
        auto result = std::make_shared<std::optional<Result<BouncerSync>>>();
        auto park = [&] {
            result = std::make_shared<std::optional<Result<BouncerSync>>>();
            service->sync(conversationId, cursor).future.onSettled([result](Result<BouncerSync> settled) {
                *result = std::move(settled);
            });
        };
        park();
        // Two minutes of the clock let any paced lookup out; the server's answers take what
        // real time they take, up to the ceiling for a stuck run.
        const auto giveUp = std::chrono::steady_clock::now() + platform::Loop::stuckRunLimit;
        platform::Duration moved{0};
        while (std::chrono::steady_clock::now() < giveUp) {
            if (!loop.runUntil([&] { return result->has_value(); }, std::chrono::milliseconds(300))) {
                if (moved < std::chrono::minutes(2)) {
                    loop.advance(std::chrono::seconds(2));
                    moved += std::chrono::seconds(2);
                }
                continue;
            }
            if (!**result) return std::nullopt;
            const auto reply = std::move(***result);
            cursor = reply.cursor;
            if (reply.profiles && !reply.profiles->empty() && reply.profiles->front().nickname == "partner" &&
                done(reply.profiles->front()))
                return reply.profiles->front();
            park();
        }
        return std::nullopt;
    }
};

TEST_F(BouncerServiceProfilesInspIRCdTest, PartnerWithoutSharedChannelIsFollowed) {
    auto online = awaitPartner([](const UserProfile& p) { return p.online == true && p.realname.has_value(); });
    ASSERT_TRUE(online);
    EXPECT_EQ(online->username, "pt");
    EXPECT_EQ(online->realname, "Pat <Pat@Example.org>");
    ASSERT_TRUE(online->avatars);
    EXPECT_EQ(online->avatars->front().source, "gravatar");
    EXPECT_EQ(online->away, false);

    partner->send("AWAY :lunch");
    auto away = awaitPartner([](const UserProfile& p) { return p.away == true; });
    ASSERT_TRUE(away);
    EXPECT_EQ(away->awayMessage, "lunch");

    partner->quit();
    auto offline = awaitPartner([](const UserProfile& p) { return p.online == false; });
    ASSERT_TRUE(offline);
    EXPECT_EQ(*offline, (UserProfile{.nickname = "partner", .online = false}));
}

TEST_F(BouncerServiceProfilesInspIRCdTest, PartnerInAJoinedChannelHasItsRosterProfile) {
    ASSERT_TRUE(partner->join("#room"));
    auto joined = service->join(channels::JoinRequest{networkId, "#room", std::nullopt});
    ASSERT_TRUE(joined) << joined.error().description;
    auto profile = awaitPartner([](const UserProfile& p) { return p.online == true && p.hostname.has_value(); });
    ASSERT_TRUE(profile);
    EXPECT_EQ(profile->username, "pt");
}

}  // namespace
}  // namespace velkin::service
