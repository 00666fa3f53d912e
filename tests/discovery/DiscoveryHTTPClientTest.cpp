#include "core/discovery/DiscoveryHTTPClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>

#include <gtest/gtest.h>

#include "support/HTTPSStandIn.h"
#include "support/InspIRCd.h"

namespace velkin::discovery {
namespace {

using testing::HTTPSStandIn;
using Reply = HTTPSStandIn::Reply;

SocketAddress dialledAddress(const std::string& literal, std::uint16_t port = 443) { return *SocketAddress::parse(literal, port); }

// Requests for discovery.example.org resolve to public addresses that are dialled, in fact,
// at the stand-in (or wherever `dialled` says).
class DiscoveryHTTPClientTest : public ::testing::Test {
protected:
    // With manual time, timers move only through loop.advance(). Running the loop for some real
    // milliseconds does not bring a timeout closer.
    platform::Loop loop{platform::Loop::Time::manual};
    HTTPSStandIn standIn{loop};
    std::shared_ptr<platform::TLSClientContext> tls = HTTPSStandIn::trustingContext();
    // Both are public by the client's rules, so they pass its address check before the dialling
    // step redirects them.
    std::vector<SocketAddress> resolved{dialledAddress("203.0.114.1"), dialledAddress("203.0.114.2")};
    std::vector<SocketAddress> dialledFor;  // candidates in the order they were tried
    // Receives the public candidate and returns the address to connect to. Tests replace it to
    // make single candidates fail.
    std::function<SocketAddress(const SocketAddress&)> dialled = [this](const SocketAddress&) {
        return dialledAddress("127.0.0.1", standIn.port());
    };

    // The resolver callback takes its own copy of the resolved list, so a test may reassign the
    // member for its next request without affecting one already started.
    DiscoveryFetch start(DiscoveryRequest request) {
        return DiscoveryHTTPClient::request(
            std::move(request), loop, tls, [addresses = resolved](const std::string&) { return addresses; },
            [this](const SocketAddress& candidate) {
                // Recorded before the connection is attempted, so failed candidates count as well.
                dialledFor.push_back(candidate);
                return makeReadyFuture<SocketAddress>(loop, dialled(candidate));
            });
    }

    // The default cap of 16 bytes is the one the response table is built around.
    DiscoveryFetch get(std::int64_t maximumBytes = 16, std::string domain = "discovery.example.org") {
        return start({.domain = std::move(domain), .path = "/.well-known/irc", .maximumBytes = maximumBytes});
    }

    // Runs the loop until the fetch settles and returns a copy of its result. A fetch that stays
    // unsettled fails the check and yields status 0, so the caller's later comparisons fail
    // instead of reading a missing value.
    Result<DiscoveryHTTPResponse> wait(DiscoveryFetch& fetch) {
        EXPECT_TRUE(loop.runUntil([&] { return fetch.future.settled(); }));
        if (!fetch.future.peek()) return APIError{0, "unsettled"};
        return *fetch.future.peek();
    }
};

// A row covers both kinds of ending: status and outcome are compared with the response if there is
// one, otherwise with the error. The media type is compared only for a response.
struct ResponseCase {
    std::string name;
    std::vector<Reply> replies;
    int status;  // the response's status, or the error's
    std::string outcome;  // the body, or the error's sentence
    std::optional<std::string> mediaType = std::nullopt;
};

// In the table, the first three sentences come with status 422, for answers the client refuses,
// and the last two with 502, for exchanges that broke or could not be parsed.
const std::string unsupported = "The discovery response is encoded, oversized, or unsupported.";
const std::string tooLarge = "The discovery response exceeded the supported size.";
const std::string redirected = "IRC discovery must be served directly over HTTPS without redirects.";
const std::string generic = "Could not securely fetch IRC discovery from this domain.";
const std::string closedEarly = "The discovery connection closed before its response completed.";

// Adds the blank line that ends the head, so the head passed in must end its own last field with
// CRLF. An interim response placed inside the head has to bring its own blank line.
Reply reply(std::string head, std::string body = "", Reply::End end = Reply::End::closeNotify) {
    return {head + "\r\n" + body, end};
}

// The caller's Content-Length counts as a field too: 31 fillers plus it make 32, which is
// accepted, while 32 fillers make 33 and are refused.
std::string manyFields(int count) {
    std::string fields;
    for (int i = 0; i < count; ++i) fields += "X-F" + std::to_string(i) + ": v\r\n";
    return fields;
}

class DiscoveryHTTPResponseTest : public DiscoveryHTTPClientTest, public ::testing::WithParamInterface<ResponseCase> {};

TEST_P(DiscoveryHTTPResponseTest, CollectsOrRefuses) {
    const auto& c = GetParam();
    standIn.script(c.replies);
    auto fetch = get();
    auto result = wait(fetch);
    // Branches on what really happened. A wrong kind of ending still fails, because its status or
    // text will not match the row.
    if (result) {
        EXPECT_EQ(result->status, c.status);
        EXPECT_EQ(result->body, c.outcome);
        EXPECT_EQ(result->mediaType, c.mediaType);
    } else {
        EXPECT_EQ(result.error().status, c.status) << result.error().description;
        EXPECT_EQ(result.error().description, c.outcome);
    }
}

// Chunk sizes are hexadecimal: a and 7 make 17 bytes, one over the cap, while a and 6 make exactly
// 16. A declared length of 17 is refused from the head alone, with another sentence than a chunked
// body that outgrows the cap. Without a length, the body runs until the server closes. When a body
// stops at 5 of 10 bytes, an orderly TLS close gives the early-close sentence, while an abort
// gives the generic one. Statuses 404 and 500 are ordinary answers, not errors.
INSTANTIATE_TEST_SUITE_P(
    Responses, DiscoveryHTTPResponseTest,
    ::testing::Values(
        ResponseCase{"LengthAtTheCap", {reply("HTTP/1.1 200 OK\r\nContent-Length: 16\r\n", "0123456789abcdef")}, 200,
                     "0123456789abcdef"},
        ResponseCase{"LengthOverTheCap", {reply("HTTP/1.1 200 OK\r\nContent-Length: 17\r\n", "x")}, 422, unsupported},
        ResponseCase{"ChunkedOverTheCap",
                     {reply("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n", "a\r\n0123456789\r\n7\r\nabcdefg\r\n0\r\n\r\n")},
                     422, tooLarge},
        ResponseCase{"ChunkedAtTheCap",
                     {reply("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n", "a\r\n0123456789\r\n6\r\nabcdef\r\n0\r\n\r\n")},
                     200, "0123456789abcdef"},
        ResponseCase{"Gzip", {reply("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 1\r\n", "x")}, 422,
                     unsupported},
        ResponseCase{"IdentityInCapitals",
                     {reply("HTTP/1.1 200 OK\r\nContent-Encoding: IDENTITY\r\nContent-Encoding: identity\r\nContent-Length: 1\r\n", "x")},
                     200, "x"},
        ResponseCase{"IdentityListedTwiceInOneField",
                     {reply("HTTP/1.1 200 OK\r\nContent-Encoding: identity, identity\r\nContent-Length: 1\r\n", "x")}, 422,
                     unsupported},
        ResponseCase{"MovedPermanently",
                     {reply("HTTP/1.1 301 Moved\r\nLocation: https://elsewhere.example.org/\r\nContent-Length: 0\r\n")}, 422,
                     redirected},
        ResponseCase{"PermanentRedirect", {reply("HTTP/1.1 308 Redirect\r\nLocation: /x\r\nContent-Length: 0\r\n")}, 422,
                     redirected},
        ResponseCase{"SwitchingProtocols", {reply("HTTP/1.1 101 Switching\r\nUpgrade: websocket\r\nConnection: upgrade\r\n")},
                     422, unsupported},
        ResponseCase{"InformationalSkipped",
                     {reply("HTTP/1.1 103 Early Hints\r\nLink: </x>\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n", "ok")}, 200,
                     "ok"},
        ResponseCase{"InformationalBodySkipped",
                     {reply("HTTP/1.1 100 Continue\r\nContent-Length: 5\r\n\r\nhelloHTTP/1.1 200 OK\r\nContent-Length: 2\r\n",
                            "ok")},
                     200, "ok"},
        ResponseCase{"NotFoundIsAnAnswer", {reply("HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n", "nope")}, 404, "nope"},
        ResponseCase{"ServerErrorIsAnAnswer", {reply("HTTP/1.1 500 Oops\r\nContent-Length: 4\r\n", "oops")}, 500, "oops"},
        ResponseCase{"MediaTypeLowered",
                     {reply("HTTP/1.1 200 OK\r\nContent-Type: IMAGE/PNG\r\nContent-Length: 1\r\n", "x")}, 200, "x", "image/png"},
        ResponseCase{"MediaTypeWithoutParameters",
                     {reply("HTTP/1.1 200 OK\r\nContent-Type: \t application/json ; charset=utf-8\r\nContent-Length: 1\r\n", "x")},
                     200, "x", "application/json"},
        ResponseCase{"MediaTypeAfterLeadingSemicolon",
                     {reply("HTTP/1.1 200 OK\r\nContent-Type: ;text/plain\r\nContent-Length: 1\r\n", "x")}, 200, "x",
                     "text/plain"},
        ResponseCase{"MediaTypeAfterBlankParameter",
                     {reply("HTTP/1.1 200 OK\r\nContent-Type: ; \t;text/plain\r\nContent-Length: 1\r\n", "x")}, 200, "x",
                     "text/plain"},
        ResponseCase{"BodyUntilTheEnd", {reply("HTTP/1.1 200 OK\r\n", "until end")}, 200, "until end"},
        ResponseCase{"RepeatedLength", {reply("HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 1\r\n", "x")}, 502,
                     generic},
        ResponseCase{"SignedLength", {reply("HTTP/1.1 200 OK\r\nContent-Length: +1\r\n", "x")}, 502, generic},
        ResponseCase{"FieldOverTheCap",
                     {reply("HTTP/1.1 200 OK\r\nX-Long: " + std::string(4096, 'a') + "\r\nContent-Length: 1\r\n", "x")}, 502,
                     generic},
        ResponseCase{"FieldsOverTheCount", {reply("HTTP/1.1 200 OK\r\n" + manyFields(32) + "Content-Length: 1\r\n", "x")},
                     502, generic},
        ResponseCase{"ThirtyTwoFields", {reply("HTTP/1.1 200 OK\r\n" + manyFields(31) + "Content-Length: 1\r\n", "x")}, 200,
                     "x"},
        ResponseCase{"TruncatedBody", {reply("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n", "12345")}, 502, closedEarly},
        ResponseCase{"TruncatedWithoutCloseNotify",
                     {reply("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n", "12345", Reply::End::abort)}, 502, generic},
        ResponseCase{"NoResponse", {Reply{}}, 502, closedEarly}),
    [](const auto& info) { return info.param.name; });

TEST_F(DiscoveryHTTPClientTest, WritesTheRequestFieldsInOrder) {
    // A 204 has no body by definition, so the exchange completes without a Content-Length.
    standIn.script({reply("HTTP/1.1 204 No Content\r\n")});
    // The empty body is set on purpose: a body that is present but empty still sends Content-Type
    // and Content-Length: 0, unlike a request with no body.
    auto fetch = start({.domain = "discovery.example.org",
                        .port = 8443,
                        .path = "/api/push/x?y=1",
                        .method = HTTPMethod::post,
                        .bearer = "token",
                        .body = "",
                        .maximumBytes = 16,
                        .additionalHeaders = {{"X-IRC-Installation", "ns"}, {"Authorization", "second"}}});
    auto result = wait(fetch);
    ASSERT_TRUE(result) << result.error().description;
    EXPECT_EQ(result->status, 204);
    ASSERT_EQ(standIn.requests().size(), 1u);
    // The whole text is compared, so order counts. Additional headers follow the bearer's
    // Authorization and are not merged with it, which is why that field appears twice. Host names
    // the port because 8443 is not the default.
    EXPECT_EQ(standIn.requests()[0],
              "POST /api/push/x?y=1 HTTP/1.1\r\nHost: discovery.example.org:8443\r\n"
              "Accept: application/json, image/png\r\nAccept-Encoding: identity\r\nConnection: close\r\n"
              "Authorization: Bearer token\r\nX-IRC-Installation: ns\r\nAuthorization: second\r\n"
              "Content-Type: application/json\r\nContent-Length: 0\r\n\r\n");
}

TEST_F(DiscoveryHTTPClientTest, AGetOnPort443NamesTheBareDomain) {
    standIn.script({reply("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n")});
    auto fetch = get();
    ASSERT_TRUE(wait(fetch));
    ASSERT_EQ(standIn.requests().size(), 1u);
    // Without a bearer or a body, the Authorization, Content-Type and Content-Length fields are
    // left out altogether, and port 443 is not added to Host.
    EXPECT_EQ(standIn.requests()[0],
              "GET /.well-known/irc HTTP/1.1\r\nHost: discovery.example.org\r\n"
              "Accept: application/json, image/png\r\nAccept-Encoding: identity\r\nConnection: close\r\n\r\n");
}

TEST_F(DiscoveryHTTPClientTest, RefusesACertificateForAnotherNameWithoutTryingTheNextAddress) {
    standIn.script({reply("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n")});
    auto fetch = get(16, "discovery.example.net");
    auto result = wait(fetch);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().description, generic);
    // Two candidates were available. A failed certificate check ends the fetch, unlike a refused
    // connection, which moves on to the next address. No request bytes were sent either, since the
    // failure comes before anything is written.
    EXPECT_EQ(dialledFor.size(), 1u);
    EXPECT_TRUE(standIn.requests().empty());
}

TEST_F(DiscoveryHTTPClientTest, MovesToTheNextCandidateWhenOneRefuses) {
    // Nothing listens on this port, so a connection to it is refused at once.
    const auto closedPort = velkin::testing::freeLoopbackPort();
    dialled = [&](const SocketAddress& candidate) {
        return dialledAddress("127.0.0.1", candidate == resolved[0] ? closedPort : standIn.port());
    };
    standIn.script({reply("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n", "ok")});
    auto fetch = get();
    auto result = wait(fetch);
    ASSERT_TRUE(result) << result.error().description;
    EXPECT_EQ(result->body, "ok");
    EXPECT_EQ(dialledFor.size(), 2u);
}

TEST_F(DiscoveryHTTPClientTest, ConnectsOnlyToPublicAddressesAmongTheFirstEight) {
    // One private IPv4 address and the IPv6 loopback: with no public candidate left, the fetch
    // ends with 422 before any dialling.
    resolved = {dialledAddress("10.0.0.1"), dialledAddress("::1")};
    auto fetch = get();
    auto result = wait(fetch);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().status, 422);
    EXPECT_EQ(result.error().description,
              "Network discovery requires a public internet address. Enter private server details manually.");

    // Eight copies of one private address fill the quota. The first eight are taken before the
    // public check, so private entries use up places and a public one behind them does not help.
    resolved.assign(8, dialledAddress("192.168.1.1"));
    resolved.push_back(dialledAddress("203.0.114.9"));  // a ninth, public, is never used
    auto ninth = get();
    EXPECT_EQ(wait(ninth).error().status, 422);
    // Covers both fetches above: the dialling step was not called for either.
    EXPECT_TRUE(dialledFor.empty());
}

TEST_F(DiscoveryHTTPClientTest, TheTestSwitchAddsLoopbackAndNothingElse) {
    // The switch is shared by later tests in the same process, so the destructor turns it off
    // however this test is left.
    struct SwitchOff {
        ~SwitchOff() { DiscoveryHTTPClient::allowLoopback(false); }
    } switchOff;
    DiscoveryHTTPClient::allowLoopback(true);
    standIn.script({reply("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n")});
    resolved = {dialledAddress("127.0.0.1")};
    auto loopback = get();
    EXPECT_TRUE(wait(loopback));
    for (const char* literal : {"10.0.0.1", "169.254.1.1", "fd00::1", "0.0.0.0"}) {
        resolved = {dialledAddress(literal)};
        auto refused = get();
        EXPECT_EQ(wait(refused).error().status, 422) << literal;
    }
    // The same address that was just accepted is refused again, so the switch takes effect for
    // each new request.
    DiscoveryHTTPClient::allowLoopback(false);
    resolved = {dialledAddress("127.0.0.1")};
    auto withoutSwitch = get();
    EXPECT_EQ(wait(withoutSwitch).error().status, 422);
}

TEST_F(DiscoveryHTTPClientTest, NeverWritesATargetOrValueThatCouldSplitTheRequest) {
    // A CRLF in the path would start a header line of its own, a space would end the request
    // target early, and a newline in the bearer would break its field.
    for (auto request : {DiscoveryRequest{.domain = "discovery.example.org", .path = "/a\r\nX: y", .maximumBytes = 1},
                         DiscoveryRequest{.domain = "discovery.example.org", .path = "/a b", .maximumBytes = 1},
                         DiscoveryRequest{.domain = "discovery.example.org", .path = "/", .bearer = "x\ny",
                                          .maximumBytes = 1}}) {
        auto fetch = start(request);
        auto result = wait(fetch);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().description, generic);
    }
    EXPECT_EQ(standIn.connections(), 0);
}

// Blocks each resolution until its domain is released, like a resolver that hangs.
struct HangingResolver {
    std::mutex lock;
    std::condition_variable changed;
    std::set<std::string> released;
    std::map<std::string, int> asked;  // resolutions started, per domain

    DiscoveryHTTPClient::Resolve resolve(std::vector<SocketAddress> answer) {
        return [this, answer](const std::string& domain) -> Result<std::vector<SocketAddress>> {
            std::unique_lock guard(lock);
            ++asked[domain];
            // Waiting gives up the lock, so the test can count and release domains meanwhile. A
            // domain released before it is asked for passes straight through.
            changed.wait(guard, [&] { return released.contains(domain); });
            return answer;
        };
    }
    int askedFor(const std::string& domain) {
        std::lock_guard guard(lock);
        // Looking up an unknown domain adds it with a count of 0, which changes nothing for later
        // reads.
        return asked[domain];
    }
    void release(const std::string& domain) {
        std::lock_guard guard(lock);
        released.insert(domain);
        // Blocked resolutions for different domains share this condition variable. Waking just one
        // could pick a thread whose domain is still held.
        changed.notify_all();
    }
};

TEST_F(DiscoveryHTTPClientTest, AtMostFourResolutionsRunAtOnce) {
    HangingResolver resolver;
    // Captures the local resolver, so the slots have to be drained before the test returns.
    auto request = [&](const std::string& domain) {
        return DiscoveryHTTPClient::request({.domain = domain, .path = "/", .maximumBytes = 1}, loop, tls,
                                            resolver.resolve(resolved), [&](const SocketAddress&) {
                                                return makeReadyFuture<SocketAddress>(loop, dialledAddress("127.0.0.1", standIn.port()));
                                            });
    };
    std::vector<DiscoveryFetch> running;
    // Four distinct names occupy all the slots, and the next request is the one to be refused.
    for (int i = 0; i < 4; ++i) running.push_back(request("n" + std::to_string(i) + ".example.org"));
    auto fifth = request("n4.example.org");
    auto refused = wait(fifth);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().status, 429);
    EXPECT_EQ(refused.error().description, "Network discovery is busy resolving domains. Try again shortly.");
    // Cancelling a fetch that was already refused must not free a slot it did not hold, hence the
    // count of 4 afterwards.
    fifth.cancel();
    EXPECT_EQ(DiscoveryHTTPClient::activeResolutions(), 4);

    // Cancelled while resolving: fails at once, holds its slot until the resolver returns,
    // and never connects.
    running[0].cancel();
    EXPECT_EQ(wait(running[0]).error().status, 499);
    EXPECT_EQ(DiscoveryHTTPClient::activeResolutions(), 4);
    resolver.release("n0.example.org");
    ASSERT_TRUE(loop.runUntil([] { return DiscoveryHTTPClient::activeResolutions() == 3; }));
    // With three slots in use, this request takes the fourth and stays pending instead of being
    // refused.
    auto next = request("n5.example.org");
    EXPECT_FALSE(next.future.settled());
    for (auto& fetch : running) fetch.cancel();
    next.cancel();
    // Cancelling does not wake a blocked resolver, so each name still held has to be released
    // before the count can reach 0. n0 was released earlier.
    for (const char* domain : {"n1.example.org", "n2.example.org", "n3.example.org", "n5.example.org"})
        resolver.release(domain);
    ASSERT_TRUE(loop.runUntil([] { return DiscoveryHTTPClient::activeResolutions() == 0; }));
    // The condition is never met, so this simply runs the loop for 50 milliseconds, giving a stray
    // connection time to show up.
    loop.runUntil([] { return false; }, std::chrono::milliseconds(50));
    EXPECT_EQ(standIn.connections(), 0);
}

// The account service's requests wait for a resolver instead of being refused, and those
// for one host share a single resolution; a discovery is still refused at once.
class WaitingResolutionTest : public DiscoveryHTTPClientTest {
protected:
    HangingResolver resolver;
    std::deque<DiscoveryFetch> fetches;  // stays where it is as more are sent

    // Runs while the base fixture's loop still exists. Cancelling comes first, so that releasing
    // the resolvers does not start work for requests still waiting.
    ~WaitingResolutionTest() override {
        for (auto& fetch : fetches) fetch.cancel();
        std::vector<std::string> started;
        {
            // The names are copied under the lock and released after it is dropped, because
            // release() takes the same mutex and would deadlock here.
            std::lock_guard guard(resolver.lock);
            for (const auto& [domain, count] : resolver.asked) started.push_back(domain);
        }
        for (const auto& domain : started) resolver.release(domain);
        // No resolution may still be running when the resolver member is destroyed.
        EXPECT_TRUE(loop.runUntil([] { return DiscoveryHTTPClient::activeResolutions() == 0; }));
        EXPECT_EQ(DiscoveryHTTPClient::waitingRequests(), 0);
    }

    // Stores the fetch and returns a reference to it. The mode decides what happens when all
    // resolvers are taken: refuse fails with 429, wait queues the request.
    DiscoveryFetch& send(const std::string& domain, WhenResolversBusy whenBusy, std::uint16_t port = 443) {
        fetches.push_back(DiscoveryHTTPClient::request(
            {.domain = domain, .port = port, .path = "/api/push/notifications", .maximumBytes = 64,
             .whenBusy = whenBusy},
            loop, tls, resolver.resolve(resolved),
            [this](const SocketAddress&) { return makeReadyFuture<SocketAddress>(loop, dialledAddress("127.0.0.1", standIn.port())); }));
        return fetches.back();
    }
    DiscoveryFetch& discover(const std::string& domain) { return send(domain, WhenResolversBusy::refuse); }
    DiscoveryFetch& push(const std::string& domain = "accounts.example.net", std::uint16_t port = 443) {
        return send(domain, WhenResolversBusy::wait, port);
    }

    // Four discoveries whose names hang take every resolver.
    void takeEveryResolver() {
        for (int i = 0; i < 4; ++i) discover("n" + std::to_string(i) + ".example.org");
        // Resolutions start on other threads, so this waits until all four are really inside the
        // blocked callback. The assertion returns only from this helper and does not stop the
        // calling test.
        ASSERT_TRUE(loop.runUntil([&] {
            int asked = 0;
            for (int i = 0; i < 4; ++i) asked += resolver.askedFor("n" + std::to_string(i) + ".example.org");
            return asked == 4;
        }));
    }
};

TEST_F(WaitingResolutionTest, WaitsForAResolverAndSharesTheHostsResolution) {
    // The JSON body is 17 bytes long, matching its Content-Length. This one scripted reply serves
    // all six posts that are finally sent.
    standIn.script({reply("HTTP/1.1 202 Accepted\r\nContent-Length: 17\r\n", R"({"accepted":true})")});
    takeEveryResolver();
    const auto busy = std::pair<int, std::string>{429, "Network discovery is busy resolving domains. Try again shortly."};
    std::vector<std::size_t> posts;
    for (int i = 0; i < 6; ++i) {
        push();
        // The four discoveries hold indices 0 to 3, so these posts are 4 to 9.
        posts.push_back(fetches.size() - 1);
    }
    auto& otherPort = push("accounts.example.net", 8443);
    auto& otherHost = push("leases.example.net");
    // A discovery beyond four is refused at once while they wait.
    auto refused = wait(discover("n4.example.org"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(std::pair(refused.error().status, refused.error().description), busy);
    // Gives the loop 20 milliseconds in which a wrongly settled post would show.
    loop.runUntil([] { return false; }, std::chrono::milliseconds(20));
    for (auto index : posts) EXPECT_FALSE(fetches[index].future.settled());
    // Six posts, the one on the other port and the one for the other host make 8. The refused
    // discovery is not counted.
    EXPECT_EQ(DiscoveryHTTPClient::waitingRequests(), 8);
    EXPECT_EQ(DiscoveryHTTPClient::activeResolutions(), 4);

    // Cancelled while waiting: fails at once and leaves the queue; a host nobody waits for
    // any more is never resolved.
    fetches[posts.back()].cancel();
    EXPECT_EQ(wait(fetches[posts.back()]).error().status, 499);
    posts.pop_back();
    otherHost.cancel();
    otherPort.cancel();
    EXPECT_EQ(DiscoveryHTTPClient::waitingRequests(), 5);

    // A freed resolver goes to the waiting host, not to a new discovery.
    fetches[0].cancel();
    resolver.release("n0.example.org");
    ASSERT_TRUE(loop.runUntil([&] { return resolver.askedFor("accounts.example.net") == 1; }));
    // Still 4: three discoveries plus the resolution for the waiting host, which took the freed
    // slot. That is why the next discovery is refused too.
    EXPECT_EQ(DiscoveryHTTPClient::activeResolutions(), 4);
    auto stillRefused = wait(discover("n5.example.org"));
    ASSERT_FALSE(stillRefused);
    EXPECT_EQ(stillRefused.error().status, 429);
    push();  // joins the resolution running for its host
    posts.push_back(fetches.size() - 1);
    // Requests whose host is already being resolved still count as waiting: the 5 from before plus
    // the one that joined make 6.
    EXPECT_EQ(DiscoveryHTTPClient::waitingRequests(), 6);

    resolver.release("accounts.example.net");
    for (auto index : posts) {
        auto outcome = wait(fetches[index]);
        ASSERT_TRUE(outcome) << outcome.error().description;
        EXPECT_EQ(outcome->status, 202);
    }
    // Five original posts and the late one were sent. The three cancelled while waiting wrote
    // nothing.
    EXPECT_EQ(standIn.requests().size(), 6u);
    // One lookup answered all six posts, and the host whose only request was cancelled was not
    // looked up at all.
    EXPECT_EQ(resolver.askedFor("accounts.example.net"), 1);
    EXPECT_EQ(resolver.askedFor("leases.example.net"), 0);
    EXPECT_EQ(DiscoveryHTTPClient::waitingRequests(), 0);
    // The three discoveries left hanging, n1 to n3, still hold their slots; the destructor
    // releases them.
    ASSERT_TRUE(loop.runUntil([] { return DiscoveryHTTPClient::activeResolutions() == 3; }));
}

TEST_F(WaitingResolutionTest, TheQueueIsBounded) {
    takeEveryResolver();
    // Spread over three hosts, which shows that the bound counts requests and not hosts.
    for (int i = 0; i < DiscoveryHTTPClient::maximumWaiting; ++i) push("h" + std::to_string(i % 3) + ".example.net");
    EXPECT_EQ(DiscoveryHTTPClient::waitingRequests(), DiscoveryHTTPClient::maximumWaiting);
    auto refused = wait(push());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().status, 429);
    // Index 4 is the first queued request, after the four discoveries. The second cancel must not
    // lower the count again.
    fetches[4].cancel();
    fetches[4].cancel();  // harmless again
    EXPECT_EQ(DiscoveryHTTPClient::waitingRequests(), DiscoveryHTTPClient::maximumWaiting - 1);
    auto& accepted = push();
    // Runs what is ready, so that a refusal would have settled the fetch by now. The place freed
    // by the cancel was reused and the queue is full again.
    loop.runReady();
    EXPECT_FALSE(accepted.future.settled());
    EXPECT_EQ(DiscoveryHTTPClient::waitingRequests(), DiscoveryHTTPClient::maximumWaiting);
}

TEST_F(DiscoveryHTTPClientTest, CancelWhileConnectingWritesNothing) {
    // Keeps the dialling step pending until the test resolves the promise, which holds the fetch
    // between resolution and connection.
    auto [connecting, connected] = makePromise<SocketAddress>(loop);
    auto fetch = DiscoveryHTTPClient::request(
        {.domain = "discovery.example.org", .path = "/", .maximumBytes = 1}, loop, tls,
        [this](const std::string&) { return resolved; },
        [&, connected = std::move(connected)](const SocketAddress&) mutable { return std::move(connected); });
    ASSERT_TRUE(loop.runUntil([&] { return DiscoveryHTTPClient::activeResolutions() == 0; }));
    // The resolver has returned; this lets the loop deliver its answer and reach the dialling
    // step.
    loop.runUntil([] { return false; }, std::chrono::milliseconds(20));
    fetch.cancel();
    EXPECT_EQ(wait(fetch).error().description, "Network discovery was cancelled.");
    connecting.resolve(dialledAddress("127.0.0.1", standIn.port()));
    loop.runUntil([] { return false; }, std::chrono::milliseconds(50));
    EXPECT_EQ(standIn.connections(), 0);
    fetch.cancel();  // harmless again
}

TEST_F(DiscoveryHTTPClientTest, ASilentServerWaitsForTheCallersCancel) {
    standIn.script({Reply{"", Reply::End::hold}});
    auto fetch = get();
    ASSERT_TRUE(loop.runUntil([&] { return standIn.requests().size() == 1; }));
    EXPECT_FALSE(fetch.future.settled());
    fetch.cancel();
    EXPECT_EQ(wait(fetch).error().status, 499);
    // Cancelling has to close the connection as well as settle the fetch, and the server sees that
    // close.
    ASSERT_TRUE(loop.runUntil([&] { return standIn.closedByPeer() == 1; }));
}

// A listener whose accept queue is full: the kernel drops further SYNs, so a connect to it
// neither succeeds nor fails until the client gives up.
class FullListener {
public:
    FullListener() : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        // The port is left at zero, so the kernel picks a free one. getsockname then writes it
        // back into the same structure, which the fillers connect to.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(fd, 0);
        socklen_t length = sizeof address;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
        // On Linux a backlog of 0 still admits one connection, so the second filler makes sure
        // that the queue is full. They are non-blocking because a connect that gets no answer
        // would otherwise stall the constructor.
        for (auto& filler : fillers) {
            filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            ::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address);
        }
    }
    // The fillers stay open until here, since closing them earlier is not needed and the queue has
    // to remain occupied for the whole test.
    ~FullListener() {
        for (int filler : fillers) ::close(filler);
        ::close(fd);
    }
    std::uint16_t port = 0;

private:
    int fd;
    std::array<int, 2> fillers{};
};

TEST_F(DiscoveryHTTPClientTest, EachCandidateHasTwoSecondsToConnect) {
    FullListener listener;
    // Both candidates lead to the full listener, so neither connects nor is refused, and only the
    // timeout can move the fetch on.
    dialled = [&](const SocketAddress&) { return dialledAddress("127.0.0.1", listener.port); };
    auto fetch = get();
    ASSERT_TRUE(loop.runUntil([&] { return dialledFor.size() == 1; }));
    // Lets the connect begin in real time. These 50 milliseconds do not count towards the limit,
    // as the manual clock stands still.
    loop.runUntil([] { return false; }, std::chrono::milliseconds(50));
    EXPECT_FALSE(fetch.future.settled());
    // One millisecond short of the limit the first candidate is still being tried; the single
    // millisecond added below brings the second.
    loop.advance(std::chrono::milliseconds(1999));
    loop.runReady();
    EXPECT_EQ(dialledFor.size(), 1u);
    loop.advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(loop.runUntil([&] { return dialledFor.size() == 2; }));
    loop.runUntil([] { return false; }, std::chrono::milliseconds(50));
    EXPECT_FALSE(fetch.future.settled());
    // The second candidate gets two full seconds of its own. With none left after it, the fetch
    // ends with the generic error.
    loop.advance(std::chrono::seconds(2));
    auto result = wait(fetch);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().description, generic);
}

TEST_F(DiscoveryHTTPClientTest, CancelAfterSuccessChangesNothing) {
    standIn.script({reply("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n", "ok")});
    auto fetch = get();
    ASSERT_TRUE(loop.runUntil([&] { return fetch.future.settled(); }));
    fetch.cancel();
    // The first test asks whether the fetch has settled, the second whether it settled with a
    // response. The late cancel must not replace that response with a cancellation error.
    ASSERT_TRUE(fetch.future.peek() && *fetch.future.peek());
    EXPECT_EQ((*fetch.future.peek())->body, "ok");
}

}  // namespace
}  // namespace velkin::discovery
