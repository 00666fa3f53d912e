// Relay enrollment with a scripted transport on the manual clock, and once through the real
// outbound client to the HTTPS stand-in.

#include "core/access/HostedRelayEnrollment.h"

#include <fstream>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "core/platform/Crypto.h"
#include "support/AccountServiceStandIn.h"
#include "support/TempDirectory.h"

namespace velkin::access {
namespace {

using namespace std::chrono_literals;
using discovery::DiscoveryFetch;
using discovery::DiscoveryHTTPResponse;
using platform::Loop;

// Folds pending, success and failure into one string, so a single EXPECT_EQ covers all three. It
// only peeks and never runs the loop, so a test has to run the loop first or it reads "<pending>".
std::string outcome(const Future<RelaySetup>& future) {
    if (!future.peek()) return "<pending>";
    if (*future.peek()) return "<setup>";
    return std::to_string(future.peek()->error().status) + " " + future.peek()->error().description;
}

// Expected for statuses without wording of their own. The table below reaches it with 201 as well
// as 500, so a success code other than 200 still counts as a failure.
const std::string generic = "502 Could not activate Elvane relay access. Try again; nearby access still works.";
const std::string invalid = "502 The relay returned an invalid registration response.";

class HostedRelayEnrollmentTest : public ::testing::Test {
protected:
    // Held by shared pointer both in requests and in the cancel callback, so a cancellation that
    // arrives later shows up in the entry a test is looking at.
    struct Sent {
        RelaySetup setup;
        std::string body;
        Promise<DiscoveryHTTPResponse> promise;
        bool cancelled = false;
    };

    // An empty folder means the fixture's temporary directory. Two enrollments made that way share
    // one saved file, which is how a restart is imitated.
    std::unique_ptr<HostedRelayEnrollment> make(std::filesystem::path folder = {}) {
        HostedRelayEnrollment::Options options;
        options.transport = [this](const RelaySetup& setup, const std::string& body) -> HostedRelayEnrollment::Fetch {
            auto [promise, future] = makePromise<DiscoveryHTTPResponse>(loop);
            auto sent = std::make_shared<Sent>(Sent{setup, body, promise});
            requests.push_back(sent);
            // Cancelling settles the promise as well as setting the flag. Its bare "cancelled"
            // text differs from the messages the tests expect, so those must come from the
            // enrollment itself.
            return DiscoveryFetch{std::move(future), [sent] {
                                      sent->cancelled = true;
                                      sent->promise.fail(APIError{499, "cancelled"});
                                  }};
        };
        return std::make_unique<HostedRelayEnrollment>(folder.empty() ? directory.path() : folder, loop,
                                                       std::move(options));
    }
    // Echoes the setup's host, port and namespace, which is what an accepted reply must match. The
    // extra text is raw JSON spliced in before the closing brace, so it is passed without a
    // leading comma: {"version":1} with "extra":true becomes {"version":1,"extra":true}.
    std::string reply(const RelaySetup& setup, std::string extra = "") {
        boost::json::object object{{"version", 1}, {"host", setup.host}, {"port", setup.port},
                                   {"namespace", setup.namespaceId}};
        auto text = boost::json::serialize(object);
        if (!extra.empty()) text.insert(text.size() - 1, "," + extra);
        return text;
    }
    // Settles the newest request only, so one must have been sent. The loop then runs to carry the
    // result through to the enrollment's futures.
    void answer(int status, std::string body) {
        requests.back()->promise.resolve(DiscoveryHTTPResponse{status, std::nullopt, std::move(body)});
        loop.runReady();
    }

    Loop loop{Loop::Time::manual};
    testing::TempDirectory directory;
    std::vector<std::shared_ptr<Sent>> requests;
};

TEST_F(HostedRelayEnrollmentTest, SavesASetupFirstAndSharesOneRequest) {
    auto enrollment = make();
    auto first = enrollment->enroll();
    auto second = enrollment->enroll();
    ASSERT_EQ(requests.size(), 1u);
    // No reply has been given yet, so the setup and its file have to exist by the time the request
    // goes out.
    const auto setup = *enrollment->setup();
    EXPECT_TRUE(std::filesystem::exists(directory / "relay-enrollment.json"));
    EXPECT_TRUE(isLowercaseUUID(setup.namespaceId));
    EXPECT_NE(setup.publisherToken, setup.connectorToken);
    EXPECT_TRUE(setup.validate() && setup.usesRelayHost());
    // The body carries only the base64url SHA-256 of the connector token, not the token.
    EXPECT_EQ(requests[0]->body, R"({"version":1,"connectorHash":")" +
                                     platform::base64URLEncode(platform::sha256(setup.connectorToken)) + "\"}");
    // The unknown member checks that additions to the reply are tolerated.
    answer(200, reply(setup, R"("extra":true)"));
    EXPECT_EQ(outcome(first), "<setup>");
    EXPECT_EQ(outcome(second), "<setup>");

    // Read back by the next start and sent again unchanged.
    auto restarted = make();
    // The setup is there before enroll() is called, so construction alone reads the file.
    EXPECT_EQ(restarted->setup(), setup);
    auto again = restarted->enroll();
    EXPECT_EQ(requests.back()->body, requests[0]->body);
    (void)again;
}

TEST_F(HostedRelayEnrollmentTest, AFailedSaveBlocksWithoutSending) {
    // This subfolder is never created, so writing the enrollment file into it fails.
    auto enrollment = make(directory / "missing");
    auto first = enrollment->enroll();
    auto second = enrollment->enroll();
    loop.runReady();
    const std::string saveFailure = "500 Could not save hosted relay registration. Restart the bouncer before retrying.";
    EXPECT_EQ(outcome(first), saveFailure);
    EXPECT_EQ(outcome(second), saveFailure);
    EXPECT_TRUE(requests.empty());
    // After a failed save the unsaved setup is not exposed either.
    EXPECT_FALSE(enrollment->setup());

    // Truncated JSON: construction has to report it as a storage error without waiting for
    // enroll().
    std::ofstream(directory / "relay-enrollment.json") << "{";
    auto unreadable = make();
    EXPECT_TRUE(unreadable->storageError());
}

TEST_F(HostedRelayEnrollmentTest, JudgesEachReply) {
    auto enrollment = make();
    auto opening = enrollment->enroll();
    const auto setup = *enrollment->setup();
    // Settles the opening attempt; while it was in flight, the enroll() calls below would join it
    // instead of sending their own request.
    answer(200, reply(setup));
    auto upper = setup;
    for (auto& c : upper.namespaceId) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto otherPort = setup;
    otherPort.port = 8443;
    auto exact = reply(setup);
    // The padding adds nine characters around the x's: eight in front and the closing quote. A
    // 200-byte reply gets 1024 - 200 - 9 = 815 x's, and 200 + 8 + 815 + 1 = 1024.
    exact.insert(exact.size() - 1, R"(,"pad":")" + std::string(1024 - exact.size() - 9, 'x') + "\"");
    ASSERT_EQ(exact.size(), 1024u);
    // The 1,025-byte case only gains a space after the opening brace. It stays valid JSON with the
    // same values, so size alone can cause the refusal.
    const std::vector<std::tuple<std::string, int, std::string, std::string>> cases{
        {"exactly 1,024 bytes", 200, exact, "<setup>"},
        {"1,025 bytes", 200, exact.substr(0, 1) + " " + exact.substr(1), invalid},
        {"namespace in upper case", 200, reply(upper), invalid},
        {"another port", 200, reply(otherPort), invalid},
        {"empty", 200, "", invalid},
        {"created", 201, reply(setup), generic},
        {"server error", 500, "", generic},
        {"gone", 409, "", "502 This relay registration is no longer available. Contact Elvane; local and direct access "
                          "still work."},
        {"busy", 429, "", "502 Relay registration is busy. Try again later; nearby access still works."},
    };
    // Each pass sends a fresh request, even after an earlier success or a 409.
    for (const auto& [name, status, body, expected] : cases) {
        auto attempt = enrollment->enroll();
        answer(status, body);
        EXPECT_EQ(outcome(attempt), expected) << name;
    }
    // No refusal, not even the 409, may replace the saved setup.
    EXPECT_EQ(enrollment->setup(), setup);
    (void)opening;
}

TEST_F(HostedRelayEnrollmentTest, TimesOutAndCancels) {
    auto enrollment = make();
    // Must not affect the enroll() that follows, which still has to run to its deadline.
    enrollment->cancel();  // nothing in flight
    auto late = enrollment->enroll();
    // Advancing by exactly the deadline is enough to fire the timeout.
    loop.advance(HostedRelayEnrollment::deadline);
    EXPECT_EQ(outcome(late), "504 Relay activation timed out. Try again; nearby access still works.");
    // The timeout also has to cancel the transport's request, not just fail the caller's future.
    EXPECT_TRUE(requests.back()->cancelled);

    auto cancelled = enrollment->enroll();
    enrollment->cancel();
    loop.runReady();
    EXPECT_EQ(outcome(cancelled), "499 Relay activation was cancelled.");
    EXPECT_TRUE(requests.back()->cancelled);
}

TEST_F(HostedRelayEnrollmentTest, PostsToTheRelayHost) {
    testing::AccountServiceStandIn relay{loop};
    auto enrollment = std::make_unique<HostedRelayEnrollment>(
        directory.path(), loop, HostedRelayEnrollment::Options{.send = relay.sender()});
    auto attempt = enrollment->enroll();
    // The reply must echo the namespace that enroll() has just created, so it can be scripted only
    // now, before the loop is run.
    const auto setup = *enrollment->setup();
    relay.https.script({testing::AccountServiceStandIn::json(200, reply(setup))});
    ASSERT_TRUE(loop.runUntil([&] { return attempt.settled(); }));
    EXPECT_EQ(outcome(attempt), "<setup>");
    ASSERT_EQ(relay.requests().size(), 1u);
    EXPECT_TRUE(relay.requests()[0].starts_with("POST /api/relay/namespaces/" + setup.namespaceId + "/connector"))
        << relay.requests()[0];
    // The publisher token authorizes the request, while the connector token appears only as a hash
    // in the body.
    EXPECT_NE(relay.requests()[0].find("Authorization: Bearer " + setup.publisherToken), std::string::npos);
}

}  // namespace
}  // namespace velkin::access
