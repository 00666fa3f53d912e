/*
 * Drives network discovery over scripted fetches on a loop whose clock is moved by hand, so
 * answers, the deadline and expiry come exactly when a test asks for them. A test calls discover,
 * runs the loop so the request is recorded, answers it by its index, and runs the loop again
 * before reading the future. A usable document leads to a second request, for the icon. The
 * finished result carries an id that a network request hands back to claim the profile, against
 * the discovery alone and, in the last tests, through a whole bouncer service.
 */
#include "core/service/NetworkDiscovery.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "core/platform/Crypto.h"
#include "core/platform/JSONWriter.h"
#include "service/BouncerServiceFixture.h"
#include "support/ScriptedFetches.h"

namespace velkin::service {
namespace {

using velkin::testing::ScriptedFetches;
using testing::failsWith;

// Lets a test read a future that may still be pending: it then gets an error with status 0, so the
// checks fail with a message instead of dereferencing nothing. The fallback is static because the
// function returns a reference.
template <class T>
const Result<T>& settled(const Future<T>& future) {
    static const Result<T> unsettled = APIError{0, "unsettled"};
    return future.peek() ? *future.peek() : unsettled;
}

class NetworkDiscoveryTest : public ::testing::Test {
protected:
    platform::Loop loop{platform::Loop::Time::manual};
    ScriptedFetches fetches{loop};
    NetworkDiscovery discovery{loop, nullptr, fetches.fetcher()};

    // Runs a discovery whose document and icon are answered at once.
    discovery::NetworkDiscoveryResult discovered(const std::string& domain = "example.org") {
        auto started = discovery.discover(domain);
        loop.runReady();
        // Requests pile up over the life of the fixture, so the document request is found as the
        // newest one and its icon request as the next. With two requests already recorded, first
        // is 2 and the icon is 3.
        const auto first = fetches.requests.size() - 1;
        fetches.answer(first, 200, velkin::testing::discoveryDocument, "application/json");
        loop.runReady();
        fetches.answer(first + 1, 200, velkin::testing::iconPNG(), "image/png");
        loop.runReady();
        EXPECT_TRUE(started.future.peek() && *started.future.peek());
        return **started.future.peek();
    }

    static model::NetworkRequest addition(std::optional<std::string> discoveryId, std::string host = "irc.example.org",
                                          int port = 6697) {
        model::NetworkRequest request;
        request.host = std::move(host);
        request.port = port;
        request.nick = "velkin";
        request.discoveryId = std::move(discoveryId);
        return request;
    }

};

TEST_F(NetworkDiscoveryTest, OffersTheFirstServerWithTheProfileAndIcon) {
    auto started = discovery.discover("  Example.ORG \n");
    ASSERT_TRUE(started.id);
    loop.runReady();
    ASSERT_EQ(fetches.requests.size(), 1u);
    EXPECT_EQ(fetches.requests[0]->domain, "example.org");
    EXPECT_EQ(fetches.requests[0]->path, "/.well-known/irc");
    EXPECT_EQ(fetches.requests[0]->maximumBytes, 16384);
    fetches.answer(0, 200, velkin::testing::discoveryDocument, "text/plain");  // the media type plays no part
    loop.runReady();
    ASSERT_EQ(fetches.requests.size(), 2u);
    EXPECT_EQ(fetches.requests[1]->domain, "example.org");
    EXPECT_EQ(fetches.requests[1]->path, "/icon.png");
    EXPECT_EQ(fetches.requests[1]->maximumBytes, 65536);
    fetches.answer(1, 200, velkin::testing::iconPNG(), "image/png");
    loop.runReady();

    const auto& result = settled(started.future);
    ASSERT_TRUE(result) << result.error().description;
    // Two ids are in play: the one from discover names the running discovery and is what cancel
    // takes, while the result's id is the receipt that goes into discoveryId.
    EXPECT_NE(result->id, *started.id);
    EXPECT_EQ(result->host, "irc.example.org");
    EXPECT_EQ(result->port, 6697);
    EXPECT_EQ(result->profile.domain, "example.org");
    EXPECT_EQ(result->profile.name, "Example Net");
    EXPECT_EQ(result->profile.iconDigest, platform::hexLower(platform::sha256(velkin::testing::iconPNG())));
    EXPECT_EQ(result->icon, "data:image/png;base64," + platform::base64Encode(velkin::testing::iconPNG()));
}

// A status of 0 means that the fetch itself fails; body and mediaType are then unused.
struct IconCase {
    std::string name;
    int status;
    std::optional<std::string> mediaType;
    std::string body;
};

class NetworkDiscoveryIconTest : public NetworkDiscoveryTest, public ::testing::WithParamInterface<IconCase> {};

TEST_P(NetworkDiscoveryIconTest, AnIconProblemLeavesOnlyTheIconOut) {
    const auto& c = GetParam();
    auto started = discovery.discover("example.org");
    loop.runReady();
    fetches.answer(0, 200, velkin::testing::discoveryDocument);
    loop.runReady();
    if (c.status == 0)
        fetches.requests.at(1)->promise.fail(APIError{502, "Could not securely fetch IRC discovery from this domain."});
    else
        fetches.answer(1, c.status, c.body, c.mediaType);
    loop.runReady();
    const auto& result = settled(started.future);
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->icon);
    EXPECT_FALSE(result->profile.iconDigest);
    auto json = platform::json::written(*result);
    // The bare word also matches iconDigest, so this one search shows that both keys are left out
    // rather than written as null.
    EXPECT_EQ(json.find("icon"), std::string::npos) << json;
}

// Three cases send the good image bytes, so the wrong type, the status or the missing type alone
// causes the refusal. RefusedImage turns that round, with the right type and status over a bad
// body.
INSTANTIATE_TEST_SUITE_P(Icons, NetworkDiscoveryIconTest,
                         ::testing::Values(IconCase{"JPEG", 200, "image/jpeg", velkin::testing::iconPNG()},
                                           IconCase{"NotFound", 404, "image/png", velkin::testing::iconPNG()},
                                           IconCase{"NoMediaType", 200, std::nullopt, velkin::testing::iconPNG()},
                                           IconCase{"RefusedImage", 200, "image/png", "not a png"},
                                           IconCase{"FetchFailed", 0, std::nullopt, ""}),
                         [](const auto& info) { return info.param.name; });

struct DiscoveryRefusalCase {
    std::string name;
    int status;
    std::string body;
    std::optional<APIError> fetchError;
    int expectedStatus;
    std::string sentence;
};

class NetworkDiscoveryRefusalTest : public NetworkDiscoveryTest, public ::testing::WithParamInterface<DiscoveryRefusalCase> {};

TEST_P(NetworkDiscoveryRefusalTest, FailsTheDiscovery) {
    const auto& c = GetParam();
    auto started = discovery.discover("example.org");
    loop.runReady();
    if (c.fetchError)
        fetches.requests.at(0)->promise.fail(*c.fetchError);
    else
        fetches.answer(0, c.status, c.body);
    loop.runReady();
    EXPECT_TRUE(failsWith(settled(started.future), c.expectedStatus, c.sentence));
}

// Serves both as the fetch's error and as the expected sentence, so the case holds only if
// discovery passes the fetcher's error on without rewording it.
const std::string noPublic =
    "Network discovery requires a public internet address. Enter private server details manually.";

INSTANTIATE_TEST_SUITE_P(
    Refusals, NetworkDiscoveryRefusalTest,
    ::testing::Values(
        DiscoveryRefusalCase{"NotPublished", 404, "", std::nullopt, 422,
                    "This domain does not publish supported IRC discovery. Enter its server details manually."},
        DiscoveryRefusalCase{"InvalidDocument", 200, "{}", std::nullopt, 422,
                    "This domain's IRC discovery document is invalid or unsupported. Enter its server details manually."},
        DiscoveryRefusalCase{"FetchErrorUnchanged", 0, "", APIError{422, noPublic}, 422, noPublic}),
    [](const auto& info) { return info.param.name; });

// Refusals come back as a future that is already settled, with no id to cancel, so no loop turn is
// needed before reading them.
TEST_F(NetworkDiscoveryTest, RefusesBeforeStarting) {
    auto refused = discovery.discover("printer.local");
    EXPECT_FALSE(refused.id);
    EXPECT_TRUE(failsWith(settled(refused.future), 400,
                          "Enter a public domain such as example.org, without a scheme, path, or port."));

    // Four discoveries may run at once. The refused domain above took none of those places, and
    // dropping the returned futures does not stop the work.
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(discovery.discover("example.org").id);
    auto fifth = discovery.discover("example.org");
    EXPECT_FALSE(fifth.id);
    EXPECT_TRUE(failsWith(settled(fifth.future), 429, "Network discovery is busy. Try again shortly."));
    loop.runReady();
    fetches.answer(0, 200, velkin::testing::discoveryDocument);
    loop.runReady();
    // Requests 0 to 3 are the four documents, as the refused fifth fetched nothing, so the icon of
    // the first discovery is request 4. Its 404 finishes that discovery and frees a place.
    fetches.answer(4, 404, "");
    loop.runReady();
    EXPECT_TRUE(discovery.discover("example.org").id);
}

// Both discoveries start at time zero and the clock stands still while the second gets its
// document, so both reach the 10000 ms limit together: at 9999 they are pending, and one more
// millisecond ends them.
TEST_F(NetworkDiscoveryTest, TheDeadlineCoversDocumentAndIcon) {
    auto slowDocument = discovery.discover("example.org");
    auto slowIcon = discovery.discover("example.org");
    loop.runReady();
    fetches.answer(1, 200, velkin::testing::discoveryDocument);
    loop.runReady();
    ASSERT_EQ(fetches.requests.size(), 3u);
    loop.advance(std::chrono::milliseconds(9999));
    EXPECT_FALSE(slowDocument.future.settled());
    EXPECT_FALSE(slowIcon.future.settled());
    loop.advance(std::chrono::milliseconds(1));
    loop.runReady();
    EXPECT_TRUE(failsWith(settled(slowDocument.future), 504,
                          "Network discovery timed out. Try again or enter the server details manually."));
    EXPECT_TRUE(fetches.requests[0]->cancelled);
    // Once the document is in hand, running out of time costs only the icon: the discovery
    // succeeds without it, and the pending icon fetch is cancelled.
    const auto& withoutIcon = settled(slowIcon.future);
    ASSERT_TRUE(withoutIcon);
    EXPECT_FALSE(withoutIcon->icon);
    EXPECT_TRUE(fetches.requests[2]->cancelled);
}

// Without an id the lookup succeeds with an empty profile, which is why the later checks look at
// both the result and the optional inside it. Host case is ignored in the match; a different port
// or tls setting is refused.
TEST_F(NetworkDiscoveryTest, AReceiptAttachesTheProfileWhileTheDetailsMatch) {
    auto result = discovered();
    EXPECT_EQ(discovery.profile(addition(std::nullopt)).value(), std::nullopt);
    auto claimed = discovery.profile(addition(result.id, "IRC.EXAMPLE.ORG"));
    ASSERT_TRUE(claimed && *claimed);
    EXPECT_EQ((*claimed)->domain, "example.org");
    EXPECT_EQ((*claimed)->name, "Example Net");
    EXPECT_TRUE((*claimed)->icon);
    EXPECT_TRUE(discovery.profile(addition(result.id)));  // not consumed

    const std::string changed = "The server details changed after discovery. Find the network again or connect manually.";
    EXPECT_TRUE(failsWith(discovery.profile(addition(result.id, "irc.example.org", 6698)), 409, changed));
    auto plaintext = addition(result.id);
    plaintext.tls = false;
    EXPECT_TRUE(failsWith(discovery.profile(plaintext), 409, changed));
    EXPECT_TRUE(failsWith(discovery.profile(addition(platform::UUID::random().lowercase())), 409,
                          "This network preview expired. Find the network again before connecting."));
}

// Claiming does not renew a receipt: the claim at 599 seconds works, yet one second later it is
// gone.
TEST_F(NetworkDiscoveryTest, ReceiptsExpireAfterTenMinutesOrSixteenNewer) {
    const std::string expired = "This network preview expired. Find the network again before connecting.";
    auto early = discovered();
    loop.advance(std::chrono::seconds(599));
    EXPECT_TRUE(discovery.profile(addition(early.id)));
    loop.advance(std::chrono::seconds(1));
    EXPECT_TRUE(failsWith(discovery.profile(addition(early.id)), 409, expired));

    // The clock does not move here, so the count alone pushes receipts out. Of 17, the latest 16
    // are kept: ids[0] has sixteen newer and is dropped, ids[1] has fifteen and stays.
    std::vector<std::string> ids;
    for (int i = 0; i < 17; ++i) ids.push_back(discovered().id);
    EXPECT_TRUE(failsWith(discovery.profile(addition(ids[0])), 409, expired));
    EXPECT_TRUE(discovery.profile(addition(ids[1])));
}

TEST_F(NetworkDiscoveryTest, CancelAndShutdownEndRunningDiscoveries) {
    const std::string cancelled = "Network discovery was cancelled.";
    auto done = discovered();
    auto first = discovery.discover("example.org");
    auto second = discovery.discover("example.org");
    loop.runReady();
    discovery.cancel(*first.id);
    loop.runReady();
    EXPECT_TRUE(failsWith(settled(first.future), 499, cancelled));
    // Shutdown ends what is still running, refuses new discoveries and forgets finished receipts,
    // so the id from done no longer works.
    discovery.shutdown();
    loop.runReady();
    EXPECT_TRUE(failsWith(settled(second.future), 499, cancelled));
    EXPECT_TRUE(fetches.requests.back()->cancelled);
    EXPECT_TRUE(failsWith(settled(discovery.discover("example.org").future), 503, "The bouncer is shutting down."));
    EXPECT_TRUE(failsWith(discovery.profile(addition(done.id)), 409,
                          "This network preview expired. Find the network again before connecting."));
}

// The service adds a network from a preview through the discovery it owns.
class BouncerServiceDiscoveryTest : public testing::BouncerServiceFixture {
protected:
    ScriptedFetches fetches{loop};

    // The base set-up runs first because this one uses its store. It then empties the stored
    // networks and assigns a service whose discovery is answered by the test.
    void SetUp() override {
        BouncerServiceFixture::SetUp();
        ASSERT_TRUE(store->saveNetworks({}));
        auto made = BouncerService::create(*store, loop, false,
                                           std::make_unique<NetworkDiscovery>(loop, nullptr, fetches.fetcher()));
        ASSERT_TRUE(made);
        service = testing::ServiceInTurns(std::move(*made), *store);
    }
};

TEST_F(BouncerServiceDiscoveryTest, AddsTheNetworkWithItsDiscoveredProfile) {
    auto started = service->networkDiscovery().discover("example.org");
    loop.runReady();
    fetches.answer(0, 200, velkin::testing::discoveryDocument);
    loop.runReady();
    fetches.answer(1, 200, velkin::testing::iconPNG(), "image/png");
    loop.runReady();
    ASSERT_TRUE(started.future.peek() && *started.future.peek());
    const auto result = **started.future.peek();

    // Port and tls keep their defaults, and these match what was discovered, or the claim would be
    // refused.
    model::NetworkRequest request;
    request.host = "irc.example.org";
    request.nick = "velkin";
    request.discoveryId = result.id;
    auto added = service->addNetwork(request);
    ASSERT_TRUE(added) << added.error().description;
    const auto state = stateOf(*added->createdNetworkId);
    ASSERT_TRUE(state.profile);
    EXPECT_EQ(state.profile->name, "Example Net");
    EXPECT_EQ(state.profile->iconDigest, result.profile.iconDigest);
    auto icon = service->networkIcon(*added->createdNetworkId);
    ASSERT_TRUE(icon);
    EXPECT_EQ(icon->dataURL, *result.icon);

    request.port = 6698;
    EXPECT_TRUE(failsWith(service->addNetwork(request), 409,
                          "The server details changed after discovery. Find the network again or connect manually."));
    // Dropping the id lets the same port through, but the network then has neither profile nor
    // icon.
    request.discoveryId.reset();
    auto plain = service->addNetwork(request);
    ASSERT_TRUE(plain);
    EXPECT_FALSE(stateOf(*plain->createdNetworkId).profile);
    EXPECT_TRUE(failsWith(service->networkIcon(*plain->createdNetworkId), 404, "This network has no saved icon."));
}

// Shutdown comes before the loop has had a turn, so a discovery that has barely started must be
// cancelled too. The discovery object stays reachable afterwards and answers with a refusal.
TEST_F(BouncerServiceDiscoveryTest, ShutdownCancelsThenRefuses) {
    auto running = service->networkDiscovery().discover("example.org");
    service->shutdown();
    loop.runReady();
    EXPECT_TRUE(failsWith(settled(running.future), 499, "Network discovery was cancelled."));
    EXPECT_TRUE(failsWith(settled(service->networkDiscovery().discover("example.org").future), 503, "The bouncer is shutting down."));
}

}  // namespace
}  // namespace velkin::service
