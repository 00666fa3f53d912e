#include "core/push/PushNotifications.h"

#include <fstream>

#include <gtest/gtest.h>

#include "core/access/HostedAccountLink.h"
#include "core/access/LocalNetworkRegistry.h"
#include "core/platform/Crypto.h"
#include "core/platform/HPKE.h"
#include "core/platform/JSON.h"
#include "support/AccountServiceStandIn.h"
#include "support/TempDirectory.h"

namespace velkin::push {
namespace {

using discovery::DiscoveryHTTPResponse;
using discovery::HTTPMethod;
using namespace std::chrono_literals;

const std::string deviceA = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string deviceB = "1f8fad5b-d9cb-469f-a165-70867728950e";
const std::string network = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
const std::string channel = "6a2f41a3-c54c-4d27-8c9e-1d3a5e6b7c8d";
const std::string direct = "5b1f41a3-c54c-4d27-8c9e-1d3a5e6b7c8d";
// Upper case on purpose: the registration test expects the same 64 characters in lower case, both
// in the request and in the saved file, which shows that the token is normalised on the way in.
const std::string tokenText = std::string(64, 'A');

// Every request waits for the test to answer it.
struct ScriptedPushTransport {
    // Held by shared_ptr because the recorded list and the cancel callback both refer to it. The
    // callback can therefore still mark the request after the list has grown.
    struct Sent {
        HTTPMethod method;
        std::string path;
        std::optional<std::string> body;
        // The engine holds the matching future; whichever of answer() and the cancel callback
        // comes first decides what it sees.
        Promise<DiscoveryHTTPResponse> promise;
        bool cancelled = false;
    };
    platform::Loop& loop;
    // Holds registrations, unregistrations and notifications together, in the order sent. With one
    // device set up by enable(), index 0 is its PUT and the first notification is index 1, which
    // is why so many tests start at answer(1, ...).
    std::vector<std::shared_ptr<Sent>> sent;

    // The returned function keeps a pointer to this object, so the object must stay in place and
    // outlive the engine that uses it.
    PushNotifications::Transport transport() {
        return [this](HTTPMethod method, const std::string& path, const std::optional<std::string>& body)
                   -> Result<discovery::DiscoveryFetch> {
            auto [promise, future] = makePromise<DiscoveryHTTPResponse>(loop);
            auto request = std::make_shared<Sent>(Sent{method, path, body, promise});
            sent.push_back(request);
            // Cancelling both sets the flag, so a test can see that the engine gave up, and fails
            // the promise, so the future does not stay open. Status 499 is just this transport's
            // own marker for that.
            return discovery::DiscoveryFetch{std::move(future), [request] {
                                                 request->cancelled = true;
                                                 request->promise.fail(APIError{499, "cancelled"});
                                             }};
        };
    }
    // Settles the promise but does not run the loop. Follow-up work may need loop.runReady(),
    // settle() or loop.advance() before its effect is visible. An index that was not sent throws
    // from at().
    void answer(std::size_t index, int status, std::string body = "") {
        sent.at(index)->promise.resolve(DiscoveryHTTPResponse{status, "application/json", std::move(body)});
    }
    // Leaves out PUT and DELETE, so counting notifications is not disturbed by registrations. The
    // entries are shared with the full list, yet their positions differ: posts()[0] is often
    // sent[1].
    std::vector<std::shared_ptr<Sent>> posts() const {
        std::vector<std::shared_ptr<Sent>> out;
        for (const auto& s : sent)
            if (s->method == HTTPMethod::post) out.push_back(s);
        return out;
    }
};

class PushNotificationsTest : public ::testing::Test {
protected:
    // Time stands still until a test advances it, so time-outs, cooldowns and retries can be
    // checked to the millisecond without waiting.
    platform::Loop loop{platform::Loop::Time::manual};
    testing::TempDirectory dir;
    ScriptedPushTransport transport{loop};
    std::optional<PushAccount> account = PushAccount{"installation-1"};
    std::set<std::string> paired{deviceA, deviceB};
    // When false, the paired stub answers false for each device as well. The engine has to consult
    // pairingKnown to tell "not paired" from "cannot tell".
    bool pairingKnown = true;
    std::set<std::int64_t> readMessages;
    std::vector<model::IgnoreRule> ignoreRules;
    bool failWrites = false;
    // Has an effect only together with failWrites: the new bytes reach the file first and the
    // failure is reported afterwards.
    bool writeReplacedBeforeFailing = false;
    // For tests that write the file a hundred times: skips the disk flushes.
    std::optional<std::map<std::filesystem::path, std::string>> memoryFiles;
    // Declared last, so it is destroyed first, while the loop, the transport and the other fields
    // its callbacks use still exist.
    std::unique_ptr<PushNotifications> engine;

    PushNotifications::Options options() {
        PushNotifications::Options o;
        o.directory = dir.path();
        // The network's own id resolves to itself, standing for its status conversation. A
        // successful lookup is therefore not enough to accept a conversation, as the "status
        // conversation" case of the configure test shows.
        o.service.networkID = [](const std::string& conversation) -> std::optional<std::string> {
            if (conversation == network || conversation == channel || conversation == direct) return network;
            return std::nullopt;
        };
        o.service.network = [this](const std::string& id) -> std::optional<PushServiceLink::Network> {
            if (id != network) return std::nullopt;
            return PushServiceLink::Network{ignoreRules, model::IRCCaseMapping::rfc1459};
        };
        o.service.networkIds = [] { return std::vector<std::string>{network}; };
        o.service.notificationIsUnread = [this](const std::string&, std::int64_t id) -> Result<bool> {
            // Looked up at call time, so a test can mark a line as read between receive() and the
            // delivery.
            return !readMessages.contains(id);
        };
        o.service.preview = [](const PushCandidate& c) -> Result<PushPreviewContent> {
            return PushPreviewContent{"alice in #chat", "Example", "line " + std::to_string(c.messageId), 1'700'000'120};
        };
        o.service.badge = [](const std::set<std::string>&, const std::set<std::string>& muted) -> Result<std::int64_t> {
            // The result shows how many conversations were passed as muted: 3 with none, 2 with
            // one. A test can so tell whether a device's muted channels were left out of its
            // badge.
            return static_cast<std::int64_t>(3 - muted.size());
        };
        o.account = [this] { return account; };
        o.paired = [this](const std::string& id) { return pairingKnown && paired.contains(id); };
        o.pairingKnown = [this] { return pairingKnown; };
        o.transport = transport.transport();
        o.files.read = [this](const std::filesystem::path& path) -> Result<std::optional<std::string>> {
            if (!memoryFiles) return access::LocalNetworkRegistry::read(path);
            auto found = memoryFiles->find(path);
            // A missing file is a success holding an empty optional, not an error; the engine
            // treats the two differently, starting fresh for the first and pausing for the second.
            if (found == memoryFiles->end()) return std::optional<std::string>();
            return std::optional(found->second);
        };
        o.files.write = [this](std::string_view bytes, const std::filesystem::path& path)
            -> std::expected<void, PushFileWriteError> {
            // Comes before the in-memory branch, so a simulated failure wins whichever storage is
            // in use. The last field of the error tells the engine whether the file already holds
            // the new bytes.
            if (failWrites) {
                if (writeReplacedBeforeFailing) (void)access::LocalNetworkRegistry::write(bytes, path);
                return std::unexpected(PushFileWriteError{APIError{500, "Could not persist the device registry."},
                                                          writeReplacedBeforeFailing});
            }
            if (memoryFiles) {
                (*memoryFiles)[path] = std::string(bytes);
                return {};
            }
            if (access::LocalNetworkRegistry::write(bytes, path)) return {};
            return std::unexpected(PushFileWriteError{APIError{500, "Could not persist the device registry."}, false});
        };
        return o;
    }

    // Building the engine is what loads the saved files, so settings, account and memoryFiles have
    // to be arranged before this call. Calling it again acts as a restart on the same directory.
    void make() { engine = std::make_unique<PushNotifications>(loop, options()); }

    std::filesystem::path settingsPath() const { return dir / "push-settings.json"; }

    void writeSettings(const std::string& text) {
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the permissions are narrowed to the owner and before an engine reads the file.
        std::ofstream(settingsPath()) << text;
        std::filesystem::permissions(settingsPath(),
                                     std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }

    std::string readSettings() const {
        std::ifstream in(settingsPath());
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // Token and environment are filled in for an enabled request and left out for a disabled one.
    // Going through PushSettingsRequest::make keeps the test data under the same validation as
    // other requests.
    static PushSettingsRequest request(const std::string& device, bool enabled,
                                       std::vector<PushConversation> rules = {},
                                       std::optional<std::string> previewKey = std::nullopt) {
        auto made = PushSettingsRequest::make(device, enabled, enabled ? std::optional(tokenText) : std::nullopt,
                                              enabled ? std::optional(PushEnvironment::sandbox) : std::nullopt,
                                              std::move(rules), std::move(previewKey));
        EXPECT_TRUE(made) << made.error().description;
        return *made;
    }

    template <class T>
    Result<T> settle(Future<T> future) {
        std::optional<Result<T>> out;
        // The callback writes into a local of this function, so the result has to arrive during
        // the runReady() below. The clock is not advanced here: a future that still needs time or
        // an answer fails the expectation and yields an internal error.
        future.onSettled([&](Result<T> r) { out.emplace(std::move(r)); });
        loop.runReady();
        EXPECT_TRUE(out);
        return out ? std::move(*out) : Result<T>(APIError::internal());
    }

    // Saves enabled settings for the device and answers its registration.
    void enable(const std::string& device, std::vector<PushConversation> rules = {},
                std::optional<std::string> previewKey = std::nullopt) {
        // Remembers the position of the coming request, so the helper also works after earlier
        // traffic. It needs an account: without one no request goes out and the next assertion
        // fails.
        auto before = transport.sent.size();
        auto future = engine->configure(request(device, true, std::move(rules), std::move(previewKey)), device);
        ASSERT_EQ(transport.sent.size(), before + 1);
        transport.answer(before, 200, R"({"registered":true})");
        auto settings = settle(std::move(future));
        ASSERT_TRUE(settings) << settings.error().description;
        EXPECT_TRUE(settings->registered);
    }

    // By default an ordinary channel line without a mention. Such a line notifies a device only if
    // a rule with policy "all" covers the channel, hence that rule in so many of the tests.
    static PushCandidate candidate(std::int64_t id, const std::string& conversation = channel, bool mention = false,
                                   bool isDirect = false) {
        return PushCandidate{network, conversation, id, mention, isDirect, model::IRCUserIdentity{"alice", "al", "host", {}}};
    }

    // For requests that carry a body. Unregistrations have none and must not be passed here.
    static boost::json::value bodyOf(const ScriptedPushTransport::Sent& sent) {
        return *platform::json::parse(*sent.body);
    }
};

TEST_F(PushNotificationsTest, SavedSettingsThatBreakARulePauseTheEngine) {
    std::string many;
    for (int i = 0; i < 101; ++i) {
        // 36 characters of UUID text plus the terminating zero. %012d pads the number, so 7 gives
        // 00000000-0000-4000-8000-000000000007 and each index has its own valid lower-case id.
        char id[37];
        std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i);
        many += std::string(i ? "," : "") + "\"" + id + R"(":{"enabled":false,"conversations":[]})";
    }
    // The channel's id in upper case, otherwise a valid rule. A case that fails to load because of
    // it shows that ids in the file must already be in their lower-case form.
    const std::string upperRule = R"({"networkId":")" + network +
                                  R"(","conversationId":"6A2F41A3-C54C-4D27-8C9E-1D3A5E6B7C8D","policy":"all"})";
    struct Case {
        std::string name, text;
        bool loads;
    } cases[] = {
        {"version 2", R"({"version":2,"devices":{}})", false},
        {"101 devices", R"({"version":1,"devices":{)" + many + "}}", false},
        {"enabled without token", R"({"version":1,"devices":{")" + deviceA + R"(":{"enabled":true,"conversations":[]}}})",
         false},
        {"upper-case conversation id",
         R"({"version":1,"devices":{")" + deviceA + R"(":{"enabled":false,"conversations":[)" + upperRule + "]}}}", false},
        {"not JSON", "{", false},
        {"extra key in a device",
         R"({"version":1,"devices":{")" + deviceA + R"(":{"enabled":false,"conversations":[],"colour":"red"}}})", true},
    };
    // Each case overwrites the file and builds a new engine, since loading happens once, at
    // construction. Unknown keys are tolerated while a broken rule rejects the whole file.
    for (const auto& c : cases) {
        writeSettings(c.text);
        make();
        EXPECT_EQ(!engine->storageError().has_value(), c.loads) << c.name;
        if (!c.loads) {
            EXPECT_EQ(*engine->storageError(),
                      "Push notification settings could not be opened. Restore push-settings.json before restarting.");
            auto refused = settle(engine->configure(request(deviceA, false), deviceA));
            ASSERT_FALSE(refused);
            EXPECT_EQ(refused.error().status, 500) << c.name;
            // The refused change must not touch the file: overwriting it would destroy the
            // settings that the error message asks to have restored.
            EXPECT_EQ(readSettings(), c.text) << c.name;
            EXPECT_FALSE(engine->hasPreviewKey());
        }
    }
}

// An absent file is an ordinary first start, unlike an unreadable one: no storage error, a fresh
// preview key, and defaults for a paired device that has no record. The account is removed first,
// which makes the installation id null in the reply.
TEST_F(PushNotificationsTest, MissingFileReadsAsDisabledAndMakesAPreviewKey) {
    account.reset();
    make();
    EXPECT_FALSE(engine->storageError());
    EXPECT_TRUE(engine->hasPreviewKey());
    auto settings = engine->settings(deviceA);
    ASSERT_TRUE(settings);
    EXPECT_EQ(platform::json::serialize(settings->toJSON()).find(R"("installationId":null)") != std::string::npos, true);
    EXPECT_FALSE(settings->enabled);
    EXPECT_FALSE(settings->error);
    EXPECT_TRUE(settings->previewEncryption);
    auto unpaired = engine->settings("2f8fad5b-d9cb-469f-a165-70867728950e");
    ASSERT_FALSE(unpaired);
    EXPECT_EQ(unpaired.error().description, "A paired device is required.");
}

TEST_F(PushNotificationsTest, RegistersOnceAndKeepsTheTokenOutOfReplies) {
    make();
    // A real X25519 public key, as a device would send it. The private half is dropped because
    // this test opens no preview.
    auto devicePublic = platform::base64Encode(*platform::hpke::x25519PublicKey(platform::hpke::x25519GeneratePrivateKey()));
    enable(deviceA, {}, devicePublic);
    ASSERT_EQ(transport.sent.size(), 1u);
    EXPECT_EQ(transport.sent[0]->method, HTTPMethod::put);
    EXPECT_EQ(transport.sent[0]->path, "/api/push/devices/" + deviceA);
    auto body = bodyOf(*transport.sent[0]);
    EXPECT_EQ(body.at("token").as_string(), std::string(64, 'a'));
    EXPECT_EQ(body.at("environment").as_string(), "sandbox");
    // The service is given an identifier derived from the device's key, which ties the
    // registration to the key that previews will be sealed for.
    EXPECT_EQ(body.at("previewKeyId").as_string(), *PushPreviewEncryption::keyId(devicePublic));
    EXPECT_EQ(readSettings().find(std::string(64, 'a')) != std::string::npos, true);

    auto settings = engine->settings(deviceA);
    ASSERT_TRUE(settings);
    EXPECT_EQ(platform::json::serialize(settings->toJSON()).find(std::string(64, 'a')), std::string::npos);

    // Starts the periodic checks. Neither the immediate one nor the one at 120 s repeats a
    // registration that is current, so the count stays at one.
    engine->resume();
    loop.advance(120s);
    EXPECT_EQ(transport.sent.size(), 1u);
}

TEST_F(PushNotificationsTest, FailedRegistrationIsRetriedAndReported) {
    make();
    auto future = engine->configure(request(deviceA, true), deviceA);
    // Status 200 is not enough: the body has to confirm the registration too. The settings are
    // still saved, so configure() succeeds and reports the trouble in the error field instead of
    // failing.
    transport.answer(0, 200, R"({"registered":false})");
    auto settings = settle(std::move(future));
    ASSERT_TRUE(settings);
    EXPECT_FALSE(settings->registered);
    EXPECT_EQ(settings->error, std::string(PushNotifications::unreachable));
    engine->refresh();
    ASSERT_EQ(transport.sent.size(), 2u);
    // The reverse case: the body confirms but the status is 201, which does not count as
    // registered. Success needs both status 200 and "registered":true.
    transport.answer(1, 201, R"({"registered":true})");
    loop.runReady();
    EXPECT_FALSE(engine->settings(deviceA)->registered);
}

TEST_F(PushNotificationsTest, ChangeDuringRegistrationIsSentAfterIt) {
    make();
    auto first = engine->configure(request(deviceA, true), deviceA);
    // The second change is saved while the first registration is still unanswered. It does not
    // start a parallel request, so the service cannot receive two registrations of one device in
    // the wrong order.
    auto second = engine->configure(request(deviceA, true, {{network, channel, PushPolicy::muted}}), deviceA);
    ASSERT_EQ(transport.sent.size(), 1u);
    transport.answer(0, 200, R"({"registered":true})");
    loop.runReady();
    ASSERT_EQ(transport.sent.size(), 2u);
    // The first caller gets its reply once its own request is answered, but that answer confirmed
    // settings which have since been replaced, so it must not read as registered. The second
    // request carries the current ones.
    EXPECT_FALSE(settle(std::move(first))->registered);
    transport.answer(1, 200, R"({"registered":true})");
    auto latest = settle(std::move(second));
    ASSERT_TRUE(latest);
    EXPECT_TRUE(latest->registered);
    EXPECT_EQ(latest->conversations.size(), 1u);
}

// Saving a disabled record sends a DELETE although the device was never registered here, and a
// failed one is sent again at the next refresh. The final 410 counts as success, since a
// registration that is gone is what was wanted, and clears the earlier error.
TEST_F(PushNotificationsTest, DisabledDeviceIsUnregisteredAtEveryRefresh) {
    make();
    auto saved = engine->configure(request(deviceA, false), deviceA);
    ASSERT_EQ(transport.sent.size(), 1u);
    EXPECT_EQ(transport.sent[0]->method, HTTPMethod::del);
    EXPECT_FALSE(transport.sent[0]->body);
    transport.answer(0, 503);
    EXPECT_EQ(settle(std::move(saved))->error, std::string(PushNotifications::unreachable));
    engine->refresh();
    ASSERT_EQ(transport.sent.size(), 2u);
    transport.answer(1, 410);
    loop.runReady();
    EXPECT_FALSE(engine->settings(deviceA)->error);
}

TEST_F(PushNotificationsTest, RevokedDeviceIsForgottenOnceTheServiceConfirms) {
    make();
    enable(deviceA);
    paired.erase(deviceA);
    // The record is first switched off and kept, because it is what reminds the engine to go on
    // unregistering. It is removed from memory and file after the service's answer; a 404 is as
    // good as a deletion.
    engine->revoke(deviceA);
    EXPECT_FALSE(engine->saved().devices.at(deviceA).enabled);
    ASSERT_EQ(transport.sent.size(), 2u);
    EXPECT_EQ(transport.sent[1]->method, HTTPMethod::del);
    transport.answer(1, 404);
    loop.runReady();
    EXPECT_FALSE(engine->saved().devices.contains(deviceA));
    EXPECT_EQ(readSettings().find(deviceA), std::string::npos);

    // Without an account link the record goes at once; an unpaired enabled device found in
    // the file is revoked by the first check.
    enable(deviceB);
    account.reset();
    paired.erase(deviceB);
    engine->refresh();
    EXPECT_FALSE(engine->saved().devices.contains(deviceB));
}

TEST_F(PushNotificationsTest, UnreadablePairingsRevokeNobody) {
    make();
    enable(deviceA, {{network, channel, PushPolicy::all}});
    // A copy, not a reference, so the comparisons below are made against the state before the
    // pairings became unreadable.
    const auto saved = engine->saved().devices.at(deviceA);
    const auto sent = transport.sent.size();

    // The registry cannot be read (a typo in its file): no notification goes out, and the
    // device is neither unregistered nor stripped of its settings.
    pairingKnown = false;
    engine->refresh();
    engine->receive(candidate(10));
    loop.advance(1s);
    // No notification and no DELETE. Treating "cannot tell" as "unpaired" would unregister each
    // device because of a passing fault.
    EXPECT_EQ(transport.sent.size(), sent);
    EXPECT_TRUE(engine->saved().devices.at(deviceA) == saved);
    EXPECT_NE(readSettings().find(deviceA), std::string::npos);

    // Readable again: the device goes on as before.
    pairingKnown = true;
    engine->refresh();
    engine->receive(candidate(11));
    loop.advance(1s);
    EXPECT_EQ(transport.posts().size(), 1u);
    EXPECT_TRUE(engine->saved().devices.at(deviceA) == saved);
}

// The change is stored and its future settles at once, without waiting for a registration that
// cannot happen. Enabled and registered are thus separate facts in the reply.
TEST_F(PushNotificationsTest, WithoutAccountNothingIsSent) {
    account.reset();
    make();
    auto settings = settle(engine->configure(request(deviceA, true), deviceA));
    ASSERT_TRUE(settings);
    EXPECT_TRUE(settings->enabled);
    EXPECT_FALSE(settings->registered);
    EXPECT_TRUE(transport.sent.empty());
}

TEST_F(PushNotificationsTest, ConfigureChecksInOrder) {
    make();
    const std::string other = "9f8fad5b-d9cb-469f-a165-70867728950e";
    struct Case {
        std::string name;
        PushSettingsRequest request;
        std::string device;
        int status;
        std::string sentence;
    } cases[] = {
        {"unpaired", request(other, false), other, 401, "A paired device is required."},
        {"another device", request(deviceB, false), deviceA, 409,
         "The paired device changed. Refresh before updating push notifications."},
        {"status conversation", request(deviceA, false, {{network, network, PushPolicy::all}}), deviceA, 400,
         "Choose a saved conversation on this network."},
        {"conversation of another network",
         request(deviceA, false, {{"8c9e6679-7425-40de-944b-e07fc1f90ae7", channel, PushPolicy::all}}), deviceA, 400,
         "Choose a saved conversation on this network."},
    };
    for (const auto& c : cases) {
        auto refused = settle(engine->configure(c.request, c.device));
        ASSERT_FALSE(refused) << c.name;
        EXPECT_EQ(refused.error().status, c.status) << c.name;
        EXPECT_EQ(refused.error().description, c.sentence) << c.name;
    }
    // The refusals came before saving: not even an empty settings file was created.
    EXPECT_FALSE(std::filesystem::exists(settingsPath()));
    // Stopping closes the engine to changes as well as to notifications, so even a valid request
    // is refused from here on.
    engine->stop();
    auto stopping = settle(engine->configure(request(deviceA, false), deviceA));
    EXPECT_EQ(stopping.error().description, "Push notifications are stopping.");
}

TEST_F(PushNotificationsTest, HundredAndFirstDeviceIsRefused) {
    account.reset();
    // Must come before make(), so that the load at the start and the later saves use the same
    // storage.
    memoryFiles.emplace();
    make();
    std::vector<std::string> ids;
    for (int i = 0; i < 101; ++i) {
        char id[37];
        std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i);
        ids.push_back(id);
        paired.insert(id);
    }
    // With no account each change settles immediately, so no requests need answering while the
    // table is filled to its limit of 100.
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(settle(engine->configure(request(ids[i], false), ids[i])));
    auto refused = settle(engine->configure(request(ids[100], false), ids[100]));
    EXPECT_EQ(refused.error().description, "Too many push registrations. Remove a paired device first.");
    // The limit is on new records. A device already in the table can still be changed while it is
    // full, here from disabled to enabled.
    EXPECT_TRUE(settle(engine->configure(request(ids[5], true), ids[5])));
}

TEST_F(PushNotificationsTest, DisablingClearsTheKeyAndEnablingKeepsASavedOne) {
    account.reset();
    make();
    auto key = platform::base64Encode(*platform::hpke::x25519PublicKey(platform::hpke::x25519GeneratePrivateKey()));
    ASSERT_TRUE(settle(engine->configure(request(deviceA, true, {}, key), deviceA)));
    // No key in this request means "keep what is saved", so a client that changes something else
    // does not lose its encrypted previews.
    ASSERT_TRUE(settle(engine->configure(request(deviceA, true), deviceA)));
    EXPECT_EQ(engine->saved().devices.at(deviceA).previewPublicKey, key);
    ASSERT_TRUE(settle(engine->configure(request(deviceA, false, {{network, channel, PushPolicy::all}}), deviceA)));
    // A reference to the saved record, so it is read before the next change. Disabling removes
    // token, environment and key but keeps the conversation rules.
    const auto& disabled = engine->saved().devices.at(deviceA);
    EXPECT_FALSE(disabled.token || disabled.environment || disabled.previewPublicKey);
    EXPECT_EQ(disabled.conversations.size(), 1u);
    ASSERT_TRUE(settle(engine->configure(request(deviceA, true), deviceA)));
    // The key cleared by disabling does not return: a request without a key can keep a saved one
    // but there is none left to keep.
    EXPECT_FALSE(engine->saved().devices.at(deviceA).previewPublicKey);
}

TEST_F(PushNotificationsTest, FailedWritePausesUntilRestart) {
    make();
    failWrites = true;
    auto failed = settle(engine->configure(request(deviceA, false), deviceA));
    EXPECT_EQ(failed.error().description,
              "Push settings could not be saved. Notifications are paused until the bouncer restarts.");
    // The file still holds the old state, so memory must not run ahead of it.
    EXPECT_FALSE(engine->saved().devices.contains(deviceA));
    failWrites = false;
    // Writing would work again, yet the refusal stands: the storage error lasts as long as the
    // engine. Reading settings still works and shows that error in the device's reply.
    auto still = settle(engine->configure(request(deviceA, false), deviceA));
    EXPECT_EQ(still.error().status, 500);
    EXPECT_EQ(engine->settings(deviceA)->error, *engine->storageError());
}

TEST_F(PushNotificationsTest, WriteReplacedButNotFlushedIsAdoptedAndPauses) {
    make();
    failWrites = true;
    writeReplacedBeforeFailing = true;
    auto failed = settle(engine->configure(request(deviceA, false), deviceA));
    EXPECT_EQ(failed.error().status, 500);
    // The opposite of the plain failed write: the file already contains the change, so memory
    // follows it. Otherwise the engine and the file would disagree, and a restart would bring up
    // settings the engine had denied.
    EXPECT_TRUE(engine->saved().devices.contains(deviceA));
    EXPECT_TRUE(engine->storageError());
    // Even though the record was adopted, the pause holds back the DELETE that a disabled device
    // would otherwise cause.
    EXPECT_TRUE(transport.sent.empty());
}

TEST_F(PushNotificationsTest, BurstBecomesOneNotificationAboutTheLastLine) {
    make();
    enable(deviceA, {{network, channel, PushPolicy::all}});
    engine->receive(candidate(10));
    loop.advance(250ms);
    engine->receive(candidate(11));
    loop.advance(250ms);
    engine->receive(candidate(12));
    // The lines came at 0, 250 and 500 ms, so this stops at 999 ms. The post follows at 1000 ms,
    // 500 ms after the last line; a 500 ms wait counted from the first line would have ended at
    // 500 ms.
    loop.advance(499ms);
    EXPECT_TRUE(transport.posts().empty());
    loop.advance(1ms);
    auto posts = transport.posts();
    ASSERT_EQ(posts.size(), 1u);
    auto body = bodyOf(*posts[0]);
    EXPECT_EQ(posts[0]->path, "/api/push/notifications");
    EXPECT_EQ(body.at("messageId").as_int64(), 12);
    EXPECT_EQ(body.at("kind").as_string(), "message");
    EXPECT_EQ(body.at("badge").as_int64(), 3);
    EXPECT_EQ(body.at("deviceId").as_string(), deviceA);
    // The device was enabled without a public key, so there is nothing to seal a preview for and
    // the field is left out, not sent in clear.
    EXPECT_FALSE(body.as_object().contains("preview"));
}

// While the badge still needs counting (the first moments after a start), a delivery waits
// for it, then is checked again: a line read meanwhile is not announced.
TEST_F(PushNotificationsTest, DeliveryWaitsForTheBadgesCountAndIsCheckedAgainThen) {
    // Holds the engine's wait open until the test resolves it. Exchanging it for an empty optional
    // each time lets the later assertion prove that the engine asked again.
    std::optional<Promise<void>> counting;
    std::int64_t badge = 3;
    auto o = options();
    o.service.badgeCounted = [&](const std::set<std::string>& networks) -> Future<void> {
        EXPECT_EQ(networks, std::set<std::string>{network});
        auto [promise, future] = makePromise<void>(loop);
        counting = std::move(promise);
        return std::move(future);
    };
    o.service.badge = [&](const std::set<std::string>&, const std::set<std::string>&) -> Result<std::int64_t> {
        return badge;
    };
    engine = std::make_unique<PushNotifications>(loop, std::move(o));
    enable(deviceA, {{network, channel, PushPolicy::all}});

    engine->receive(candidate(10));
    loop.advance(1s);
    ASSERT_TRUE(counting);
    EXPECT_TRUE(transport.posts().empty());
    // Changed while the delivery waits. Finding 7 in the body and not 3 shows that the badge is
    // read after the count is ready.
    badge = 7;
    std::exchange(counting, std::nullopt)->resolve();
    loop.runReady();
    ASSERT_EQ(transport.posts().size(), 1u);
    EXPECT_EQ(bodyOf(*transport.posts()[0]).at("badge").as_int64(), 7);

    loop.advance(10s);  // past the cooldown
    engine->receive(candidate(11));
    loop.advance(1s);
    ASSERT_TRUE(counting);
    readMessages.insert(11);
    std::exchange(counting, std::nullopt)->resolve();
    loop.runReady();
    // The first post is never answered, but its retry cannot blur this count: sent at 1 s, it
    // times out at 9 s and is due again at 14 s, while the test ends at 12 s.
    EXPECT_EQ(transport.posts().size(), 1u);
}

TEST_F(PushNotificationsTest, CooldownDropsAndDoesNotDefer) {
    make();
    enable(deviceA, {{network, channel, PushPolicy::all}});
    engine->receive(candidate(1));
    loop.advance(1s);
    transport.answer(1, 202, R"({"accepted":true})");
    loop.advance(4s);
    engine->receive(candidate(2));
    loop.advance(5s);
    EXPECT_EQ(transport.posts().size(), 1u);
    loop.advance(1s);
    engine->receive(candidate(3));
    loop.advance(1s);
    EXPECT_EQ(transport.posts().size(), 2u);
}

// A rule for the conversation decides by itself; without one, mentions and direct messages
// qualify. Each device is judged separately, so two lines give one notification each, about
// different messages.
TEST_F(PushNotificationsTest, RulesDecideWhichLinesQualify) {
    make();
    enable(deviceA, {{network, direct, PushPolicy::mentions}});
    enable(deviceB, {{network, channel, PushPolicy::muted}});
    engine->receive(candidate(1, direct, false, true));  // A: "mentions" refuses it; B: no rule, direct
    engine->receive(candidate(2, channel, true));         // A: no rule, a mention; B: muted
    loop.advance(1s);
    std::map<std::string, boost::json::value> byDevice;
    for (const auto& post : transport.posts()) {
        auto body = bodyOf(*post);
        byDevice[std::string(body.at("deviceId").as_string())] = body;
    }
    // The map keeps one body per device and would hide a duplicate, so the number of posts is
    // checked on its own.
    ASSERT_EQ(transport.posts().size(), 2u);
    EXPECT_EQ(byDevice.at(deviceA).at("messageId").as_int64(), 2);
    EXPECT_EQ(byDevice.at(deviceA).at("kind").as_string(), "mention");
    EXPECT_EQ(byDevice.at(deviceA).at("badge").as_int64(), 3);
    EXPECT_EQ(byDevice.at(deviceB).at("messageId").as_int64(), 1);
    EXPECT_EQ(byDevice.at(deviceB).at("kind").as_string(), "direct");
    EXPECT_EQ(byDevice.at(deviceB).at("badge").as_int64(), 2);  // the muted channel is left out
}

TEST_F(PushNotificationsTest, CandidatesThatNeverNotify) {
    make();
    enable(deviceA, {{network, channel, PushPolicy::all}});
    // Ids must be positive and below the last value here, which is 2 to the power of 53. Such
    // candidates are dropped without becoming pending.
    for (std::int64_t id : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{9'007'199'254'740'992}})
        engine->receive(candidate(id));
    loop.advance(1s);
    EXPECT_EQ(engine->pendingCount(), 0u);

    // Read meanwhile, a status line, an ignored sender.
    engine->receive(candidate(5));
    // Read after it was received but before its delivery is due, so the check at delivery time has
    // to stop it.
    readMessages.insert(5);
    loop.advance(1s);
    // Marked as a mention, which would qualify in a channel; the network's status conversation is
    // excluded regardless.
    engine->receive(candidate(6, network, true));
    loop.advance(1s);
    // The mask is in upper case and the sender is "alice", so the match depends on the network's
    // case mapping as well as on the wildcards.
    ignoreRules.push_back({"d2f41a3c-c54c-4d27-8c9e-1d3a5e6b7c8d", model::IgnoreKind::hostmask, "ALICE!*@*",
                           model::IgnoreAction::silence});
    engine->receive(candidate(7));
    loop.advance(1s);
    EXPECT_TRUE(transport.posts().empty());
}

TEST_F(PushNotificationsTest, ChangedSettingsStopNotificationsUntilRegistered) {
    make();
    enable(deviceA);
    auto change = engine->configure(request(deviceA, true, {{network, channel, PushPolicy::all}}), deviceA);
    engine->receive(candidate(1));
    loop.advance(1s);
    EXPECT_TRUE(transport.posts().empty());
    transport.answer(1, 200, R"({"registered":true})");
    ASSERT_TRUE(settle(std::move(change)));
    engine->receive(candidate(2));
    loop.advance(1s);
    EXPECT_EQ(transport.posts().size(), 1u);
}

// The first failure is answered at 1 s, so the retry comes at 6 s; failing again there, the next
// comes 15 s later, at 21 s. After the third failure there is no further attempt and nothing stays
// queued.
TEST_F(PushNotificationsTest, RetriesAfterFiveAndFifteenSecondsWithinTheLifetime) {
    make();
    enable(deviceA, {{network, channel, PushPolicy::all}});
    engine->receive(candidate(1));
    loop.advance(1s);
    auto posts = transport.posts();
    ASSERT_EQ(posts.size(), 1u);
    transport.answer(1, 503);
    loop.advance(4999ms);
    EXPECT_EQ(transport.posts().size(), 1u);
    loop.advance(1ms);
    posts = transport.posts();
    ASSERT_EQ(posts.size(), 2u);
    // The retry repeats the same notification id, so the attempts can be recognised as one
    // notification.
    EXPECT_EQ(bodyOf(*posts[1]).at("notificationId"), bodyOf(*posts[0]).at("notificationId"));
    EXPECT_EQ(engine->settings(deviceA)->error, std::string(PushNotifications::unreachable));
    transport.answer(2, 500);
    loop.advance(15s);
    posts = transport.posts();
    ASSERT_EQ(posts.size(), 3u);
    transport.answer(3, 429);
    loop.advance(30s);
    EXPECT_EQ(transport.posts().size(), 3u);
    EXPECT_EQ(engine->retryCount(), 0u);
}

TEST_F(PushNotificationsTest, LateFailureIsNotRetriedPastTheLifetime) {
    make();
    enable(deviceA, {{network, channel, PushPolicy::all}});
    engine->receive(candidate(1));
    loop.advance(1s);
    // Time-out after 8 s, retry 5 s later (14 s), time-out again (22 s): 22 + 15 is past 30.
    loop.advance(8s);
    // The engine cancels the request itself at the time-out instead of leaving it open in the
    // transport.
    EXPECT_TRUE(transport.sent[1]->cancelled);
    loop.advance(5s);
    ASSERT_EQ(transport.posts().size(), 2u);
    loop.advance(8s);
    loop.advance(20s);
    EXPECT_EQ(transport.posts().size(), 2u);
    // A response after the time-out changes nothing.
    transport.answer(2, 202, R"({"accepted":true})");
    loop.runReady();
    EXPECT_EQ(engine->settings(deviceA)->error, std::string(PushNotifications::unreachable));
}

// A notification is accepted on status 202 with "accepted":true. The cases break one part at a
// time: the flag, the status, the JSON, and lastly a plain 400. Each is recorded as an error
// without a retry, since the service did answer.
TEST_F(PushNotificationsTest, RefusedRepliesAreNotRetried) {
    make();
    enable(deviceA, {{network, channel, PushPolicy::all}});
    struct Case {
        int status;
        std::string body;
    } cases[] = {{202, R"({"accepted":false})"}, {200, R"({"accepted":true})"}, {202, "nope"}, {400, ""}};
    std::int64_t id = 1;
    for (const auto& c : cases) {
        engine->receive(candidate(id++));
        loop.advance(1s);
        transport.answer(transport.sent.size() - 1, c.status, c.body);
        // Longer than both retry delays and the cooldown, so a wrongly queued retry would show up
        // and the next line is free to be posted.
        loop.advance(30s);
        EXPECT_EQ(engine->retryCount(), 0u) << c.status;
        EXPECT_EQ(engine->settings(deviceA)->error, std::string(PushNotifications::unreachable)) << c.status;
    }
    EXPECT_EQ(transport.posts().size(), 4u);
    engine->receive(candidate(id));
    loop.advance(1s);
    transport.answer(transport.sent.size() - 1, 202, R"({"accepted":true})");
    loop.runReady();
    // The error describes the latest attempt: one accepted notification clears it without a new
    // registration.
    EXPECT_FALSE(engine->settings(deviceA)->error);
}

TEST_F(PushNotificationsTest, GoneDropsTheRegistrationUntilTheNextCheck) {
    make();
    enable(deviceA, {{network, channel, PushPolicy::all}});
    engine->resume();
    ASSERT_EQ(transport.sent.size(), 1u);  // registration current: the immediate check sends nothing
    engine->receive(candidate(1));
    loop.advance(1s);
    // Gone means that the service no longer knows the device. Posting on would be pointless, so
    // the engine treats it as unregistered.
    transport.answer(1, 410);
    loop.runReady();
    EXPECT_FALSE(engine->settings(deviceA)->registered);
    // Waits out the cooldown, so the missing second post can be put down to the lost registration
    // alone.
    loop.advance(20s);
    engine->receive(candidate(2));
    loop.advance(1s);
    EXPECT_EQ(transport.posts().size(), 1u);
    // Adds up to the check time from resume(): 1 + 20 + 1 + 98 = 120 s.
    loop.advance(98s);  // the 120 s check registers again
    ASSERT_EQ(transport.sent.back()->method, HTTPMethod::put);
}

TEST_F(PushNotificationsTest, ReplyAfterASettingsChangeIsIgnored) {
    make();
    enable(deviceA, {{network, channel, PushPolicy::all}});
    engine->receive(candidate(1));
    loop.advance(1s);
    auto change = engine->configure(request(deviceA, true, {{network, channel, PushPolicy::mentions}}), deviceA);
    // The failed notification belongs to the settings before the change, whose registration is
    // request 2. Its 503 must not schedule a retry or put an error on the new settings.
    transport.answer(1, 503);
    transport.answer(2, 200, R"({"registered":true})");
    auto settings = settle(std::move(change));
    EXPECT_FALSE(settings->error);
    // Past the 5 s at which a retry of the old notification would have gone out.
    loop.advance(10s);
    EXPECT_EQ(transport.posts().size(), 1u);
    EXPECT_FALSE(engine->settings(deviceA)->error);
}

TEST_F(PushNotificationsTest, LimitsOfPendingAndInFlight) {
    make();
    enable(deviceA);
    for (int i = 0; i < 1001; ++i) {
        char id[37];
        std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i);
        auto c = candidate(i + 1, id, true);
        c.conversationId = id;
        engine->receive(c);
    }
    EXPECT_EQ(engine->pendingCount(), 1000u);
    // A waiting key still takes the newer line.
    auto again = candidate(5000, "00000000-0000-4000-8000-000000000000", true);
    engine->receive(again);
    EXPECT_EQ(engine->pendingCount(), 1000u);
}

TEST_F(PushNotificationsTest, HundredRequestsInFlightRefuseTheNext) {
    memoryFiles.emplace();
    make();
    enable(deviceA, {{network, channel, PushPolicy::all}, {network, direct, PushPolicy::all}});
    // Unregistrations of disabled devices are requests too: 99 of them and one post fill
    // the table, and the second post is refused.
    for (int i = 0; i < 99; ++i) {
        char id[37];
        std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i);
        paired.insert(id);
        (void)engine->configure(request(id, false), id);
    }
    EXPECT_EQ(engine->requestCount(), 99u);
    auto sent = transport.sent.size();
    engine->receive(candidate(1));
    engine->receive(candidate(2, direct));
    loop.advance(1s);
    EXPECT_EQ(transport.sent.size(), sent + 1);  // the second is refused before reaching the transport
    EXPECT_EQ(engine->requestCount(), 100u);
    // A post refused for lack of room is reported like a failed one, so the device's settings show
    // that something was lost.
    EXPECT_EQ(engine->settings(deviceA)->error, std::string(PushNotifications::unreachable));
    // Stopping cancels what is still in flight and empties the table, instead of leaving requests
    // to time out.
    engine->stop();
    EXPECT_EQ(engine->requestCount(), 0u);
    EXPECT_TRUE(transport.sent.back()->cancelled);
}

TEST_F(PushNotificationsTest, PreviewIsSealedForTheDevice) {
    make();
    auto devicePrivate = platform::hpke::x25519GeneratePrivateKey();
    auto devicePublic = platform::base64Encode(*platform::hpke::x25519PublicKey(devicePrivate));
    enable(deviceA, {{network, channel, PushPolicy::all}}, devicePublic);
    engine->receive(candidate(7));
    loop.advance(1s);
    auto posts = transport.posts();
    ASSERT_EQ(posts.size(), 1u);
    auto body = bodyOf(*posts[0]);
    auto envelope = PushPreviewEnvelope::fromJSON(body.at("preview"));
    ASSERT_TRUE(envelope);
    auto capability = engine->settings(deviceA)->previewEncryption;
    ASSERT_TRUE(capability);
    // The device rebuilds this from the request it received. It enters the decryption as
    // associated data, so a preview moved to another notification, conversation or message would
    // not open.
    PushPreviewBinding binding{"installation-1", deviceA, std::string(body.at("notificationId").as_string()),
                               network, channel, 7};
    // Needs the device's private key and the engine's public key as sender, taken from the
    // settings reply. Opening therefore also proves that the preview came from the holder of the
    // matching key.
    auto opened = platform::hpke::openAuth(
        *platform::base64Decode(envelope->encapsulatedKey), devicePrivate, *platform::base64Decode(capability->publicKey),
        PushPreviewEncryption::info, binding.associatedData(envelope->keyId), *platform::base64Decode(envelope->ciphertext));
    ASSERT_TRUE(opened);
    EXPECT_NE(opened->find("line 7"), std::string::npos);
}

TEST_F(PushNotificationsTest, MissingKeyFileIsNotReplacedOnceDevicesHoldIt) {
    make();
    auto key = platform::base64Encode(*platform::hpke::x25519PublicKey(platform::hpke::x25519GeneratePrivateKey()));
    enable(deviceA, {}, key);
    // Ends the first engine before its key file disappears, so the next make() has to rely on what
    // is on disk.
    engine.reset();
    std::filesystem::remove(dir / "push-preview-key.json");
    make();
    // Unlike a first start, a saved device already has previews set up with the lost key. A new
    // key made silently would not match the one that device holds, so the engine reports the loss
    // and refuses to enable previews with status 503.
    EXPECT_FALSE(engine->hasPreviewKey());
    EXPECT_FALSE(std::filesystem::exists(dir / "push-preview-key.json"));
    EXPECT_EQ(engine->previewSetupError(), std::string(PushPreviewEncryption::unavailable));
    auto refused = settle(engine->configure(request(deviceA, true, {}, key), deviceA));
    EXPECT_EQ(refused.error().status, 503);
    EXPECT_EQ(engine->settings(deviceA)->error, std::string(PushPreviewEncryption::unavailable));
}

// The engine's requests through the account link and the real outbound client to the
// account service stand-in, whose resolver is slow: held until the test releases it, so
// every request of a burst is started while the first resolution is still running.
class PushThroughAccountLinkTest : public PushNotificationsTest {
protected:
    testing::AccountServiceStandIn service{loop};
    std::unique_ptr<access::HostedAccountLink> link;
    std::vector<std::string> devices;

    // The service and the link belong to this class and are destroyed before the base class's
    // engine, which sends through them. The engine is therefore stopped first. The held
    // resolutions are then released and waited for, as their counters are static and would carry
    // over into the next test.
    ~PushThroughAccountLinkTest() override {
        if (engine) engine->stop();
        service.releaseResolutions();
        EXPECT_TRUE(loop.runUntil([] { return discovery::DiscoveryHTTPClient::activeResolutions() == 0; }));
        EXPECT_EQ(discovery::DiscoveryHTTPClient::waitingRequests(), 0);
    }

    // An active account link and `count` paired devices saved with the given state, all
    // wanting every line of the channel.
    void start(int count, bool enabled, bool pairedDevices = true) {
        access::HostedAccountLink::Credentials credentials;
        credentials.active = true;
        credentials.token = platform::base64URLEncode(platform::randomBytes(32));
        credentials.setup = {1,
                             "relay.example.net",
                             443,
                             "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b",
                             platform::base64URLEncode(platform::randomBytes(32)),
                             platform::base64URLEncode(platform::randomBytes(32))};
        // Goes to the real directory even when memoryFiles is set, because the link reads its
        // credentials there itself. It must be complete before the link is built.
        std::ofstream(dir / "hosted-account.json") << boost::json::serialize(credentials.toJSON());
        link = std::make_unique<access::HostedAccountLink>(
            dir.path(), loop, access::HostedAccountLink::Options{.send = service.sender()});
        ASSERT_FALSE(link->storageError());

        boost::json::object saved{{"version", 1}, {"devices", boost::json::object()}};
        // Removes the two default devices, so the pairing list holds just the ones made here, or
        // none when pairedDevices is false.
        paired.clear();
        for (int i = 0; i < count; ++i) {
            char id[37];
            std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i);
            devices.push_back(id);
            if (pairedDevices) paired.insert(id);
            boost::json::object device{{"enabled", enabled}, {"conversations", boost::json::array()}};
            if (enabled) {
                device["token"] = std::string(64, 'a');
                device["environment"] = "sandbox";
                device["conversations"] = boost::json::array{
                    boost::json::object{{"networkId", network}, {"conversationId", channel}, {"policy", "all"}}};
            }
            saved["devices"].as_object()[id] = std::move(device);
        }
        // Has to go where the engine's read callback will look, so a test that wants memory
        // storage must set memoryFiles before calling start().
        if (memoryFiles) (*memoryFiles)[settingsPath()] = boost::json::serialize(saved);
        else writeSettings(boost::json::serialize(saved));
        auto o = options();
        o.transport = [this](HTTPMethod method, const std::string& path, const std::optional<std::string>& body) {
            return link->pushRequest(method, path, body);
        };
        engine = std::make_unique<PushNotifications>(loop, std::move(o));
        ASSERT_FALSE(engine->storageError());
    }

    // Requests the stand-in received whose request line starts with `start`.
    std::size_t received(const std::string& start) const {
        std::size_t count = 0;
        // starts_with gives true or false, which adds 1 or 0.
        for (const auto& raw : service.requests()) count += raw.starts_with(start);
        return count;
    }

    // Lets the held resolution answer and waits, on real sockets but without moving the
    // engine's clock, until `count` requests starting with `start` reached the service and
    // `handled` holds.
    void releaseAndReceive(const std::string& start, std::size_t count, const std::function<bool()>& handled) {
        EXPECT_TRUE(loop.runUntil([&] { return service.resolutionsAsked() >= 1; }));
        service.releaseResolutions();
        EXPECT_TRUE(loop.runUntil([&] { return received(start) >= count && handled(); }))
            << received(start) << " of " << count << " received, " << engine->requestCount() << " in flight";
        EXPECT_EQ(received(start), count);
    }
    bool allRegistered() {
        for (const auto& device : devices)
            if (!engine->settings(device)->registered) return false;
        return true;
    }
};

// A burst for many devices goes out at once: registrations after a restart, a notification
// wanted by every device, and the unregistrations of a full table of unpaired devices.
TEST_F(PushThroughAccountLinkTest, ABurstForManyDevicesGoesOutAtOnce) {
    start(14, true);
    service.https.script({testing::AccountServiceStandIn::json(200, R"({"registered":true})")});
    // Set before resume(), so the 14 registrations start while the host's address is still
    // unknown.
    service.holdResolutions();
    const auto startedAt = loop.now();
    engine->resume();
    releaseAndReceive("PUT /api/push/devices/", 14, [&] { return allRegistered(); });
    for (const auto& device : devices) {
        auto settings = engine->settings(device);
        ASSERT_TRUE(settings);
        EXPECT_TRUE(settings->registered) << device;
        EXPECT_FALSE(settings->error) << device;
    }
    // The fourteen requests shared one resolution of the account service's host.
    EXPECT_EQ(service.resolutionsAsked(), 1);

    service.https.script({testing::AccountServiceStandIn::json(202, R"({"accepted":true})")});
    service.holdResolutions();
    engine->receive(candidate(7));
    loop.advance(PushNotifications::coalescing);
    // The space after the path makes the match cover the whole path. An empty request table means
    // that the replies were handled, not just that the requests arrived.
    releaseAndReceive("POST /api/push/notifications ", 14, [&] { return engine->requestCount() == 0; });
    loop.runReady();
    for (const auto& device : devices) EXPECT_FALSE(engine->settings(device)->error) << device;
    EXPECT_EQ(engine->retryCount(), 0u);
    // The manual clock moved by the coalescing time alone, so no time-out or retry helped the
    // burst through.
    EXPECT_EQ(loop.now() - startedAt, PushNotifications::coalescing);
}

TEST_F(PushThroughAccountLinkTest, AFullTableOfUnpairedDevicesIsUnregisteredAtOnce) {
    memoryFiles.emplace();
    // Disabled and unpaired records, as many as the table allows. They need just as many requests
    // at once, so the limit on requests must not be lower than the limit on devices.
    start(static_cast<int>(PushNotifications::maximumDevices), false, false);
    // 404 confirms the removal, after which each record is deleted; the wait below ends when the
    // saved table is empty.
    service.https.script({testing::AccountServiceStandIn::json(404, "{}")});
    service.holdResolutions();
    engine->resume();
    EXPECT_EQ(engine->requestCount(), PushNotifications::maximumDevices);
    releaseAndReceive("DELETE /api/push/devices/", PushNotifications::maximumDevices,
                      [&] { return engine->saved().devices.empty(); });
}

// A waiting request still ends at its own time-out and leaves the queue.
TEST_F(PushThroughAccountLinkTest, WaitingRequestsTimeOutAndLeaveTheQueue) {
    start(6, true);
    service.holdResolutions();
    engine->resume();
    ASSERT_TRUE(loop.runUntil([&] { return service.resolutionsAsked() == 1; }));
    // One resolution is running and the 6 requests wait for it, including the one that started it.
    EXPECT_EQ(discovery::DiscoveryHTTPClient::waitingRequests(), 6);
    // Moves the engine's clock while the resolution is still held, so the time-outs end the
    // requests before a connection is tried.
    loop.advance(PushNotifications::requestTimeout);
    EXPECT_EQ(engine->requestCount(), 0u);
    EXPECT_EQ(discovery::DiscoveryHTTPClient::waitingRequests(), 0);
    for (const auto& device : devices)
        EXPECT_EQ(engine->settings(device)->error, std::string(PushNotifications::unreachable)) << device;
    service.releaseResolutions();
    ASSERT_TRUE(loop.runUntil([] { return discovery::DiscoveryHTTPClient::activeResolutions() == 0; }));
    // The condition is never true, so this runs the loop for 50 ms of real time. A request wrongly
    // revived by the late resolution would get the chance to connect and be counted below.
    loop.runUntil([] { return false; }, std::chrono::milliseconds(50));
    EXPECT_EQ(service.https.connections(), 0);
}

}  // namespace
}  // namespace velkin::push
