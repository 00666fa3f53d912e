/*
 * Drives network discovery and the saved icon through the HTTP handler, with scripted fetches in
 * place of real ones. A fetch the service starts waits in fetches.requests until a test answers it
 * by index, and loop.runReady() then lets the service take its next step. A finished discovery
 * replies with an id, which the add request hands back so that the saved network keeps the icon
 * found for it.
 */
#include "core/api/HTTPHandler.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "api/ServiceRouteFixture.h"
#include "core/platform/Crypto.h"
#include "core/service/BouncerService.h"
#include "core/store/Store.h"
#include "support/ScriptedFetches.h"

namespace velkin::api {
namespace {

using testing::HandlerHarness;

class HTTPHandlerDiscoveryRoutesTest : public testing::ServiceRouteFixture {
protected:
    velkin::testing::ScriptedFetches fetches{loop};

    // The discovery is built around the scripted fetcher, so its fetches end up in the list the
    // tests answer from.
    Result<std::unique_ptr<service::BouncerService>> makeService() override {
        return service::BouncerService::create(
            *store, loop, false, std::make_unique<service::NetworkDiscovery>(loop, nullptr, fetches.fetcher()));
    }
};

TEST_F(HTTPHandlerDiscoveryRoutesTest, DiscoversAddsAndServesTheIcon) {
    // Sent with send(), as the reply cannot come before both fetches are answered. The spaces and
    // the capital are deliberate: the profile's domain must come back as "example.org".
    auto& discovering = harness.send("POST", "/v2/networks/discover", R"({"domain":" Example.org "})");
    ASSERT_EQ(fetches.requests.size(), 1u);
    fetches.answer(0, 200, velkin::testing::discoveryDocument);
    loop.runReady();
    // Request 1, for the icon, exists only once the loop has run with the document from request 0.
    fetches.answer(1, 200, velkin::testing::iconPNG(), "image/png");
    loop.runReady();
    auto reply = discovering.reply();
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->status, 200) << reply->body;
    auto preview = HandlerHarness::json(*reply);
    EXPECT_EQ(preview.at("host"), "irc.example.org");
    EXPECT_EQ(preview.at("profile").at("domain"), "example.org");

    auto added = answer("POST", "/v2/networks",
                        R"({"host":"irc.example.org","port":6697,"tls":true,"nick":"velkin","discoveryId":")" +
                            std::string(preview.at("id").as_string()) + R"("})");
    ASSERT_EQ(added.status, 200) << added.body;
    const std::string networkId(HandlerHarness::json(added).at("createdNetworkId").as_string());

    // The id is asked for in uppercase to show that it is matched as a UUID, not by its spelling.
    auto icon = answer("GET", "/v2/networks/icon?networkId=" + platform::UUID::parse(networkId)->uppercase());
    ASSERT_EQ(icon.status, 200) << icon.body;
    auto body = HandlerHarness::json(icon);
    EXPECT_EQ(body.at("dataURL"), preview.at("icon"));
    EXPECT_EQ(body.at("digest"), preview.at("profile").at("iconDigest"));
}

TEST_F(HTTPHandlerDiscoveryRoutesTest, RefusesIconQueriesThatNameNoSingleNetwork) {
    const std::string id = platform::UUID::random().lowercase();
    // In turn: no query, a value that is no UUID, the same id twice, and a valid UUID under
    // another name.
    for (const std::string& query : std::vector<std::string>{"", "?networkId=x", "?networkId=" + id + "&networkId=" + id, "?other=" + id}) {
        auto reply = answer("GET", "/v2/networks/icon" + query);
        EXPECT_EQ(reply.status, 400) << query;
        EXPECT_EQ(HandlerHarness::error(reply), "Specify one networkId UUID for its saved icon.");
    }
    // A single well-formed id passes the query check, so an unsaved network gives 409 and not 400.
    auto unknown = answer("GET", "/v2/networks/icon?networkId=" + id);
    EXPECT_EQ(unknown.status, 409);
    EXPECT_EQ(HandlerHarness::error(unknown), "Unknown network.");
}

TEST_F(HTTPHandlerDiscoveryRoutesTest, ADeviceThatGoesAwayCancelsItsDiscovery) {
    auto& discovering = harness.send("POST", "/v2/networks/discover", R"({"domain":"example.org"})");
    ASSERT_EQ(fetches.requests.size(), 1u);
    // Called directly in place of a closing connection; the cancellation is checked after the loop
    // has run.
    discovering.handler->channelInactive();
    loop.runReady();
    EXPECT_TRUE(fetches.requests[0]->cancelled);
    EXPECT_FALSE(discovering.reply());
}

TEST_F(HTTPHandlerDiscoveryRoutesTest, AnswersARefusedDomainAtOnce) {
    auto reply = answer("POST", "/v2/networks/discover", R"({"domain":"https://example.org"})");
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(HandlerHarness::error(reply), "Enter a public domain such as example.org, without a scheme, path, or port.");
    EXPECT_TRUE(fetches.requests.empty());
}

}  // namespace
}  // namespace velkin::api
