// The replies of the account service and its relay and hostname services, read by the real
// links on the manual clock: the access grant, the relay registration, the managed
// hostname's lease and the push engine's registration and delivery replies. The first byte
// picks the link; the rest is its replies in order, separated by NUL, each a status byte
// and a body. The links must take whatever comes as a value, keep their own secrets out of
// every report, and keep their tables within their limits.

#include "FuzzFiles.h"
#include "FuzzSupport.h"
#include "core/access/HostedAccountLink.h"
#include "core/access/HostedRelayEnrollment.h"
#include "core/access/ManagedDNSController.h"
#include "core/account/HostedIRCIdent.h"
#include "core/platform/Crypto.h"
#include "core/platform/JSON.h"
#include "core/platform/Loop.h"
#include "core/platform/Time.h"
#include "core/push/PushNotifications.h"

#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace velkin;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using discovery::DiscoveryFetch;
using discovery::DiscoveryHTTPResponse;

const std::string installationId = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string publisherToken(43, 'A');
const std::string connectorToken = std::string(42, 'B') + "A";
const std::string accountToken(43, 'C');
const std::string hostnameToken = std::string(42, 'D') + "A";
const std::string pushToken(64, 'a');
const std::string device = "1f8fad5b-d9cb-469f-a165-70867728950e";
const std::string network = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

struct Reply {
    int status;
    std::string body;
};

// Each request takes the next reply of the input at once (its link reads it on a later turn
// of the loop); once they run out, requests wait for ever. Time moves on in steps between
// the checks, so that renewals, rechecks and retries ask again.
struct ScriptedService {
    platform::Loop& loop;
    std::vector<Reply> replies;
    std::size_t next = 0;
    std::vector<Promise<DiscoveryHTTPResponse>> unanswered;

    Result<DiscoveryFetch> fetch() {
        auto [promise, future] = makePromise<DiscoveryHTTPResponse>(loop);
        if (next < replies.size()) {
            const auto& reply = replies[next++];
            promise.resolve(DiscoveryHTTPResponse{reply.status, "application/json", reply.body});
        } else {
            unanswered.push_back(promise);
        }
        return DiscoveryFetch{std::move(future), [promise] { promise.fail(APIError{499, "cancelled"}); }};
    }

    template <class Check>
    void run(platform::Duration step, Check check) {
        loop.runReady();
        check();
        for (int round = 0; round < 64 && next < replies.size(); ++round) {
            loop.advance(step);
            loop.runReady();
            check();
        }
    }
};

std::vector<Reply> repliesOf(std::string_view input) {
    static constexpr int statuses[] = {200, 200, 200, 200, 202, 204, 201, 301, 401, 403, 404, 408, 409, 410, 429, 500};
    std::vector<Reply> replies;
    for (auto piece : fuzz::split(input, '\0')) {
        const auto status = statuses[fuzz::takeByte(piece) % std::size(statuses)];
        replies.push_back({status, std::string(piece)});
    }
    return replies;
}

std::string relaySetupJSON() {
    access::RelaySetup setup{.version = 1,
                             .host = std::string(access::RelaySetup::relayHost()),
                             .port = 443,
                             .namespaceId = installationId,
                             .publisherToken = publisherToken,
                             .connectorToken = connectorToken};
    return platform::json::serialize(setup.toJSON());
}

// No report may name a secret the link holds.
void keepsSecrets(const std::string& report) {
    for (const auto* secret : {&publisherToken, &connectorToken, &accountToken, &hostnameToken, &pushToken})
        FUZZ_CHECK(report.find(*secret) == std::string::npos);
}

void grant(platform::Loop& loop, const fs::path& directory, ScriptedService& service, bool hosted) {
    fuzz::writeFile(directory / "hosted-account.json",
                    R"({"version":1,"active":true,"token":")" + accountToken + R"(","setup":)" + relaySetupJSON() +
                        R"(,"serviceKind":")" + (hosted ? "hosted" : "relay") + R"("})");
    access::HostedAccountLink link(directory, loop, {.transport = [&](const auto&) { return service.fetch(); }});
    FUZZ_CHECK(link.credentials() && link.credentials()->active);
    link.resume();
    service.run(121s, [&] {
        const auto status = link.status();
        keepsSecrets(platform::json::serialize(status.toJSON()));
        const auto paired = link.pairedStatus();
        keepsSecrets(platform::json::serialize(paired.toJSON()));
        if (paired.account) FUZZ_CHECK(paired.account->valid());
        if (const auto ident = link.ircIdent()) FUZZ_CHECK(hosted && account::HostedIRCIdent::valid(*ident));
        if (paired.expiresAt) {
            // A lease in force ends within the longest lease the link takes (shown to the
            // millisecond, cut short).
            const auto end = platform::parseMessageTime(*paired.expiresAt);
            FUZZ_CHECK(end && *end + 1ms > loop.wallNow() &&
                       *end <= loop.wallNow() + access::HostedAccountLink::maximumLease);
        }
    });
}

void registration(platform::Loop& loop, const fs::path& directory, ScriptedService& service) {
    fuzz::writeFile(directory / "relay-enrollment.json", relaySetupJSON());
    access::HostedRelayEnrollment enrollment(
        directory, loop, {.transport = [&](const auto&, const std::string&) { return service.fetch(); }});
    FUZZ_CHECK(enrollment.setup().has_value());
    const auto expected = *enrollment.setup();
    while (service.next < service.replies.size()) {
        const auto asked = service.next;
        auto result = enrollment.enroll();
        loop.runReady();
        if (service.next == asked) break;  // it no longer asks
        const auto* settled = result.peek();
        FUZZ_CHECK(settled != nullptr);
        // The registration only ever confirms the setup that was sent.
        if (*settled) {
            FUZZ_CHECK(**settled == expected);
        } else {
            FUZZ_CHECK(settled->error().status == 502);
            keepsSecrets(settled->error().description);
        }
    }
}

void hostname(platform::Loop& loop, const fs::path& directory, ScriptedService& service, bool enabled) {
    const std::string setup = R"({"version":1,"host":"ddns.example.org","port":443,"id":")" + installationId +
                              R"(","hostname":"home.example.org","token":")" + hostnameToken + R"("})";
    fuzz::writeFile(directory / "managed-dns.json", std::string(R"({"version":1,"enabled":)") +
                                                        (enabled ? "true" : "false") + R"(,"setup":)" + setup +
                                                        R"(,"revision":3})");
    access::ManagedDNSController controller(
        directory, loop, {.transport = [&](const auto&, auto, const auto&) { return service.fetch(); }});
    FUZZ_CHECK(controller.storage().has_value());
    controller.setPublicAddress("93.184.216.34");
    controller.start();
    std::int64_t revision = 3;
    service.run(601s, [&] {
        const auto status = controller.status();
        keepsSecrets(platform::json::serialize(status.toJSON()));
        if (const auto active = controller.activeHostname()) FUZZ_CHECK(*active == "home.example.org");
        if (status.ipv4) FUZZ_CHECK(*status.ipv4 == "93.184.216.34");
        // Revisions only grow, and stay within what JSON numbers hold exactly.
        const auto saved = controller.storage()->configuration().revision;
        FUZZ_CHECK(saved >= revision && saved <= access::ManagedDNSConfiguration::maximumRevision);
        revision = saved;
    });
}

void pushes(platform::Loop& loop, const fs::path& directory, ScriptedService& service) {
    fuzz::writeFile(directory / "push-settings.json", R"({"version":1,"devices":{")" + device +
                                                          R"(":{"enabled":true,"token":")" + pushToken +
                                                          R"(","environment":"sandbox","conversations":[]}}})");
    push::PushNotifications::Options options;
    options.directory = directory;
    options.service.networkID = [](const std::string& conversation) -> std::optional<std::string> {
        if (conversation == network || conversation == installationId) return network;
        return std::nullopt;
    };
    options.service.network = [](const std::string& id) -> std::optional<push::PushServiceLink::Network> {
        if (id != network) return std::nullopt;
        return push::PushServiceLink::Network{};
    };
    options.service.networkIds = [] { return std::vector<std::string>{network}; };
    options.service.notificationIsUnread = [](const std::string&, std::int64_t) -> Result<bool> { return true; };
    options.service.preview = [](const push::PushCandidate&) -> Result<push::PushPreviewContent> {
        return push::PushPreviewContent{"alice in #chat", "Example", "hello", 1'700'000'120};
    };
    options.service.badge = [](const auto&, const auto&) -> Result<std::int64_t> { return 1; };
    options.account = [] { return push::PushAccount{installationId}; };
    options.paired = [](const std::string& id) { return id == device; };
    options.transport = [&](auto, const std::string&, const auto&) { return service.fetch(); };
    options.files.read = [](const fs::path& path) { return access::LocalNetworkRegistry::read(path); };
    options.files.write = [](std::string_view bytes, const fs::path& path) -> std::expected<void, push::PushFileWriteError> {
        if (access::LocalNetworkRegistry::write(bytes, path)) return {};
        return std::unexpected(push::PushFileWriteError{APIError{500, "unwritten"}, false});
    };
    push::PushNotifications engine(loop, std::move(options));
    FUZZ_CHECK(!engine.storageError());
    engine.resume();
    std::int64_t message = 1;
    service.run(11s, [&] {
        // A line now and then, so that deliveries and their retries meet the replies.
        engine.receive({.networkId = network, .conversationId = installationId, .messageId = message++, .direct = true});
        FUZZ_CHECK(engine.pendingCount() <= push::PushNotifications::maximumPending);
        FUZZ_CHECK(engine.retryCount() <= push::PushNotifications::maximumRetries);
        FUZZ_CHECK(engine.requestCount() <= push::PushNotifications::maximumRequests);
        if (const auto settings = engine.settings(device)) keepsSecrets(platform::json::serialize(settings->toJSON()));
    });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto input = fuzz::bytes(data, size);
    const auto choice = fuzz::takeByte(input);
    const auto directory = fuzz::scratchDirectory() / "account";
    fs::remove_all(directory);
    fs::create_directory(directory);
    fs::permissions(directory, fs::perms::owner_all);

    platform::Loop loop(platform::Loop::Time::manual);
    loop.setWallTime(*platform::parseMessageTime("2027-01-01T00:00:00Z"));
    // Declared before the links, so that it outlives what they still wait for.
    ScriptedService service{loop, repliesOf(input)};
    switch (choice % 6) {
        case 0: grant(loop, directory, service, false); break;
        case 1: grant(loop, directory, service, true); break;
        case 2: registration(loop, directory, service); break;
        case 3: hostname(loop, directory, service, true); break;
        case 4: hostname(loop, directory, service, false); break;
        default: pushes(loop, directory, service); break;
    }
    return 0;
}
