/*
 * Registers a relay setup generated on this machine with the relay and hands the confirmed setup
 * to the callers. The constructor loads a saved setup or blocks; `enroll` creates and saves one if
 * needed, sends it and lets later callers join the attempt in flight. Reply, time-out and `cancel`
 * meet in `finish`, which settles the waiters once. The setup stays saved when an attempt fails,
 * so a retry presents the same namespace and tokens.
 */
#include "core/access/HostedRelayEnrollment.h"

#include <cassert>

#include "core/platform/Crypto.h"
#include "core/platform/JSON.h"
#include "core/platform/TLSClientContext.h"

namespace velkin::access {

namespace bj = boost::json;
namespace json = platform::json;
using discovery::DiscoveryHTTPResponse;

namespace {

APIError enrollmentSaveFailure() {
    return APIError{500, "Could not save hosted relay registration. Restart the bouncer before retrying."};
}
APIError enrollmentFailure() {
    return APIError{502, "Could not activate Elvane relay access. Try again; nearby access still works."};
}
APIError invalidEnrollmentReply() { return APIError{502, "The relay returned an invalid registration response."}; }

// Gives nothing for bad JSON, wrong types, a setup that fails validation or one on another host.
// The constructor turns each of these into the same storage error.
std::optional<RelaySetup> savedEnrollment(const std::string& bytes) {
    auto value = json::parse(bytes);
    if (!value) return std::nullopt;
    auto setup = RelaySetup::fromJSON(*value);
    if (!setup || !setup->validate() || !setup->usesRelayHost()) return std::nullopt;
    return std::move(*setup);
}

// The two tokens are redrawn until they differ, because the publisher token authorises the
// registration while the connector token is what gets registered.
RelaySetup freshEnrollment() {
    RelaySetup setup{.version = 1,
                     .host = std::string(RelaySetup::relayHost()),
                     .port = 443,
                     .namespaceId = platform::UUID::random().lowercase(),
                     .publisherToken = platform::randomTokenBase64URL()};
    do setup.connectorToken = platform::randomTokenBase64URL();
    while (setup.connectorToken == setup.publisherToken);
    return setup;
}

}  // namespace

HostedRelayEnrollment::HostedRelayEnrollment(const std::filesystem::path& directory, platform::Loop& loop, Options options)
    : loop(loop), url(directory / fileName), options(std::move(options)), alive(std::make_shared<HostedRelayEnrollment*>(this)) {
    auto bytes = LocalNetworkRegistry::read(url);
    // The read succeeded without content: not an error, and the first `enroll` will create the
    // registration.
    if (bytes && !*bytes) return;
    // A registration that no longer reads must not be replaced silently by a new one.
    if (bytes) saved = savedEnrollment(**bytes);
    if (!saved)
        blocked = APIError{500, "Hosted relay registration could not be opened. Restore relay-enrollment.json before "
                                "restarting."};
}

// `alive` goes first, so a completion set off by the transport's cancel finds no object to call
// into.
HostedRelayEnrollment::~HostedRelayEnrollment() {
    alive.reset();
    if (operation && operation->cancel) operation->cancel();
}

Future<RelaySetup> HostedRelayEnrollment::enroll() {
    assert(loop.isOnLoop());
    auto [promise, future] = makePromise<RelaySetup>(loop);
    // Checked before `blocked` and `saved`: a joining caller shares the outcome of the running
    // attempt and sends nothing.
    if (operation) {
        operation->waiters.push_back(promise);
        return future;
    }
    if (blocked) {
        promise.fail(*blocked);
        return future;
    }
    if (!saved) {
        auto fresh = freshEnrollment();
        // Saved before anything is sent, so the relay never knows a setup the bouncer lost.
        if (!LocalNetworkRegistry::write(json::serialize(fresh.toJSON()), url, options.files)) {
            // A failed write leaves `saved` empty and blocks later calls, so no second setup is
            // drawn while the state of the file is in doubt.
            blocked = enrollmentSaveFailure();
            promise.fail(*blocked);
            return future;
        }
        saved = std::move(fresh);
    }
    // Just the digest of the connector token is in the body; the default transport sends the
    // publisher token as the bearer.
    bj::object body{{"version", 1},
                    {"connectorHash", platform::base64URLEncode(platform::sha256(saved->connectorToken))}};
    auto text = json::serialize(body);
    auto fetch = options.transport ? options.transport(*saved, text) : defaultTransport(*saved, text);
    // No attempt exists yet, so there is nothing to cancel. The setup is already saved and the
    // next call reuses it.
    if (!fetch) {
        promise.fail(enrollmentFailure());
        return future;
    }
    auto id = platform::UUID::random().lowercase();
    std::weak_ptr<HostedRelayEnrollment*> weak = alive;
    // In place before the deadline and the completion are attached, since both look the attempt up
    // by its id.
    operation = Attempt{.id = id, .waiters = {promise}, .cancel = fetch->cancel};
    operation->deadline = loop.schedule(deadline, [weak, id] {
        if (auto self = weak.lock())
            (*self)->finish(id, APIError{504, "Relay activation timed out. Try again; nearby access still works."}, true);
    });
    // Keeps its own copy of the setup sent, because `validate` compares the reply with it and
    // returns it as the result.
    fetch->future.onSettled([weak, id, expected = *saved](Result<DiscoveryHTTPResponse> response) {
        auto self = weak.lock();
        if (!self) return;
        if (!response) return (*self)->finish(id, enrollmentFailure(), false);
        (*self)->finish(id, validate(*response, expected), false);
    });
    return future;
}

void HostedRelayEnrollment::cancel() {
    assert(loop.isOnLoop());
    // Fails the attempt for the callers that joined it as well, not just the first. Without an
    // attempt it does nothing.
    if (operation) finish(operation->id, APIError{499, "Relay activation was cancelled."}, true);
}

// A stale id is ignored, so whichever of reply, deadline and `cancel` comes first decides the
// outcome. The callers receive that result or error unchanged.
void HostedRelayEnrollment::finish(const std::string& id, Result<RelaySetup> result, bool cancelTransport) {
    assert(loop.isOnLoop());
    if (!operation || operation->id != id) return;
    auto attempt = std::move(*operation);
    // Cleared before the waiters are settled, so one that calls `enroll` again begins a new
    // attempt.
    operation.reset();
    attempt.deadline.cancel();
    if (cancelTransport && attempt.cancel) attempt.cancel();
    for (auto& waiter : attempt.waiters) waiter.settle(result);
}

// The reply can confirm the setup but not alter it: its four fields must equal the ones sent, and
// the local copy, tokens included, is what comes back.
Result<RelaySetup> HostedRelayEnrollment::validate(const DiscoveryHTTPResponse& response, const RelaySetup& expected) {
    // 409 and 429 get their own wording, as one calls for contacting support and the other for
    // waiting; both reach the caller as 502.
    if (response.status == 409)
        return APIError{502, "This relay registration is no longer available. Contact Elvane; local and direct access "
                             "still work."};
    if (response.status == 429)
        return APIError{502, "Relay registration is busy. Try again later; nearby access still works."};
    if (response.status != 200) return enrollmentFailure();
    // A body of exactly `replyLimit` bytes is still read.
    if (response.body.size() > replyLimit) return invalidEnrollmentReply();
    auto value = json::parse(response.body);
    if (!value) return invalidEnrollmentReply();
    auto reader = json::Reader::of(*value);
    if (!reader) return invalidEnrollmentReply();
    auto version = reader->int64("version");
    auto host = reader->string("host");
    auto port = reader->int64("port");
    auto namespaceId = reader->string("namespace");
    if (!version || !host || !port || !namespaceId) return invalidEnrollmentReply();
    if (*version != 1 || *host != expected.host || *port != expected.port || *namespaceId != expected.namespaceId)
        return invalidEnrollmentReply();
    return expected;
}

HostedRelayEnrollment::Fetch HostedRelayEnrollment::defaultTransport(const RelaySetup& setup, const std::string& body) const {
    // The client's own limit sits above the reply limit, so that an oversized reply is judged
    // here as an invalid registration rather than as a failed request.
    discovery::DiscoveryRequest request{.domain = setup.host,
                                        .port = static_cast<std::uint16_t>(setup.port),
                                        .path = "/api/relay/namespaces/" + setup.namespaceId + "/connector",
                                        .method = discovery::HTTPMethod::post,
                                        .bearer = setup.publisherToken,
                                        .body = body,
                                        .maximumBytes = 4 * static_cast<std::int64_t>(replyLimit)};
    if (options.send) return options.send(std::move(request));
    auto context = TRY(platform::TLSClientContext::shared());
    return discovery::DiscoveryHTTPClient::request(std::move(request), loop, context);
}

}  // namespace velkin::access
