/*
 * Finds a domain's IRC server by fetching its well-known document over HTTP, then its icon if it
 * names a usable one, and settles a future with the resulting preview. Each running discovery is
 * an entry in `operations` under a random id; replies, the deadline, cancellation and shutdown all
 * look it up there. Whichever ends it first removes the entry, so later events find nothing and
 * the promise is settled once. A success also leaves a receipt for a limited time, against which
 * `profile` checks the later network request.
 */
#include "core/service/NetworkDiscovery.h"

#include <algorithm>
#include <cassert>

#include "core/discovery/DiscoveryPNG.h"
#include "core/platform/ASCII.h"
#include "core/platform/Crypto.h"

namespace velkin::service {

namespace {

const APIError discoveryStopped{503, "The bouncer is shutting down."};
const APIError discoveryBusy{429, "Network discovery is busy. Try again shortly."};
const APIError discoveryCancelled{499, "Network discovery was cancelled."};
const APIError discoveryTimedOut{504, "Network discovery timed out. Try again or enter the server details manually."};
const APIError discoveryNotPublished{
    422, "This domain does not publish supported IRC discovery. Enter its server details manually."};
const APIError previewExpired{409, "This network preview expired. Find the network again before connecting."};
const APIError previewChanged{409, "The server details changed after discovery. Find the network again or connect manually."};

constexpr std::string_view wellKnownPath = "/.well-known/irc";

}  // namespace

// State of one running discovery. `fetch` holds the document request first and is then replaced by
// the icon request, so cancelling it reaches the current one.
struct NetworkDiscovery::Operation {
    explicit Operation(Promise<discovery::NetworkDiscoveryResult> promise) : promise(std::move(promise)) {}
    Promise<discovery::NetworkDiscoveryResult> promise;
    std::optional<discovery::DiscoveryFetch> fetch;
    platform::TaskHandle timer;
    // Set once the document was read; a deadline that passes during the icon request answers with
    // it.
    std::optional<std::pair<discovery::DiscoveryManifest::Server, model::StoredNetworkProfile>> fallback;
};

NetworkDiscovery::NetworkDiscovery(platform::Loop& loop, std::shared_ptr<platform::TLSClientContext> tlsContext,
                                   Fetch fetch)
    : loop(loop), fetch(std::move(fetch)), anchor(std::make_shared<NetworkDiscovery*>(this)) {
    // The parameter of the same name was moved from above, so the member has to be tested through
    // `this`. The default fetcher is installed only when none was given.
    if (!this->fetch)
        this->fetch = [&loop, tlsContext](const std::string& domain, const std::string& path, std::int64_t maximumBytes) {
            return discovery::DiscoveryHTTPClient::fetch(domain, path, maximumBytes, loop, tlsContext);
        };
}

NetworkDiscovery::~NetworkDiscovery() {
    // The requests in flight must not outlive their owner; their replies find no anchor.
    for (auto& [id, operation] : operations)
        if (operation->fetch) operation->fetch->cancel();
}

// The domain is checked before the load, so a malformed one is reported as such even while
// discovery is busy. The count excludes the newcomer, which allows up to `maximumRunning` at once.
Result<std::string> NetworkDiscovery::admittedDomain(std::string_view typed) const {
    if (stopped) return discoveryStopped;
    auto domain = TRY(discovery::DiscoveryManifest::domain(typed));
    if (operations.size() >= maximumRunning) return discoveryBusy;
    return domain;
}

// A refused request returns no id, as there is nothing to cancel, together with a future that has
// already failed.
NetworkDiscovery::Started NetworkDiscovery::discover(std::string_view typed) {
    assert(loop.isOnLoop());
    auto domain = admittedDomain(typed);
    if (!domain) return {std::nullopt, makeReadyFuture<discovery::NetworkDiscoveryResult>(loop, domain.error())};

    const auto id = platform::UUID::random().lowercase();
    auto [promise, future] = makePromise<discovery::NetworkDiscoveryResult>(loop);
    auto& operation = *operations.emplace(id, std::make_unique<Operation>(std::move(promise))).first->second;
    // One deadline spans both requests; the timer is not restarted for the icon.
    operation.timer = loop.schedule(deadline, [this, id] { timedOut(id); });
    operation.fetch = fetch(*domain, std::string(wellKnownPath), documentBytes);
    // The callback keeps the id and a weak anchor, not pointers, because the operation or the
    // whole object may be gone when the reply comes.
    operation.fetch->future.onSettled(
        [weak = std::weak_ptr(anchor), id, domain = *domain](Result<discovery::DiscoveryHTTPResponse> reply) {
            if (auto self = weak.lock()) (*self)->documentReplied(id, domain, std::move(reply));
        });
    return {id, std::move(future)};
}

void NetworkDiscovery::documentReplied(const std::string& id, const std::string& domain,
                                       Result<discovery::DiscoveryHTTPResponse> reply) {
    auto found = operations.find(id);
    if (found == operations.end()) return;
    if (!reply) return fail(id, reply.error());
    if (reply->status != 200) return fail(id, discoveryNotPublished);
    auto manifest = discovery::DiscoveryManifest::decode(reply->body);
    if (!manifest) return fail(id, manifest.error());

    // Only the first listed server is offered. `front()` needs a non-empty list, so this relies on
    // `decode` yielding at least one server.
    const auto& first = manifest->servers.front();
    // Lowercased because `profile` compares it with the request's lowercased host:
    // "IRC.Example.org" is kept as "irc.example.org".
    discovery::DiscoveryManifest::Server server{platform::ascii::lowercased(first.host), first.port, true};
    model::StoredNetworkProfile profile{domain, manifest->name, std::nullopt};
    auto& operation = *found->second;
    // Must be stored before the icon request starts, or a timeout during it would fail a discovery
    // whose server is already known.
    operation.fallback.emplace(server, profile);

    auto path = manifest->icon ? discovery::DiscoveryManifest::iconPath(*manifest->icon) : std::nullopt;
    if (!path) return complete(id, server, profile);
    operation.fetch = fetch(domain, *path, iconBytes);
    operation.fetch->future.onSettled(
        [weak = std::weak_ptr(anchor), id, server, profile](Result<discovery::DiscoveryHTTPResponse> reply) {
            if (auto self = weak.lock()) (*self)->iconReplied(id, server, profile, std::move(reply));
        });
}

void NetworkDiscovery::iconReplied(const std::string& id, const discovery::DiscoveryManifest::Server& server,
                                   const model::StoredNetworkProfile& profile,
                                   Result<discovery::DiscoveryHTTPResponse> reply) {
    // The deadline may already have answered without the icon; a late one is then dropped before
    // it is decoded.
    if (!operations.contains(id)) return;
    auto withIcon = profile;
    // An icon problem never fails the discovery: the network simply has no icon.
    if (reply && reply->status == 200 && reply->mediaType == "image/png")
        withIcon.icon = discovery::DiscoveryPNG::dataURL(reply->body);
    complete(id, server, withIcon);
}

void NetworkDiscovery::timedOut(const std::string& id) {
    auto found = operations.find(id);
    if (found == operations.end()) return;
    // Before the document was read a timeout is an error; afterwards it is a success without an
    // icon.
    if (auto fallback = found->second->fallback) return complete(id, fallback->first, fallback->second);
    fail(id, discoveryTimedOut);
}

void NetworkDiscovery::complete(const std::string& id, const discovery::DiscoveryManifest::Server& server,
                                const model::StoredNetworkProfile& profile) {
    auto found = operations.find(id);
    if (found == operations.end()) return;
    // The operation is taken out of the map before anything is cancelled or resolved, so a
    // callback triggered by those steps finds no entry and cannot settle it again.
    auto operation = std::move(found->second);
    operations.erase(found);
    operation->timer.cancel();
    if (operation->fetch) operation->fetch->cancel();

    // The result gets a fresh id of its own: the operation's id serves to cancel, this one to look
    // up the receipt.
    discovery::NetworkDiscoveryResult result{platform::UUID::random().lowercase(), server.host, server.port, true,
                                             discovery::NetworkProfile::of(profile), std::nullopt};
    result.icon = profile.icon;
    // Expired receipts go first, so that a live one is evicted only if the list is still full. New
    // ones are appended, which makes the first the oldest.
    pruneReceipts();
    while (receipts.size() >= maximumReceipts) receipts.erase(receipts.begin());
    const auto now = loop.now();
    // Avoids overflow near the clock's end. With a maximum of 100 and a lifetime of 30, a `now` of
    // 80 exceeds 70 and gives 100, while 60 gives 90.
    const auto expires = now > platform::MonoTime::max() - receiptLifetime ? platform::MonoTime::max()
                                                                            : now + receiptLifetime;
    // Copies the result, so it has to come before the move into the promise.
    receipts.push_back({result, profile, expires});
    operation->promise.resolve(std::move(result));
}

// Does nothing for an id no longer running, which lets `cancel` and late timers call it without
// checking.
void NetworkDiscovery::fail(const std::string& id, const APIError& error) {
    auto found = operations.find(id);
    if (found == operations.end()) return;
    auto operation = std::move(found->second);
    operations.erase(found);
    operation->timer.cancel();
    if (operation->fetch) operation->fetch->cancel();
    operation->promise.fail(error);
}

void NetworkDiscovery::pruneReceipts() {
    const auto now = loop.now();
    // A receipt is already invalid at the exact instant it expires.
    std::erase_if(receipts, [&](const Receipt& receipt) { return receipt.expires <= now; });
}

// A request without a discovery id yields an empty profile, not an error. Otherwise the profile
// comes from the receipt, which stays in place and can be used again until it expires or is
// evicted.
Result<std::optional<model::StoredNetworkProfile>> NetworkDiscovery::profile(const model::NetworkRequest& request) {
    if (!request.discoveryId) return std::optional<model::StoredNetworkProfile>();
    pruneReceipts();
    auto receipt = std::find_if(receipts.begin(), receipts.end(),
                                [&](const Receipt& r) { return r.result.id == *request.discoveryId; });
    if (receipt == receipts.end()) return previewExpired;
    // The host is compared without regard to ASCII case; port and TLS must match exactly.
    if (platform::ascii::lowercased(request.host) != receipt->result.host || request.port != receipt->result.port ||
        request.tls != receipt->result.tls)
        return previewChanged;
    return std::optional<model::StoredNetworkProfile>(receipt->profile);
}

void NetworkDiscovery::cancel(const std::string& id) { fail(id, discoveryCancelled); }

void NetworkDiscovery::shutdown() {
    // Set first, so that a discovery started in reaction to the failures below is refused.
    stopped = true;
    // The ids are copied because `fail` erases entries, which would invalidate the iteration over
    // the map.
    std::vector<std::string> running;
    for (const auto& [id, operation] : operations) running.push_back(id);
    for (const auto& id : running) fail(id, discoveryCancelled);
    receipts.clear();
}

}  // namespace velkin::service
