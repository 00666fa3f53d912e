/*
 * Drives an AdministratorListener over loopback connections, sending raw HTTP text and checking
 * the replies, while a manually advanced loop decides when deadlines pass. One fixture gives the
 * listener only the host lifecycle; the other adds a bouncer service on an in-memory store, so
 * that sync requests can be parked as long polls. The tests cover the token check, request limits,
 * shutdown, and who gives way when the places run out. Connections progress only while the loop
 * runs, so tests run it before checking what a client saw.
 */
#include "core/api/AdministratorListener.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "core/runtime/BouncerHostLifecycle.h"
#include "core/service/BouncerService.h"
#include "core/store/Store.h"
#include "support/HTTPTestClient.h"

namespace velkin::api {
namespace {

using namespace std::chrono_literals;
using runtime::BouncerHostLifecycle;
using velkin::testing::exchange;
using velkin::testing::LoopbackClient;

constexpr std::string_view adminToken = "YWRtaW4tdG9rZW4tZm9yLWxpc3RlbmVyLXRlc3RzLg==";

// Builds a raw request carrying the administrator's token. `extra` is inserted as it stands, so
// each header in it must end with its own CRLF. Content-Length is written only for a non-empty
// body, which lets a caller announce a length in `extra` and leave the body unsent.
std::string authorized(std::string requestLine, std::string extra = {}, std::string body = {}) {
    return requestLine + "\r\nAuthorization: Bearer " + std::string(adminToken) + "\r\n" + extra +
           (body.empty() ? "" : "Content-Length: " + std::to_string(body.size()) + "\r\n") + "\r\n" + body;
}

class AdministratorListenerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Port 0 lets the system pick a free port, so tests read the real one from port(). The
        // timing tests count on the 10 s deadline: they advance 9 s, then 1 s.
        auto bound = AdministratorListener::bind(loop, "127.0.0.1", 0, {std::string(adminToken), lifecycle},
                                                 {.headDeadline = 10s});
        ASSERT_TRUE(bound) << bound.error().description;
        listener.emplace(std::move(*bound));
        ASSERT_NE(listener->port(), 0);
    }

    // Members are destroyed in reverse order, so the listener goes first and the loop it was bound
    // to goes last.
    platform::Loop loop{platform::Loop::Time::manual};
    std::shared_ptr<BouncerHostLifecycle> lifecycle =
        std::make_shared<BouncerHostLifecycle>(loop, BouncerHostLifecycle::Mode::desktop);
    // Optional because bind can fail, and so that a test can destroy the listener early with
    // reset().
    std::optional<AdministratorListener> listener;
};

TEST_F(AdministratorListenerTest, AnswersHostStatus) {
    auto reply = exchange(loop, listener->port(), authorized("GET /v2/host HTTP/1.1"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body,
              R"({"instanceId":")" + lifecycle->instanceID().lowercase() + R"(","canStop":false})");
}

TEST_F(AdministratorListenerTest, RefusesWrongMissingAndDuplicatedTokens) {
    // No token, a wrong one, and the right one twice: authorized() writes the header once and
    // `extra` repeats it. The last is refused although both values match.
    for (std::string request : {std::string("GET /v2/host HTTP/1.1\r\n\r\n"),
                                std::string("GET /v2/host HTTP/1.1\r\nAuthorization: Bearer bm9wZQ==\r\n\r\n"),
                                authorized("GET /v2/host HTTP/1.1",
                                           "Authorization: Bearer " + std::string(adminToken) + "\r\n")}) {
        auto reply = exchange(loop, listener->port(), request);
        ASSERT_TRUE(reply) << request;
        EXPECT_EQ(reply->status, 401) << request;
        EXPECT_EQ(reply->header("WWW-Authenticate"), "Bearer");
    }
}

TEST_F(AdministratorListenerTest, OldAPIUnknownPathAndOversizedBody) {
    // Both requests carry the right token, so the path alone decides the status.
    EXPECT_EQ(exchange(loop, listener->port(), authorized("GET /v1/state HTTP/1.1"))->status, 426);
    EXPECT_EQ(exchange(loop, listener->port(), authorized("GET /v2/unknown HTTP/1.1"))->status, 404);
    // 16,385 bytes is 16 KiB plus one. The body is all spaces, which is no JSON document, yet the
    // answer is 413: its size is judged before its content.
    auto big = exchange(loop, listener->port(),
                        authorized("POST /v2/host/stop HTTP/1.1", "Content-Type: application/json\r\n",
                                   std::string(16'385, ' ')));
    ASSERT_TRUE(big);
    EXPECT_EQ(big->status, 413);
}

TEST_F(AdministratorListenerTest, OversizedHeadGetsBareBadRequest) {
    // This request has no token either, but the answer is 400 and not 401: the head's size is
    // refused before the token counts.
    auto reply = exchange(loop, listener->port(),
                          "GET /v2/host HTTP/1.1\r\nX-Pad: " + std::string(70'000, 'a') + "\r\n\r\n");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 400);
    EXPECT_TRUE(reply->body.empty());
}

TEST_F(AdministratorListenerTest, QueryParametersRefusedOnHostRoutes) {
    auto reply = exchange(loop, listener->port(), authorized("GET /v2/host?verbose=1 HTTP/1.1"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 400);
    EXPECT_EQ(reply->body, R"({"error":"Host administration does not accept query parameters."})");
}

TEST_F(AdministratorListenerTest, StopAnswersThenShutsDownAndCloses) {
    bool listenerClosed = false;
    listener->setOnClose([&] { listenerClosed = true; });
    // The daemon's shutdown road ends by closing the administrator listener.
    lifecycle->setOnShutdown([&] { listener->close(); });
    lifecycle->markReady();
    // The status reply gives the id in lower case and this request sends it in upper case, so the
    // comparison must ignore case.
    auto body = R"({"instanceId":")" + lifecycle->instanceID().uppercase() + "\"}";
    auto reply = exchange(loop, listener->port(),
                          authorized("POST /v2/host/stop HTTP/1.1", "Content-Type: application/json\r\n", body));
    // The stop request leads to listener->close(), yet its own reply must still arrive whole.
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, R"({"stopping":true})");
    // The close hook runs on a later turn of the loop, so the flag may still be false when the
    // reply arrives.
    loop.runUntil([&] { return listenerClosed; });
    EXPECT_TRUE(lifecycle->stopped());
    EXPECT_TRUE(listenerClosed);
    EXPECT_FALSE(listener->isOpen());
}

TEST_F(AdministratorListenerTest, IdleConnectionIsClosedAtTheHeadDeadline) {
    LoopbackClient idle(loop, listener->port());
    ASSERT_TRUE(idle.waitForConnect());
    // Without the blank line that ends a head, the request stays incomplete and the head deadline
    // keeps running.
    idle.send("GET /v2/host HTTP/1.1\r\n");
    // A later connection answered means the idle one was accepted before it.
    ASSERT_TRUE(exchange(loop, listener->port(), authorized("GET /v2/host HTTP/1.1")));
    loop.advance(9s);
    loop.runReady();
    EXPECT_FALSE(idle.closed());
    loop.advance(1s);
    idle.waitForClose();
    EXPECT_TRUE(idle.closed());
    // A head that never finishes is dropped without a reply, unlike an authorized request whose
    // body is late, which gets a 408.
    EXPECT_TRUE(idle.received().empty());
}

TEST_F(AdministratorListenerTest, ALocalFloodDisplacesTheOldestUnauthorizedAndNeverTheAdministrator) {
    // An administrator request still sending its body: authorized, it keeps its place.
    LoopbackClient sending(loop, listener->port());
    ASSERT_TRUE(sending.waitForConnect());
    // Announces 60 bytes of body and sends none, so the request stays authorized and unfinished
    // for the whole test.
    sending.send(authorized("POST /v2/host/stop HTTP/1.1", "Content-Type: application/json\r\nContent-Length: 60\r\n"));
    ASSERT_TRUE(exchange(loop, listener->port(), authorized("GET /v2/host HTTP/1.1")));

    // Twice as many connections without a token as the listener holds, none sending a head.
    std::vector<std::unique_ptr<LoopbackClient>> flood;
    for (std::size_t i = 0; i < 2 * 64; ++i) {
        flood.push_back(std::make_unique<LoopbackClient>(loop, listener->port()));
        ASSERT_TRUE(flood.back()->waitForConnect()) << i;
    }
    // Each newcomer past the cap closed the oldest unauthorized one, long before its deadline.
    auto answer = exchange(loop, listener->port(), authorized("GET /v2/host HTTP/1.1"));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    ASSERT_TRUE(loop.runUntil([&] { return flood.front()->closed(); }));
    // Fewer than 64 of the 128 left open means at least 65 were closed: the unfinished
    // administrator request keeps one of the 64 places, so the flood can't hold them all.
    EXPECT_TRUE(loop.runUntil([&] {
        return std::ranges::count_if(flood, [](const auto& client) { return !client->closed(); }) < 64;
    }));
    EXPECT_TRUE(std::ranges::all_of(flood.begin(), flood.begin() + 64, [](const auto& client) { return client->closed(); }));
    EXPECT_FALSE(flood.back()->closed());
    EXPECT_FALSE(sending.closed());
}

TEST_F(AdministratorListenerTest, AuthorizedRequestsWhoseBodiesNeverFinishAreAnswered408AndGiveTheirPlacesBack) {
    // Every place of the administrator's held, each request with half its body.
    std::vector<std::unique_ptr<LoopbackClient>> halfSent;
    // Content-Length is computed from the whole 53-byte body. Cutting the last 20 bytes below
    // leaves 33 sent, so the listener goes on waiting for the rest.
    const auto request = authorized("POST /v2/host/stop HTTP/1.1", "Content-Type: application/json\r\n",
                                    R"({"instanceId":"00000000-0000-0000-0000-000000000000"})");
    for (std::size_t i = 0; i < AdministratorListener::administratorPlaces; ++i) {
        halfSent.push_back(std::make_unique<LoopbackClient>(loop, listener->port()));
        halfSent.back()->send(request.substr(0, request.size() - 20));
        ASSERT_TRUE(halfSent.back()->waitForConnect()) << i;
        // Authorized in order, so the first is the oldest.
        loop.runUntil([] { return false; }, 5ms);
    }
    // A status request still gets through: the oldest of them gives its place up and is told
    // to come back.
    auto answer = exchange(loop, listener->port(), authorized("GET /v2/host HTTP/1.1"));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    auto displaced = velkin::testing::parseReply(halfSent.front()->waitForClose());
    ASSERT_TRUE(displaced) << "closed without a reply";
    EXPECT_EQ(displaced->status, 503);
    EXPECT_EQ(displaced->header("Retry-After"), "1");
    // The displaced client is closed already and got a 503, so it must leave the list before the
    // checks for open connections and 408 replies.
    halfSent.erase(halfSent.begin());

    // One second short of the deadline nothing may close; the tenth second ends all the remaining
    // requests.
    loop.advance(9s);
    loop.runUntil([] { return false; }, 50ms);
    EXPECT_TRUE(std::ranges::none_of(halfSent, [](const auto& c) { return c->closed(); }));
    loop.advance(1s);
    auto allClosed = [&] { return std::ranges::all_of(halfSent, [](const auto& c) { return c->closed(); }); };
    ASSERT_TRUE(loop.runUntil(allClosed));
    for (auto& client : halfSent) {
        auto reply = velkin::testing::parseReply(client->received());
        ASSERT_TRUE(reply) << "closed without a reply";
        EXPECT_EQ(reply->status, 408);
        EXPECT_EQ(reply->body, R"({"error":"The request body did not arrive in time."})");
    }
    // Their places are free again.
    answer = exchange(loop, listener->port(), authorized("GET /v2/host HTTP/1.1"));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
}

// A local client that parks long polls in every place it may hold, and idle connections in
// every other, keeps neither `velkin status` out nor its own newcomers in the dark: a poll
// beyond the administrator's places is answered 503 with Retry-After, as a device's is, and a
// status request takes the place of the oldest poll, which is answered at once.
class AdministratorPlacesTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = store::Store::open(":memory:");
        ASSERT_TRUE(opened) << opened.error().description;
        store = std::move(*opened);
        auto made = service::BouncerService::create(*store, loop, false);
        ASSERT_TRUE(made) << made.error().description;
        bouncer = std::move(*made);
        // The listener gets a plain pointer to the service, so the service must outlive it.
        auto bound = AdministratorListener::bind(loop, "127.0.0.1", 0,
                                                 {std::string(adminToken), lifecycle, bouncer.get()}, {.headDeadline = 10s});
        ASSERT_TRUE(bound) << bound.error().description;
        listener.emplace(std::move(*bound));
    }
    // The order matters: the listener goes before the service it points to, and the service is
    // shut down before it is destroyed. The last turn runs work that is already due while the
    // store and loop still exist. GoogleTest calls this even when SetUp failed, hence the check
    // for a null service.
    void TearDown() override {
        listener.reset();
        if (bouncer) bouncer->shutdown();
        bouncer.reset();
        loop.runReady();
    }

    platform::Loop loop{platform::Loop::Time::manual};
    std::shared_ptr<BouncerHostLifecycle> lifecycle =
        std::make_shared<BouncerHostLifecycle>(loop, BouncerHostLifecycle::Mode::desktop);
    std::unique_ptr<store::Store> store;
    std::unique_ptr<service::BouncerService> bouncer;
    std::optional<AdministratorListener> listener;
};

TEST_F(AdministratorPlacesTest, ParkedPollsLeaveRoomForAStatusAndAPollBeyondThemIsToldWhenToComeBack) {
    // A sync without a cursor is answered at once. Polling with the cursor it returns leaves
    // nothing new to report, so those requests wait.
    auto first = exchange(loop, listener->port(), authorized("GET /v2/sync HTTP/1.1"));
    ASSERT_TRUE(first && first->status == 200) << (first ? first->body : "no reply");
    const auto cursor = std::string(boost::json::parse(first->body).at("cursor").as_string());
    const auto poll = authorized("GET /v2/sync?cursor=" + cursor + " HTTP/1.1");

    std::vector<std::unique_ptr<LoopbackClient>> polls;
    for (std::size_t i = 0; i < AdministratorListener::administratorPlaces; ++i) {
        polls.push_back(std::make_unique<LoopbackClient>(loop, listener->port()));
        polls.back()->send(poll);
        ASSERT_TRUE(polls.back()->waitForConnect()) << i;
        loop.runUntil([] { return false; }, 5ms);
    }
    std::vector<std::unique_ptr<LoopbackClient>> idle;
    // Counting on from the polls fills the table exactly: polls and idle connections together make
    // maximumConnections.
    for (std::size_t i = polls.size(); i < AdministratorListener::maximumConnections; ++i) {
        idle.push_back(std::make_unique<LoopbackClient>(loop, listener->port()));
        ASSERT_TRUE(idle.back()->waitForConnect()) << i;
    }
    loop.runUntil([] { return false; }, 50ms);
    // A precondition for the rest: had the polls been answered at once, their places would be free
    // and the refusal below would prove nothing.
    ASSERT_TRUE(std::ranges::none_of(polls, [](const auto& c) { return c->closed(); })) << "a poll was not parked";

    auto refused = exchange(loop, listener->port(), poll);
    ASSERT_TRUE(refused) << "closed without a reply";
    EXPECT_EQ(refused->status, 503);
    EXPECT_EQ(refused->header("Retry-After"), "1");
    EXPECT_EQ(refused->body, R"({"error":"The bouncer has no room for this request now. Try again in a moment."})");
    // Gives any wrongly displaced poll time to show as closed: a new poll must be refused, not
    // take an older poll's place.
    loop.runUntil([] { return false; }, 50ms);
    EXPECT_TRUE(std::ranges::none_of(polls, [](const auto& c) { return c->closed(); }));

    auto status = exchange(loop, listener->port(), authorized("GET /v2/host HTTP/1.1"));
    ASSERT_TRUE(status) << "closed without a reply";
    EXPECT_EQ(status->status, 200);
    // The oldest poll gave its place up with its answer, as at its time-out.
    auto answered = velkin::testing::parseReply(polls.front()->waitForClose());
    ASSERT_TRUE(answered) << "closed without a reply";
    EXPECT_EQ(answered->status, 200);
    // One status request costs one poll; all the later ones stay parked.
    EXPECT_TRUE(std::ranges::none_of(polls.begin() + 1, polls.end(), [](const auto& c) { return c->closed(); }));
}

TEST_F(AdministratorListenerTest, ReleasedListenerClosesTheConnectionsItAccepted) {
    // The daemon releases the listener before the service its handlers answer for: a
    // request still arriving must find its connection closed, not a handler going on.
    LoopbackClient waiting(loop, listener->port());
    ASSERT_TRUE(waiting.waitForConnect());
    waiting.send(authorized("POST /v2/host/stop HTTP/1.1", "Content-Type: application/json\r\nContent-Length: 60\r\n"));
    ASSERT_TRUE(exchange(loop, listener->port(), authorized("GET /v2/host HTTP/1.1")));
    loop.runReady();
    EXPECT_FALSE(waiting.closed());
    // The clock isn't advanced in this test, so the connection closes because the listener is
    // destroyed, not because a deadline passed.
    listener.reset();
    waiting.waitForClose();
    EXPECT_TRUE(waiting.closed());
    EXPECT_TRUE(waiting.received().empty());
}

TEST_F(AdministratorListenerTest, BusyPortFailsWithTheSocketReason) {
    // The fixture's listener still holds this port, so the second bind must fail and name the
    // address and port in its error.
    auto second = AdministratorListener::bind(loop, "127.0.0.1", listener->port(), {std::string(adminToken), lifecycle});
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().status, 500);
    EXPECT_NE(second.error().description.find("127.0.0.1 port " + std::to_string(listener->port())),
              std::string::npos);
}

TEST_F(AdministratorListenerTest, CloseRunsTheHookOnceAndStopsAccepting) {
    int closes = 0;
    listener->setOnClose([&] { ++closes; });
    // Read before closing, as the client below needs the old port to show that nothing accepts
    // there any more.
    auto port = listener->port();
    listener->close();
    // Closing again must be harmless: the hook is counted once for both calls.
    listener->close();
    EXPECT_EQ(closes, 0);  // on a later turn
    loop.runReady();
    EXPECT_EQ(closes, 1);
    LoopbackClient client(loop, port);
    client.waitForClose();
    EXPECT_FALSE(client.connected());
}

}  // namespace
}  // namespace velkin::api
