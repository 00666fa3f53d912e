// The managed hostname: the setup code, managed-dns.json, the lease cycle on the manual clock
// and the administrator's status and configuration. Lease replies come from a scripted
// transport, except where the requests themselves are checked against the HTTPS stand-in.

#include "core/access/ManagedDNSController.h"

#include <fstream>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "core/platform/Crypto.h"
#include "core/platform/Time.h"
#include "support/AccountServiceStandIn.h"
#include "support/TempDirectory.h"

namespace velkin::access {
namespace {

using namespace std::chrono_literals;

// Reduces an error to its status and sentence, so one EXPECT_EQ checks both and prints both when
// they differ.
std::pair<int, std::string> seenByDNS(const APIError& error) { return {error.status, error.description}; }
using discovery::DiscoveryFetch;
using discovery::DiscoveryHTTPResponse;
using discovery::HTTPMethod;
using platform::Loop;

const std::string codeRefusal = "Paste a complete managed hostname code supplied by your operator.";
const std::string retrySentence = "Could not update the managed hostname. The bouncer will retry automatically.";
const std::string recordId = "0f8fad5b-d9cb-469f-a165-70867728950e";
// The token is 32 bytes before encoding. The refused codes below use 31 and 33 bytes, one on each
// side of that length.
const std::string ddnsToken = platform::base64URLEncode(std::string(32, 'k'));

// Reads in binary so the text can be compared byte for byte with what storage wrote. A file that
// cannot be opened gives an empty string, not an error.
std::string slurpDNSFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The order of the members matters. Boost.JSON serializes an object in insertion order, and the
// storage test compares this text with the setup written inside managed-dns.json.
boost::json::object setupObject(std::string hostname = "home.example.org") {
    return {{"version", 1}, {"host", "ddns.example.org"}, {"port", 443},
            {"id", recordId}, {"hostname", std::move(hostname)}, {"token", ddnsToken}};
}

// Encodes whatever object it is given, valid or not, so broken setups reach the parser in an
// otherwise well-formed code. The prefix is 11 characters long, which is why the upper-case case
// below cuts with substr(11).
std::string codeOf(const boost::json::object& object) {
    return "irc://ddns/" + platform::base64URLEncode(boost::json::serialize(object));
}

TEST(ManagedDNSSetupTest, ParsesOnlyCompleteCanonicalCodes) {
    // Spaces and line breaks around a pasted code are dropped before the strict checks begin.
    auto parsed = ManagedDNSSetup::parse("  \n" + codeOf(setupObject()) + "\r\n ");
    ASSERT_TRUE(parsed) << parsed.error().description;
    EXPECT_EQ(parsed->hostname, "home.example.org");

    // Each call changes a fresh copy of the valid object, so a refused code differs from an
    // accepted one only by the change named in its row.
    auto with = [](auto change) {
        auto object = setupObject();
        change(object);
        return codeOf(object);
    };
    // Several rows sit just outside a limit: ports 0 and 65536 around 1 to 65535, and tokens of 31
    // and 33 bytes around 32. The last code has 11 + 4086 = 4097 characters.
    const std::vector<std::pair<std::string, std::string>> refused{
        {"upper-case prefix", "IRC://DDNS/" + codeOf(setupObject()).substr(11)},
        {"padded payload", codeOf(setupObject()) + "="},
        {"seventh member", with([](auto& o) { o["extra"] = 1; })},
        {"no token", with([](auto& o) { o.erase("token"); })},
        {"string port", with([](auto& o) { o["port"] = "443"; })},
        {"version 2", with([](auto& o) { o["version"] = 2; })},
        {"port 0", with([](auto& o) { o["port"] = 0; })},
        {"port 65536", with([](auto& o) { o["port"] = 65536; })},
        {"upper-case host", with([](auto& o) { o["host"] = "DDNS.example.org"; })},
        {"address as service host", with([](auto& o) { o["host"] = "8.8.8.8"; })},
        {"address as hostname", with([](auto& o) { o["hostname"] = "8.8.8.8"; })},
        {"upper-case id", with([](auto& o) { o["id"] = "0F8FAD5B-D9CB-469F-A165-70867728950E"; })},
        {"31-byte token", with([](auto& o) { o["token"] = platform::base64URLEncode(std::string(31, 'k')); })},
        {"33-byte token", with([](auto& o) { o["token"] = platform::base64URLEncode(std::string(33, 'k')); })},
        {"too long", "irc://ddns/" + std::string(4086, 'A')},
    };
    // Every row must give the same status and sentence, so the reply does not tell which part of
    // the code was wrong. The row name is printed because the error alone could not identify the
    // case.
    for (const auto& [name, code] : refused)
        EXPECT_EQ(seenByDNS(ManagedDNSSetup::parse(code).error()), seenByDNS((APIError{400, codeRefusal}))) << name;
}

TEST(ManagedDNSSetupTest, StorageLoadsChecksAndBlocksAfterAnUnconfirmedWrite) {
    testing::TempDirectory directory;
    // Opening an empty directory yields the default configuration and writes nothing. The file
    // appears only once something is committed.
    auto fresh = ManagedDNSStorage::open(directory.path());
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->configuration(), ManagedDNSConfiguration{});
    EXPECT_FALSE(std::filesystem::exists(directory / "managed-dns.json"));

    // The stream is a temporary, closed at the end of the statement, so the text is on file before
    // the next open reads it.
    auto write = [&](std::string text) { std::ofstream(directory / "managed-dns.json", std::ios::trunc) << text; };
    const auto setup = boost::json::serialize(setupObject());
    // The first row is enabled without a setup, which does not load. The next two bracket the
    // highest revision: 9007199254740991, which is 2^53 - 1, loads, and one more does not. The
    // last row differs by its version.
    for (const auto& [text, loads] : std::vector<std::pair<std::string, bool>>{
             {R"({"version":1,"enabled":true,"revision":0})", false},
             {R"({"version":1,"enabled":false,"setup":)" + setup + R"(,"revision":9007199254740992})", false},
             {R"({"version":1,"enabled":true,"setup":)" + setup + R"(,"revision":9007199254740991})", true},
             {R"({"version":2,"enabled":false,"revision":0})", false},
         }) {
        write(text);
        EXPECT_EQ(ManagedDNSStorage::open(directory.path()).has_value(), loads) << text;
    }

    write(R"({"version":1,"enabled":true,"setup":)" + setup + R"(,"revision":4})");
    // Only the directory flush is replaced and made to fail. The new file is still written, but
    // the commit cannot confirm that it would survive a crash.
    auto storage = ManagedDNSStorage::open(directory.path(), StateFileSystem{.syncDirectory = [](int) { return -1; }});
    ASSERT_TRUE(storage);
    auto next = storage->configuration();
    next.enabled = false;
    next.revision = 5;
    const APIError unconfirmed{500, "The hostname update could not be confirmed on disk. Restart the bouncer before retrying."};
    // The commit reports failure although memory and file both hold revision 5 afterwards. Keeping
    // the old configuration in memory would leave it behind a file that already has the new
    // content.
    EXPECT_EQ(seenByDNS(storage->commit(next).error()), seenByDNS(unconfirmed));
    EXPECT_EQ(storage->configuration(), next);
    EXPECT_EQ(slurpDNSFile(directory / "managed-dns.json"),
              R"({"version":1,"enabled":false,"setup":)" + setup + R"(,"revision":5})");
    // After one unconfirmed write the storage refuses further commits with the same error, even
    // for a valid next revision, and its configuration stays at 5. Only opening it anew can lift
    // the block.
    next.revision = 6;
    EXPECT_EQ(seenByDNS(storage->commit(next).error()), seenByDNS(unconfirmed));
    EXPECT_EQ(storage->configuration().revision, 5);
}

TEST(ManagedDNSSetupTest, PublicIPv4IsCanonicalPublicIPv4Only) {
    EXPECT_EQ(ManagedDNSController::publicIPv4("8.8.8.8"), "8.8.8.8");
    // Covers a leading zero, two private ranges, an IPv6 address, a name and the empty string.
    // Each gives no value, so a caller can treat anything returned as a public address in its
    // canonical form.
    for (auto text : {"8.8.8.08", "192.168.1.1", "10.0.0.1", "2001:4860::8888", "example.org", ""})
        EXPECT_FALSE(ManagedDNSController::publicIPv4(text)) << text;
}

// Every lease request waits for the test to answer it.
struct ScriptedLeases {
    // Shared by the request list and the cancel function, so a test can still inspect a request
    // after the controller has dropped its fetch.
    struct Pending {
        HTTPMethod method;
        std::optional<std::string> body;
        Promise<DiscoveryHTTPResponse> promise;
        bool cancelled = false;
    };
    Loop& loop;
    std::vector<std::shared_ptr<Pending>> requests;

    // The returned function captures this object, so the leases must outlive each controller that
    // uses them. The setup argument is ignored here; the last test checks which service is
    // addressed.
    ManagedDNSController::Transport transport() {
        return [this](const ManagedDNSSetup&, HTTPMethod method, const std::optional<std::string>& body)
                   -> ManagedDNSController::Fetch {
            auto [promise, future] = makePromise<DiscoveryHTTPResponse>(loop);
            auto pending = std::make_shared<Pending>(Pending{method, body, promise});
            requests.push_back(pending);
            // Cancelling records the flag and also fails the promise, so the fetch still settles.
            // The tests call runReady afterwards to let the controller see that 499 result.
            return DiscoveryFetch{std::move(future), [pending] {
                                      pending->cancelled = true;
                                      pending->promise.fail(APIError{499, "cancelled"});
                                  }};
        };
    }
    // Settles the newest request and runs the loop before returning, so a follow-up request is
    // already at the back of the list. Two calls in a row therefore answer a GET and then the PUT
    // it led to. At least one request must exist.
    void answer(int status, std::string body) {
        requests.back()->promise.resolve(DiscoveryHTTPResponse{status, "application/json", std::move(body)});
        loop.runReady();
    }
};

class ManagedDNSControllerTest : public ::testing::Test {
protected:
    // A fixed wall time makes expiry texts predictable: a lease of 600 s taken at the start ends
    // at 2026-01-01T00:10:00Z.
    ManagedDNSControllerTest() { loop.setWallTime(*platform::parseMessageTime("2026-01-01T00:00:00Z")); }

    std::unique_ptr<ManagedDNSController> make() {
        return std::make_unique<ManagedDNSController>(directory.path(), loop,
                                                      ManagedDNSController::Options{.transport = leases.transport()});
    }

    // Builds a service reply. The expiry counts from the loop's wall time when this is called, not
    // when the reply is delivered, and both the address and the expiry are left out entirely when
    // not given.
    std::string lease(std::string state, std::int64_t revision, std::optional<std::string> ipv4 = std::nullopt,
                      std::optional<std::chrono::seconds> lasting = std::nullopt, std::string hostname = "home.example.org") {
        boost::json::object object{{"hostname", std::move(hostname)}, {"revision", revision}, {"state", std::move(state)}};
        if (ipv4) object["ipv4"] = *ipv4;
        if (lasting) object["expiresAt"] = platform::formatISO8601Seconds(loop.wallNow() + *lasting);
        return boost::json::serialize(object);
    }
    std::int64_t savedRevision() {
        return boost::json::parse(slurpDNSFile(directory / "managed-dns.json")).as_object().at("revision").as_int64();
    }
    std::string state(ManagedDNSController& controller) { return controller.status().state; }

    // Enabled with the standard code, running, with a public address.
    std::unique_ptr<ManagedDNSController> enabledWithAddress() {
        // The address is set before start, so the controller has all it needs when it begins and
        // exactly one GET is waiting on return. Tests can answer straight away.
        auto controller = make();
        EXPECT_TRUE(controller->configure({.enabled = true, .setupCode = codeOf(setupObject())}));
        controller->setPublicAddress("8.8.8.8");
        controller->start();
        return controller;
    }

    // The loop is declared first because the leases hold a reference to it. Controllers are local
    // to the tests, so they are destroyed before these members.
    Loop loop{Loop::Time::manual};
    testing::TempDirectory directory;
    ScriptedLeases leases{loop};
};

TEST_F(ManagedDNSControllerTest, PointsTheRecordAtTheAddressAndKeepsItFresh) {
    auto controller = enabledWithAddress();
    EXPECT_EQ(state(*controller), "updating");
    ASSERT_EQ(leases.requests.size(), 1u);
    EXPECT_EQ(leases.requests[0]->method, HTTPMethod::get);
    leases.answer(200, lease("active", 7, "8.8.8.8", 300s));
    // Never renewed since start: a PUT, one revision above any seen, saved before it is sent.
    ASSERT_EQ(leases.requests.size(), 2u);
    EXPECT_EQ(leases.requests[1]->method, HTTPMethod::put);
    EXPECT_EQ(leases.requests[1]->body, R"({"revision":8,"ipv4":"8.8.8.8"})");
    // The PUT is still unanswered here, yet its revision is already on disk. If the process died
    // now, the next start would not reuse revision 8 for a different update.
    EXPECT_EQ(savedRevision(), 8);
    leases.answer(200, lease("active", 8, "8.8.8.8", 600s));
    EXPECT_EQ(controller->activeHostname(), "home.example.org");
    auto status = controller->status().toJSON();
    EXPECT_EQ(boost::json::serialize(status),
              R"({"enabled":true,"hostname":"home.example.org","state":"active","ipv4":"8.8.8.8",)"
              R"("expiresAt":"2026-01-01T00:10:00Z","error":null})");

    // 600 s later: read, and renew because the last update is 600 s old.
    loop.advance(599s);
    EXPECT_EQ(leases.requests.size(), 2u);
    loop.advance(1s);
    ASSERT_EQ(leases.requests.size(), 3u);
    // The reply shows the right address and time left, yet a PUT follows because of the age of the
    // last update. It carries 9, one above the 8 used before.
    leases.answer(200, lease("active", 8, "8.8.8.8", 300s));
    EXPECT_EQ(leases.requests.back()->method, HTTPMethod::put);
    EXPECT_EQ(leases.requests.back()->body, R"({"revision":9,"ipv4":"8.8.8.8"})");
}

TEST_F(ManagedDNSControllerTest, RecentlyRenewedPendingLeaseIsOnlyReadAgain) {
    auto controller = enabledWithAddress();
    // The GET reply at revision 1 leads to a PUT, answered as pending at revision 2. From then on
    // a pending lease is read every 5 s, at 5 s and 10 s on the manual clock.
    leases.answer(200, lease("pending", 1, "8.8.8.8", 900s));
    leases.answer(200, lease("pending", 2, "8.8.8.8", 900s));
    controller->setPublicAddress("8.8.8.8");  // unchanged: nothing happens
    EXPECT_EQ(leases.requests.size(), 2u);
    loop.advance(5s);
    ASSERT_EQ(leases.requests.size(), 3u);
    leases.answer(200, lease("pending", 2, "8.8.8.8", 900s));
    EXPECT_EQ(leases.requests.size(), 3u);
    EXPECT_EQ(state(*controller), "updating");
    loop.advance(5s);
    ASSERT_EQ(leases.requests.size(), 4u);
    // Without an expiry the record is updated again.
    leases.answer(200, lease("pending", 2, "8.8.8.8"));
    EXPECT_EQ(leases.requests.back()->method, HTTPMethod::put);
}

TEST_F(ManagedDNSControllerTest, FailuresRetryAfter60Seconds) {
    auto controller = enabledWithAddress();
    // The bodies are built up front, with expiries 300 s from the start. The fifth row is answered
    // after four waits of 60 s, at 240 s, so its lease is still current and only the unknown state
    // makes it fail.
    const std::vector<std::pair<int, std::string>> failures{
        {201, lease("active", 1, "8.8.8.8", 300s)},
        {200, lease("active", 1, "8.8.8.8", 300s, "other.example.org")},
        {200, lease("active", 1, "8.8.8.8")},             // active without expiry
        {200, lease("withdrawn", 1, "8.8.8.8")},          // withdrawn with an address
        {200, lease("Active", 1, "8.8.8.8", 300s)},       // a state the service never sends
        {200, "{"},
    };
    for (const auto& [status, body] : failures) {
        leases.answer(status, body);
        EXPECT_EQ(controller->status().error, retrySentence) << body;
        EXPECT_EQ(state(*controller), "error");
        // Each failed GET ends its cycle without a PUT, so the count stays the same for 59 s and
        // grows by one at 60 s. That new GET is the request the next row answers.
        const auto count = leases.requests.size();
        loop.advance(59s);
        EXPECT_EQ(leases.requests.size(), count);
        loop.advance(1s);
        ASSERT_EQ(leases.requests.size(), count + 1) << body;
    }
    // A silent service is given up on after 15 s.
    loop.advance(15s);
    EXPECT_TRUE(leases.requests.back()->cancelled);
    loop.runReady();
    EXPECT_EQ(controller->status().error, retrySentence);
    // A stale PUT reply is a failure too.
    loop.advance(60s);
    // The GET reply at revision 1 makes the PUT carry a higher one. A reply to that PUT still at
    // revision 1 does not reflect the update, so it is refused although its address and expiry
    // look right.
    leases.answer(200, lease("active", 1, "8.8.8.8", 300s));
    leases.answer(200, lease("active", 1, "8.8.8.8", 300s));
    EXPECT_EQ(controller->status().error, retrySentence);
}

TEST_F(ManagedDNSControllerTest, WithdrawsOnceDisabledAndIdles) {
    auto controller = enabledWithAddress();
    leases.answer(200, lease("active", 1, "8.8.8.8", 300s));
    leases.answer(200, lease("active", 2, "8.8.8.8", 300s));
    // When disabling, the code is ignored. This text would be refused with 400 if it were parsed.
    auto disabled = controller->configure({.enabled = false, .setupCode = "not even parsed"});
    ASSERT_TRUE(disabled);
    EXPECT_EQ(disabled->state, "withdrawing");
    // Withdrawal also begins with a GET. The record is still active at revision 2, so a DELETE
    // follows with 3 and no address.
    leases.answer(200, lease("active", 2, "8.8.8.8", 300s));
    ASSERT_EQ(leases.requests.back()->method, HTTPMethod::del);
    EXPECT_EQ(leases.requests.back()->body, R"({"revision":3})");
    leases.answer(200, lease("withdrawn", 3));
    EXPECT_EQ(state(*controller), "off");
    // Once the service confirms the withdrawal no timer is left, and an hour passes without a
    // request. The four requests are GET, PUT, GET and DELETE.
    EXPECT_FALSE(controller->waiting());
    loop.advance(3600s);
    EXPECT_EQ(leases.requests.size(), 4u);

    // Only now may another code replace the saved one; its revision starts again at 0.
    auto replaced = controller->configure({.enabled = true, .setupCode = codeOf(setupObject("away.example.org"))});
    ASSERT_TRUE(replaced) << replaced.error().description;
    EXPECT_EQ(savedRevision(), 0);
    auto busy = controller->configure({.enabled = true, .setupCode = codeOf(setupObject())});
    EXPECT_EQ(busy.error().status, 409);
}

TEST_F(ManagedDNSControllerTest, WithdrawsWhenTheAddressIsNotPublic) {
    auto controller = enabledWithAddress();
    leases.answer(200, lease("active", 1, "8.8.8.8", 300s));
    leases.answer(200, lease("active", 2, "8.8.8.8", 300s));
    // A private address counts as having none, so the controller withdraws the record while
    // staying enabled. It reads first and then deletes, and the hostname is no longer offered even
    // before the DELETE is answered.
    controller->setPublicAddress("192.168.1.2");
    EXPECT_EQ(state(*controller), "waiting");
    leases.answer(200, lease("active", 2, "8.8.8.8", 300s));
    EXPECT_EQ(leases.requests.back()->method, HTTPMethod::del);
    EXPECT_FALSE(controller->activeHostname());
}

TEST_F(ManagedDNSControllerTest, AWakeDuringARequestRunsOneMoreCycle) {
    auto controller = enabledWithAddress();
    // The first GET is still waiting, so the new address starts no second request beside it. The
    // wake is remembered until the running cycle ends.
    controller->setPublicAddress("8.8.4.4");
    EXPECT_EQ(leases.requests.size(), 1u);
    leases.answer(200, lease("active", 1, "8.8.4.4", 300s));  // a PUT is due anyway
    leases.answer(200, lease("active", 2, "8.8.4.4", 300s));
    ASSERT_EQ(leases.requests.size(), 3u);  // the folded wake reads again at once
    EXPECT_EQ(leases.requests.back()->method, HTTPMethod::get);

    // Stopping cancels the open request. The resulting failure must not schedule the usual retry
    // after 60 s, so the count is still 3 an hour later.
    controller->stop();
    EXPECT_TRUE(leases.requests.back()->cancelled);
    loop.runReady();
    loop.advance(3600s);
    EXPECT_EQ(leases.requests.size(), 3u);
}

TEST_F(ManagedDNSControllerTest, ConfigurationRefusalsChangeNothing) {
    auto controller = make();
    EXPECT_EQ(boost::json::serialize(controller->status().toJSON()),
              R"({"enabled":false,"hostname":null,"state":"off","ipv4":null,"expiresAt":null,"error":null})");
    EXPECT_EQ(seenByDNS(controller->configure({.enabled = true}).error()), seenByDNS((APIError{400, "Paste a managed hostname code before enabling it."})));
    EXPECT_EQ(seenByDNS(controller->configure({.enabled = true, .setupCode = "irc://ddns/x"}).error()), seenByDNS((APIError{400, codeRefusal})));
    EXPECT_FALSE(std::filesystem::exists(directory / "managed-dns.json"));
    // The settings are saved but there is no public address yet, so the state is waiting.
    ASSERT_TRUE(controller->configure({.enabled = true, .setupCode = codeOf(setupObject())}));
    EXPECT_EQ(state(*controller), "waiting");
    const auto file = slurpDNSFile(directory / "managed-dns.json");
    // Repeating the saved code succeeds without rewriting the settings, while a different code is
    // refused with 409. The file stays identical, revision included.
    EXPECT_TRUE(controller->configure({.enabled = true, .setupCode = codeOf(setupObject())}));
    EXPECT_EQ(controller->configure({.enabled = true, .setupCode = codeOf(setupObject("away.example.org"))}).error().status,
              409);
    EXPECT_EQ(slurpDNSFile(directory / "managed-dns.json"), file);
    EXPECT_TRUE(leases.requests.empty());  // never started

    // With an unreadable file, even turning the feature off is refused. The same sentence appears
    // in the status and in the error.
    std::ofstream(directory / "managed-dns.json", std::ios::trunc) << "{";
    auto broken = make();
    const std::string openSentence =
        "Managed hostname settings could not be opened. Restore a valid managed-dns.json file before restarting.";
    EXPECT_EQ(broken->status().error, openSentence);
    EXPECT_EQ(seenByDNS(broken->configure({.enabled = false}).error()), seenByDNS((APIError{500, openSentence})));
}

// The real outbound client against the stand-in: the lease requests as the service sees them.
TEST_F(ManagedDNSControllerTest, SendsLeaseRequestsToTheServiceOfTheCode) {
    // Declared before the controller, which holds its sender, so the service is destroyed last.
    // Passing send instead of transport leaves building the HTTP requests to the controller's own
    // code.
    testing::AccountServiceStandIn service{loop};
    auto controller = std::make_unique<ManagedDNSController>(directory.path(), loop,
                                                             ManagedDNSController::Options{.send = service.sender()});
    // The first reply answers the GET with a withdrawn lease at revision 4, so the PUT must carry
    // 5. The second accepts that revision.
    service.https.script({testing::AccountServiceStandIn::json(200, lease("withdrawn", 4)),
                          testing::AccountServiceStandIn::json(200, lease("active", 5, "8.8.8.8", 300s))});
    ASSERT_TRUE(controller->configure({.enabled = true, .setupCode = codeOf(setupObject())}));
    controller->start();
    controller->setPublicAddress("8.8.8.8");
    ASSERT_TRUE(loop.runUntil([&] { return controller->activeHostname().has_value(); }));
    ASSERT_EQ(service.requests().size(), 2u);
    // The path takes the id from the code and the Host header its service host, without a port
    // since 443 is the HTTPS default. The bearer token is sent as it stands in the code, still
    // encoded.
    const std::string path = "/v1/ddns/hosts/" + recordId + "/lease HTTP/1.1\r\nHost: ddns.example.org\r\n";
    EXPECT_TRUE(service.requests()[0].starts_with("GET " + path)) << service.requests()[0];
    EXPECT_NE(service.requests()[0].find("Authorization: Bearer " + ddnsToken + "\r\n"), std::string::npos);
    EXPECT_TRUE(service.requests()[1].starts_with("PUT " + path)) << service.requests()[1];
    EXPECT_TRUE(service.requests()[1].ends_with(R"({"revision":5,"ipv4":"8.8.8.8"})")) << service.requests()[1];
    controller->stop();
}

}  // namespace
}  // namespace velkin::access
