// The account link: credentials and preparation, activation, the access-grant lease on the
// manual clock, the two status reports and the push engine's requests. Grant replies come
// from a scripted transport, except where the request itself is checked: then the real
// outbound client carries it to the HTTPS stand-in.

#include "core/access/HostedAccountLink.h"

#include <algorithm>
#include <fstream>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "core/platform/Crypto.h"
#include "core/platform/JSON.h"
#include "core/platform/Time.h"
#include "support/AccountServiceStandIn.h"
#include "support/TempDirectory.h"

namespace velkin::access {
namespace {

using namespace std::chrono_literals;

// Reduces an error to its status and sentence, so comparisons cover just these two and a failed
// one prints both.
std::pair<int, std::string> seen(const APIError& error) { return {error.status, error.description}; }
using discovery::DiscoveryFetch;
using discovery::DiscoveryHTTPResponse;
using platform::Loop;
using platform::WallTime;

// The one sentence for refreshes that fail by timeout, by an unusable reply or by a refusal of the
// service. Callers get it with status 502, whatever status the service sent.
const std::string refreshSentence = "Could not refresh Elvane access. Existing access expires when its lease ends.";
const std::string openSentence =
    "Account installation settings could not be opened. Restore hosted-account.json before restarting.";
const std::string saveSentence = "Could not save account installation settings. Restart the bouncer before retrying.";

// Reads the exact bytes, so two results can show that a file was not rewritten with other content.
// A missing file gives an empty string.
std::string slurp(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Every grant request waits for the test to answer it.
struct ScriptedGrants {
    // Shared between the request list and the cancel function of the fetch, so a test can still
    // inspect or answer a request that the link has already given up.
    struct Pending {
        Promise<DiscoveryHTTPResponse> promise;
        bool cancelled = false;
    };
    Loop& loop;
    std::vector<std::shared_ptr<Pending>> requests;

    // Building a fetch sends nothing; a request is recorded only when the returned function is
    // called. That function refers to this object, which must therefore outlive the link.
    HostedAccountLink::Transport transport() {
        return [this](const HostedAccountLink::Credentials&) -> HostedAccountLink::Fetch {
            auto [promise, future] = makePromise<DiscoveryHTTPResponse>(loop);
            auto pending = std::make_shared<Pending>(Pending{promise});
            requests.push_back(pending);
            // Cancelling leaves a mark for the test and settles the promise with 499. A link that
            // passed this error on would show it instead of its own sentence.
            return DiscoveryFetch{std::move(future), [pending] {
                                      pending->cancelled = true;
                                      pending->promise.fail(APIError{499, "cancelled"});
                                  }};
        };
    }
    // An index without a request throws and fails the test. The reply reaches the link only when
    // the loop runs, so callers follow this with runReady(). Answering a cancelled request is
    // allowed and plays the late reply.
    void answer(std::size_t index, int status, std::string body) {
        requests.at(index)->promise.resolve(DiscoveryHTTPResponse{status, "application/json", std::move(body)});
    }
};

class HostedAccountLinkTest : public ::testing::Test {
protected:
    // The clock is set first because the identity is opened with the loop's wall time. The fixed
    // date also lets tests spell out expiry times, such as 00:05:00 for a lease of 300 seconds.
    HostedAccountLinkTest() {
        loop.setWallTime(*platform::parseMessageTime("2026-01-01T00:00:00Z"));
        identity.emplace(*LocalNetworkIdentity::open(directory.path(), loop.wallNow()));
    }

    // Every link made here uses the same directory, so making a second one acts as a restart that
    // reads what the first one saved. The change handler is attached after construction, and all
    // links of a test add to the same counter.
    std::unique_ptr<HostedAccountLink> make(StateFileSystem files = StateFileSystem::system()) {
        HostedAccountLink::Options options{.transport = grants.transport(), .files = std::move(files)};
        auto link = std::make_unique<HostedAccountLink>(directory.path(), loop, std::move(options));
        link->onChange = [this] { ++changes; };
        return link;
    }

    // Returns a copy, which stays as it was when the link is activated later.
    HostedAccountLink::Credentials prepared(HostedAccountLink& link,
                                            AccountServiceKind kind = AccountServiceKind::relay) {
        EXPECT_TRUE(link.prepare(*identity, std::nullopt, kind));
        return *link.credentials();
    }

    // Builds a reply that fits the given credentials; tests spoil one part by changing a copy of
    // them. The installation id appears twice, at the top and as the relay namespace, and the kind
    // is written for hosted only.
    std::string grant(const HostedAccountLink::Credentials& credentials, std::string expiresAt,
                      std::optional<std::string> ident = std::nullopt, std::string extra = "") {
        boost::json::object object{
            {"installationId", credentials.installationId()},
            {"expiresAt", std::move(expiresAt)},
            {"relay", {{"host", RelaySetup::relayHost()}, {"port", 443}, {"namespace", credentials.installationId()}}}};
        if (credentials.serviceKind == AccountServiceKind::hosted) object["serviceKind"] = "hosted";
        if (ident) object["ircIdent"] = *ident;
        auto text = boost::json::serialize(object);
        // The extra text is a bare member placed before the closing brace: {"a":1} with "b":2
        // becomes {"a":1,"b":2}.
        if (!extra.empty()) text.insert(text.size() - 1, "," + extra);
        return text;
    }
    std::string in(std::chrono::milliseconds offset) { return platform::formatMessageTime(loop.wallNow() + offset); }

    // Activates a prepared link and answers its first grant request.
    void activateWith(HostedAccountLink& link, const std::string& body, int status = 200) {
        // activate() sends its request before it returns, so the newest entry in the list is the
        // one to answer.
        auto activated = link.activate();
        grants.answer(grants.requests.size() - 1, status, body);
        loop.runReady();
        (void)activated;
    }

    Loop loop{Loop::Time::manual};
    testing::TempDirectory directory;
    std::optional<LocalNetworkIdentity> identity;
    ScriptedGrants grants{loop};
    int changes = 0;
};

TEST_F(HostedAccountLinkTest, PreparesOnceAndRepeatsTheSameRegistration) {
    auto link = make();
    // Before anything is prepared the link already reports the relay kind, but not as managed.
    EXPECT_EQ(boost::json::serialize(link->status().toJSON()), R"({"serviceKind":"relay","managed":false})");
    auto first = link->prepare(*identity, std::nullopt, AccountServiceKind::relay);
    ASSERT_TRUE(first) << first.error().description;
    const auto file = slurp(directory / "hosted-account.json");
    const auto& saved = *link->credentials();
    EXPECT_FALSE(saved.active);
    EXPECT_TRUE(isLowercaseUUID(first->installationId));
    EXPECT_EQ(first->installationToken.size(), 43u);
    // A set drops equal values, so a size of three shows that the three tokens differ from each
    // other.
    std::set<std::string> tokens{saved.token, saved.setup.publisherToken, saved.setup.connectorToken};
    EXPECT_EQ(tokens.size(), 3u);
    // The registration names the publisher token only by its hash, while the installation token is
    // given in full.
    EXPECT_EQ(first->publisherHash, platform::base64URLEncode(platform::sha256(saved.setup.publisherToken)));
    EXPECT_EQ(first->certificateFingerprint, platform::hexLower(platform::sha256(identity->certificateDER())));
    // The registration leaves out the relay kind, although the file always names it.
    EXPECT_FALSE(first->toJSON().as_object().contains("serviceKind"));
    // The file: compact, keys in order, the kind always written.
    EXPECT_EQ(file, R"({"version":1,"active":false,"token":")" + saved.token + R"(","setup":)" +
                        boost::json::serialize(saved.setup.toJSON()) + R"(,"serviceKind":"relay"})");

    // A second link on the same directory has to take its answer from the file, so equal values
    // here show that the registration survives a restart.
    auto again =
        HostedAccountLink(directory.path(), loop, {}).prepare(*identity, std::nullopt, AccountServiceKind::relay);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->installationId, first->installationId);
    EXPECT_EQ(again->installationToken, first->installationToken);
    EXPECT_EQ(again->connectorHash, first->connectorHash);
    EXPECT_EQ(slurp(directory / "hosted-account.json"), file);

    auto other = link->prepare(*identity, std::nullopt, AccountServiceKind::hosted);
    ASSERT_FALSE(other);
    EXPECT_EQ(seen(other.error()), seen((APIError{409, "This installation is already prepared for a different service."})));
    EXPECT_EQ(slurp(directory / "hosted-account.json"), file);
    // None of the calls above announced a change: neither preparing, nor repeating it, nor being
    // refused.
    EXPECT_EQ(changes, 0);
}

TEST_F(HostedAccountLinkTest, ReusesARelaySetupOnlyOnTheRelayHost) {
    RelaySetup setup{.host = std::string(RelaySetup::relayHost()),
                     .namespaceId = "0f8fad5b-d9cb-469f-a165-70867728950e",
                     .publisherToken = platform::randomTokenBase64URL(),
                     .connectorToken = platform::randomTokenBase64URL()};
    // Only the host differs from the setup that is accepted below, so the host is the reason for
    // the refusal.
    auto elsewhere = setup;
    elsewhere.host = "relay.example.org";
    auto refused = make()->prepare(*identity, elsewhere, AccountServiceKind::relay);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().status, 400);
    // The refusal comes before anything is saved, which leaves the directory free for the next
    // link.
    EXPECT_FALSE(std::filesystem::exists(directory / "hosted-account.json"));

    auto registration = make()->prepare(*identity, setup, AccountServiceKind::relay);
    ASSERT_TRUE(registration);
    // The given setup is taken over, not replaced: its namespace becomes the installation id, and
    // the hash is that of its own connector token.
    EXPECT_EQ(registration->installationId, setup.namespaceId);
    EXPECT_EQ(registration->connectorHash, platform::base64URLEncode(platform::sha256(setup.connectorToken)));
}

TEST_F(HostedAccountLinkTest, UnusableFilesBlockTheLink) {
    auto link = make();
    prepared(*link);
    const auto good = link->credentials()->toJSON().as_object();
    // Works on a copy of the good document, so each case differs from a valid file in one point
    // only.
    auto with = [&](auto change) {
        auto object = good;
        change(object);
        return boost::json::serialize(object);
    };
    // The first token case has 44 characters instead of 43. The plus case keeps the length and
    // changes one character to a sign that base64url does not use, so it tests the alphabet alone.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"not JSON", "{"},
        {"long token", with([](auto& o) { o["token"] = std::string(o["token"].as_string()) + "A"; })},
        {"token with plus", with([](auto& o) { o["token"] = "+" + std::string(o["token"].as_string()).substr(1); })},
        {"token is the connector", with([](auto& o) { o["token"] = o["setup"].as_object()["connectorToken"]; })},
        {"port 8443", with([](auto& o) { o["setup"].as_object()["port"] = 8443; })},
        {"another host", with([](auto& o) { o["setup"].as_object()["host"] = "relay.example.org"; })},
        {"version 2", with([](auto& o) { o["version"] = 2; })},
        {"unknown kind", with([](auto& o) { o["serviceKind"] = "other"; })},
    };
    for (const auto& [name, text] : cases) {
        // The stream is closed at the end of the statement, before the next link reads the file in
        // its constructor.
        std::ofstream(directory / "hosted-account.json", std::ios::trunc) << text;
        auto reloaded = make();
        EXPECT_EQ(reloaded->storageError(), openSentence) << name;
        EXPECT_FALSE(reloaded->credentials()) << name;
        auto status = reloaded->status();
        // A blocked link counts as managed although it holds no credentials, so the status does
        // not look like a computer that was never prepared.
        EXPECT_TRUE(status.managed) << name;
        EXPECT_EQ(status.error, openSentence) << name;
        // With an unreadable file, prepare() returns the storage error and does not start a new
        // registration.
        auto again = reloaded->prepare(*identity, std::nullopt, AccountServiceKind::relay);
        EXPECT_EQ(seen(again.error()), seen((APIError{500, openSentence}))) << name;
    }
    std::ofstream(directory / "hosted-account.json", std::ios::trunc)
        << with([](auto& o) { o.erase("serviceKind"); });
    // A missing kind is read as relay, whereas an unknown one blocks the link.
    auto relay = make();
    ASSERT_TRUE(relay->credentials());
    EXPECT_EQ(relay->credentials()->serviceKind, AccountServiceKind::relay);
}

TEST_F(HostedAccountLinkTest, AnUnconfirmedSaveIsAdoptedAndBlocks) {
    // Only the sync of the directory fails, a step that comes after the new file is in place. The
    // result is a save whose content can be read back but is not confirmed.
    auto link = make(StateFileSystem{.syncDirectory = [](int) { return -1; }});
    auto failed = link->prepare(*identity, std::nullopt, AccountServiceKind::relay);
    ASSERT_FALSE(failed);
    EXPECT_EQ(seen(failed.error()), seen((APIError{500, saveSentence})));
    // The call failed, yet the change is announced, because the credentials in memory are new.
    EXPECT_EQ(changes, 1);
    // The file holds the new credentials, so memory does too; the link stays blocked.
    ASSERT_TRUE(link->credentials());
    EXPECT_EQ(link->credentials()->toJSON(), platform::json::parse(slurp(directory / "hosted-account.json")).value());
    // Repeating the same preparation succeeds on a healthy link; here the storage error comes
    // first, even though credentials are present.
    EXPECT_EQ(seen(link->prepare(*identity, std::nullopt, AccountServiceKind::relay).error()), seen((APIError{500, saveSentence})));
    auto activation = link->activate();
    loop.runReady();
    EXPECT_EQ(seen(activation.peek()->error()), seen(APIError{500, saveSentence}));
    EXPECT_TRUE(grants.requests.empty());
    EXPECT_EQ(changes, 1);
}

TEST_F(HostedAccountLinkTest, ActivationSavesOnceAndLeases) {
    auto link = make();
    auto early = link->activate();
    // The error of an early activation also arrives through the future, so it is read after the
    // loop has run.
    loop.runReady();
    EXPECT_EQ(seen(early.peek()->error()), seen(APIError{409, "Prepare this computer's account registration first."}));
    auto credentials = prepared(*link);

    auto activation = link->activate();
    // The link is active and has announced it before the service has answered; the grant decides
    // only about the lease.
    EXPECT_TRUE(link->credentials()->active);
    EXPECT_EQ(changes, 1);
    ASSERT_EQ(grants.requests.size(), 1u);
    grants.answer(0, 200, grant(credentials, in(300s)));
    loop.runReady();
    // Two checks in order: a null peek() means the future has not settled, and the inner result
    // tells success from failure.
    ASSERT_TRUE(activation.peek() && *activation.peek());
    EXPECT_EQ(boost::json::serialize((*activation.peek())->toJSON()),
              R"({"serviceKind":"relay","managed":true,"installationId":")" + credentials.installationId() +
                  R"(","expiresAt":"2026-01-01T00:05:00.000Z"})");
    const auto file = slurp(directory / "hosted-account.json");

    // Already active: nothing written, no announcement, but a grant request all the same.
    auto again = link->activate();
    EXPECT_EQ(grants.requests.size(), 2u);
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(slurp(directory / "hosted-account.json"), file);
    (void)again;
}

TEST_F(HostedAccountLinkTest, JudgesEachGrant) {
    auto hosted = make();
    auto credentials = prepared(*hosted, AccountServiceKind::hosted);
    // This activation leaves its request open. The first case below joins it instead of sending
    // another, and each later case sends its own.
    auto activation = hosted->activate();
    (void)activation;
    // An expiry must lie after the present and at most 605 seconds ahead: 0 ms fails, 605 s passes
    // and 605.001 s fails. The clock stands still throughout, so these limits are exact. An
    // account of the wrong kind does not spoil the grant; the account alone is left out.
    const std::vector<std::tuple<std::string, std::string, bool>> cases{
        {"now", grant(credentials, in(0ms), "qor42"), false},
        {"exactly 605 s", grant(credentials, in(605s), "qor42"), true},
        {"605.001 s", grant(credentials, in(605001ms), "qor42"), false},
        {"without fraction", grant(credentials, "2026-01-01T00:01:00Z", "qor42"), true},
        {"hosted without ident", grant(credentials, in(60s)), false},
        {"leading zero ident", grant(credentials, in(60s), "qor012"), false},
        {"other installation", [&] {
             auto other = credentials;
             // Both places that carry the id change with this, so the reply is consistent in
             // itself and still belongs to another installation.
             other.setup.namespaceId = "0f8fad5b-d9cb-469f-a165-70867728950e";
             return grant(other, in(60s), "qor42");
         }(), false},
        {"relay kind", [&] {
             auto other = credentials;
             // For the relay kind the helper writes no kind at all, so a hosted link receives a
             // reply without one.
             other.serviceKind = AccountServiceKind::relay;
             return grant(other, in(60s), "qor42");
         }(), false},
        {"account of another kind", grant(credentials, in(60s), "qor42",
                                          R"("account":{"serviceKind":"relay","user":{"name":"","email":""},"providers":[]})"), true},
        {"not JSON", "{", false},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& [name, body, accepted] = cases[i];
        auto refresh = hosted->request();
        grants.answer(grants.requests.size() - 1, 200, body);
        loop.runReady();
        ASSERT_TRUE(refresh.peek()) << name;
        EXPECT_EQ(refresh.peek()->has_value(), accepted) << name;
        if (accepted) {
            EXPECT_EQ(hosted->ircIdent(), "qor42") << name;
            EXPECT_FALSE(hosted->pairedStatus().account) << name;
        } else {
            EXPECT_EQ(seen(refresh.peek()->error()), seen(APIError{502, refreshSentence})) << name;
        }
    }
}

TEST_F(HostedAccountLinkTest, AnnouncesIdentChangesAndDropsDisownedLeases) {
    auto link = make();
    auto credentials = prepared(*link, AccountServiceKind::hosted);
    activateWith(*link, grant(credentials, in(300s), "qor42"));
    EXPECT_EQ(link->ircIdent(), "qor42");
    EXPECT_EQ(changes, 2);  // activation, then the first ident

    auto same = link->request();
    // Index 0 was the activation, so the answers from here on count from 1. The same ident with a
    // renewed lease is not announced.
    grants.answer(1, 200, grant(credentials, in(300s), "qor42"));
    loop.runReady();
    EXPECT_EQ(changes, 2);
    auto changed = link->request();
    grants.answer(2, 200, grant(credentials, in(300s), "qor43"));
    loop.runReady();
    EXPECT_EQ(changes, 3);

    // A failing service leaves the lease until its end; one that disowns the installation ends it.
    auto failing = link->request();
    // With status 500 the ident of the running lease stays usable and nothing is announced,
    // although the refresh itself fails.
    grants.answer(3, 500, "");
    loop.runReady();
    EXPECT_EQ(link->ircIdent(), "qor43");
    EXPECT_EQ(changes, 3);
    auto disowned = link->request();
    // The clock has not moved, so the lease still had its full 300 seconds. The 401 alone removes
    // the ident and the expiry, and that is announced.
    grants.answer(4, 401, "");
    loop.runReady();
    EXPECT_FALSE(link->ircIdent());
    EXPECT_FALSE(link->status().expiresAt);
    EXPECT_EQ(link->status().error, refreshSentence);
    EXPECT_EQ(changes, 4);
    (void)same, (void)changed, (void)failing, (void)disowned;
}

TEST_F(HostedAccountLinkTest, SharesOneRequestAndTimesOut) {
    auto link = make();
    prepared(*link);
    auto first = link->activate();
    // Joins the request already under way: both callers wait for the same reply and get the same
    // outcome.
    auto second = link->request();
    ASSERT_EQ(grants.requests.size(), 1u);
    loop.advance(HostedAccountLink::requestTimeout - 1ms);
    EXPECT_FALSE(first.settled());
    loop.advance(1ms);
    loop.runReady();
    // The timeout cancels the fetch, which fails it with 499. The check below shows that both
    // callers still see 502 and the link's own sentence.
    EXPECT_TRUE(grants.requests[0]->cancelled);
    for (auto* future : {&first, &second}) EXPECT_EQ(seen(future->peek()->error()), seen(APIError{502, refreshSentence}));
    // The late reply finds no request waiting for it.
    grants.answer(0, 200, grant(*link->credentials(), in(300s)));
    // The late reply is a valid grant for 300 seconds, so it is its lateness and not its content
    // that keeps it from starting a lease.
    loop.runReady();
    EXPECT_FALSE(link->status().expiresAt);
}

TEST_F(HostedAccountLinkTest, RenewsEvery120SecondsAndExpires) {
    auto link = make();
    auto credentials = prepared(*link);
    activateWith(*link, grant(credentials, in(300s), std::nullopt,
                              R"("account":{"user":{"name":"Ada","email":"ada@example.org"},"providers":["apple"]})"));
    // Unlike the plain status, this report adds the account and writes an absent error as null.
    auto paired = link->pairedStatus().toJSON();
    EXPECT_EQ(boost::json::serialize(paired),
              R"({"serviceKind":"relay","managed":true,"account":{"user":{"name":"Ada","email":"ada@example.org"},)"
              R"("providers":["apple"]},"expiresAt":"2026-01-01T00:05:00.000Z","error":null})");
    // Nothing is sent at 119 seconds, and the renewal goes out at 120.
    loop.advance(119s);
    EXPECT_EQ(grants.requests.size(), 1u);
    loop.advance(1s);
    EXPECT_EQ(grants.requests.size(), 2u);
    loop.advance(8s);  // the renewal times out; the lease runs on
    EXPECT_TRUE(link->status().expiresAt);
    // The clock now stands at 120 + 8 + 120 = 248 seconds after the grant. A renewal that timed
    // out did not stop the next one.
    loop.advance(120s);
    EXPECT_EQ(grants.requests.size(), 3u);
    // Taken just before the end of the lease, so the comparison below counts the expiry alone.
    const int before = changes;
    // The remaining 52 seconds land exactly on the end of the lease. The account disappears
    // together with the expiry.
    loop.advance(300s - 248s);
    EXPECT_EQ(boost::json::serialize(link->pairedStatus().toJSON()),
              R"({"serviceKind":"relay","managed":true,"account":null,"expiresAt":null,)"
              R"("error":"Elvane access expired. Refresh your account to restore access."})");
    EXPECT_EQ(changes, before + 1);

    link->stop();
    // 600 seconds would hold five renewals, so an unchanged count shows that stop() ended them.
    loop.advance(600s);
    EXPECT_EQ(grants.requests.size(), 3u);
}

TEST_F(HostedAccountLinkTest, ResumesOnlyAnActiveOrBlockedLink) {
    auto link = make();
    link->resume();
    prepared(*link);
    link->resume();
    // resume() did nothing in both states tried: with no credentials, and with credentials that
    // were never activated.
    EXPECT_TRUE(grants.requests.empty());
    EXPECT_FALSE(link->renewing());
    auto activation = link->activate();
    (void)activation;
    // The active mark was saved by activate() although its grant is still open, so the new link
    // finds it in the file and resumes with a request of its own.
    auto restarted = make();
    restarted->resume();
    EXPECT_TRUE(restarted->renewing());
    EXPECT_EQ(grants.requests.size(), 2u);
    // Stopping with the request still open leaves the refresh sentence in the status.
    restarted->stop();
    EXPECT_EQ(restarted->status().error, refreshSentence);
}

TEST_F(HostedAccountLinkTest, RefusesPushRequestsWithoutAnActiveLink) {
    auto link = make();
    // One refusal serves all three cases below: nothing prepared, prepared but not active, and a
    // path that is not allowed.
    const APIError refusal{503, "Connect this bouncer to an Elvane account to enable push notifications."};
    EXPECT_EQ(seen(link->pushRequest(discovery::HTTPMethod::post, "/api/push/notifications", "{}").error()), seen(refusal));
    prepared(*link);
    EXPECT_EQ(seen(link->pushRequest(discovery::HTTPMethod::post, "/api/push/notifications", "{}").error()), seen(refusal));
    auto activation = link->activate();
    (void)activation;
    // The link is active here, so only the path can be the reason. It begins with the same letters
    // as the allowed one, which means a bare comparison with "/api/push" would let it through.
    EXPECT_EQ(seen(link->pushRequest(discovery::HTTPMethod::post, "/api/pushx/notifications", "{}").error()), seen(refusal));
}

// The real outbound client against the stand-in: the requests as the account service sees them.
TEST_F(HostedAccountLinkTest, SendsGrantAndPushRequestsToTheAccountService) {
    testing::AccountServiceStandIn service{loop};
    // No transport is given, so the link builds its own grant requests and hands them to this
    // sender.
    HostedAccountLink::Options options{.send = service.sender()};
    auto link = std::make_unique<HostedAccountLink>(directory.path(), loop, std::move(options));
    auto credentials = prepared(*link);
    // The reply needs the installation id, so it is set up after prepare(), and before activate()
    // because that sends the request.
    service.https.serve("/api/installation", testing::AccountServiceStandIn::json(200, grant(credentials, in(300s))));
    auto activation = link->activate();
    ASSERT_TRUE(loop.runUntil([&] { return activation.settled(); }));
    ASSERT_TRUE(*activation.peek()) << activation.peek()->error().description;

    service.https.serve("/api/push/notifications", testing::AccountServiceStandIn::json(202, R"({"accepted":true})"));
    auto push = link->pushRequest(discovery::HTTPMethod::post, "/api/push/notifications", R"({"a":1})");
    // Two levels of failure: pushRequest() itself can refuse, and the exchange it started can fail
    // later in its future.
    ASSERT_TRUE(push);
    ASSERT_TRUE(loop.runUntil([&] { return push->future.settled(); }));
    ASSERT_TRUE(*push->future.peek());
    EXPECT_EQ((*push->future.peek())->status, 202);

    ASSERT_EQ(service.requests().size(), 2u);
    // The order is certain because the push was made only after the activation had settled.
    const auto& get = service.requests()[0];
    EXPECT_TRUE(get.starts_with("GET /api/installation HTTP/1.1\r\nHost: accounts.example.net\r\n")) << get;
    // The bearer token is the installation's own token, not one of the two relay tokens, and the
    // installation is named in a separate header.
    EXPECT_NE(get.find("Authorization: Bearer " + credentials.token + "\r\n"), std::string::npos) << get;
    EXPECT_NE(get.find("X-IRC-Installation: " + credentials.installationId() + "\r\n"), std::string::npos) << get;
    const auto& post = service.requests()[1];
    EXPECT_TRUE(post.starts_with("POST /api/push/notifications HTTP/1.1\r\n")) << post;
    EXPECT_NE(post.find("Content-Type: application/json\r\n"), std::string::npos) << post;
    // The body follows the blank line directly and ends the request, so it was passed on byte for
    // byte.
    EXPECT_TRUE(post.ends_with("\r\n\r\n{\"a\":1}")) << post;

    // A grant reply over 16,384 bytes is refused by the client and fails the refresh.
    service.https.serve(
        "/api/installation",
        testing::AccountServiceStandIn::json(200, std::string(HostedAccountLink::grantReplyLimit + 1, ' ')));
    auto refresh = link->request();
    ASSERT_TRUE(loop.runUntil([&] { return refresh.settled(); }));
    EXPECT_EQ(seen(refresh.peek()->error()), seen(APIError{502, refreshSentence}));
    link->stop();
}

// A burst of the account service's requests finds every resolver busy (the first one is
// held): instead of being refused, the grant request and the pushes wait and share one
// resolution of the host, and all of them go out.
TEST_F(HostedAccountLinkTest, ABurstOfRequestsWaitsForABusyResolver) {
    testing::AccountServiceStandIn service{loop};
    HostedAccountLink::Options options{.send = service.sender()};
    auto link = std::make_unique<HostedAccountLink>(directory.path(), loop, std::move(options));
    auto credentials = prepared(*link);
    service.https.serve("/api/installation", testing::AccountServiceStandIn::json(200, grant(credentials, in(300s))));
    service.https.serve("/api/push/notifications", testing::AccountServiceStandIn::json(202, R"({"accepted":true})"));
    // Held before the first request is made, so the lookup for the grant stays open while the
    // pushes arrive.
    service.holdResolutions();
    auto activation = link->activate();
    std::vector<DiscoveryFetch> pushes;
    for (int i = 0; i < 8; ++i) {
        // Accepted while the grant is still waiting: a push needs an active link, not a running
        // lease.
        auto push = link->pushRequest(discovery::HTTPMethod::post, "/api/push/notifications", "{}");
        ASSERT_TRUE(push);
        pushes.push_back(*push);
    }
    // Waits until the lookup has really begun, so releasing it frees a request that was held.
    ASSERT_TRUE(loop.runUntil([&] { return service.resolutionsAsked() >= 1; }));
    service.releaseResolutions();
    // Waits for all nine exchanges, as they may finish in a different order from the one they were
    // made in.
    ASSERT_TRUE(loop.runUntil([&] {
        return activation.settled() &&
               std::ranges::all_of(pushes, [](const DiscoveryFetch& push) { return push.future.settled(); });
    }));
    ASSERT_TRUE(*activation.peek()) << activation.peek()->error().description;
    for (const auto& push : pushes) {
        ASSERT_TRUE(*push.future.peek()) << push.future.peek()->error().description;
        EXPECT_EQ((*push.future.peek())->status, 202);
    }
    // One grant and eight pushes make nine requests, carried by a single lookup of the host.
    EXPECT_EQ(service.requests().size(), 9u);
    EXPECT_EQ(service.resolutionsAsked(), 1);
    link->stop();
}

}  // namespace
}  // namespace velkin::access
