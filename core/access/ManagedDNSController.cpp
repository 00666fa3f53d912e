/*
 * Keeps one DNS record in step with the saved settings by reading, comparing and writing it. A
 * wake-up starts a cycle: the record is read, decide weighs the reply against the configuration
 * and the current address, and update and check send and confirm a change. A finished cycle starts
 * another at once, sets a timer, or goes idle when the record is withdrawn. The store holds what
 * is wanted, source the address to publish, and remote the last lease received; status is worked
 * out from these on demand. Address and settings may arrive before start, which is what lets
 * requests out.
 */
#include "core/access/ManagedDNSController.h"

#include <algorithm>
#include <cassert>

#include "core/discovery/DiscoveryAddress.h"
#include "core/platform/JSON.h"
#include "core/platform/TLSClientContext.h"
#include "core/platform/Time.h"

namespace velkin::access {

namespace bj = boost::json;
namespace json = platform::json;
using discovery::DiscoveryHTTPResponse;
using discovery::HTTPMethod;

namespace {

// Shown for every failed cycle whatever the cause, as fail takes no error to pass on.
constexpr std::string_view hostnameRetrySentence =
    "Could not update the managed hostname. The bouncer will retry automatically.";
constexpr std::string_view hostnameOpenSentence =
    "Managed hostname settings could not be opened. Restore a valid managed-dns.json file before restarting.";

APIError invalidLease() { return APIError{502, "The managed hostname service returned an invalid response."}; }

bj::value nullableHostnameText(const std::optional<std::string>& text) {
    return text ? bj::value(*text) : bj::value(nullptr);
}

// Gives a lease only when the status, the JSON, the field types and the rules in validate all
// hold, so decide and check can rely on how state, address and expiry go together.
Result<ManagedDNSLease> leaseFrom(const DiscoveryHTTPResponse& response, const ManagedDNSSetup& setup) {
    if (response.status != 200) return APIError{502, "The managed hostname service could not accept the update."};
    auto value = json::parse(response.body);
    if (!value) return invalidLease();
    auto lease = ManagedDNSLease::fromJSON(*value);
    if (!lease) return invalidLease();
    TRY(lease->validate(setup));
    return lease;
}

}  // namespace

// MARK: lease

std::string_view wireName(ManagedDNSLeaseState state) {
    switch (state) {
    case ManagedDNSLeaseState::active: return "active";
    case ManagedDNSLeaseState::pending: return "pending";
    case ManagedDNSLeaseState::withdrawn: return "withdrawn";
    }
    return {};
}

// Searches through wireName, so the words are spelled in one place and the two directions cannot
// drift apart.
std::optional<ManagedDNSLeaseState> parseManagedDNSLeaseState(std::string_view word) {
    for (auto state : {ManagedDNSLeaseState::active, ManagedDNSLeaseState::pending, ManagedDNSLeaseState::withdrawn})
        if (wireName(state) == word) return state;
    return std::nullopt;
}

// None stands both for a missing expiry and for one that does not parse; validate tells them apart
// by testing expiresAt first.
std::optional<platform::WallTime> ManagedDNSLease::expiration() const {
    if (!expiresAt) return std::nullopt;
    return platform::parseInternetTime(*expiresAt);
}

Status ManagedDNSLease::validate(const ManagedDNSSetup& setup) const {
    if (hostname != setup.hostname) return invalidLease();
    if (revision < 0 || revision > ManagedDNSConfiguration::maximumRevision) return invalidLease();
    // publicIPv4 gives back the same text or none, so this refuses unusual spellings as well as
    // addresses that are not public.
    if (ipv4 && ManagedDNSController::publicIPv4(*ipv4) != ipv4) return invalidLease();
    if (expiresAt && !expiration()) return invalidLease();
    // An active lease needs both address and expiry, a withdrawn one neither. Pending may carry
    // either, both or none, so decide and check test the address separately.
    if (state == ManagedDNSLeaseState::active && (!ipv4 || !expiresAt)) return invalidLease();
    if (state == ManagedDNSLeaseState::withdrawn && (ipv4 || expiresAt)) return invalidLease();
    return {};
}

// Covers presence, types and the state word only; the rules between fields need the setup and are
// left to validate.
Result<ManagedDNSLease> ManagedDNSLease::fromJSON(const bj::value& value) {
    ManagedDNSLease lease;
    json::Fields fields(value);
    fields.required("hostname", lease.hostname)
        .required("revision", lease.revision)
        .required("state", lease.state, parseManagedDNSLeaseState,
                  "is not one of \"active\", \"pending\" or \"withdrawn\"")
        .optional("ipv4", lease.ipv4)
        .optional("expiresAt", lease.expiresAt);
    return fields.finish(std::move(lease));
}

bj::value ManagedDNSStatus::toJSON() const {
    return bj::object{{"enabled", enabled},
                      {"hostname", nullableHostnameText(hostname)},
                      {"state", state},
                      {"ipv4", nullableHostnameText(ipv4)},
                      {"expiresAt", nullableHostnameText(expiresAt)},
                      {"error", nullableHostnameText(error)}};
}

// MARK: controller

ManagedDNSController::ManagedDNSController(const std::filesystem::path& directory, platform::Loop& loop, Options options)
    : loop(loop), options(std::move(options)), alive(std::make_shared<ManagedDNSController*>(this)) {
    // A failed open does not fail construction. Exactly one of store and initializationError is
    // set here, and status relies on that before it dereferences store.
    auto opened = ManagedDNSStorage::open(directory, this->options.files);
    if (opened)
        store.emplace(std::move(*opened));
    else
        initializationError = std::string(hostnameOpenSentence);
}

ManagedDNSController::~ManagedDNSController() {
    // Dropped before the cancel, so a callback set off by cancelling finds no controller.
    alive.reset();
    if (auto cancel = std::exchange(operation, nullptr)) cancel();
}

std::optional<std::string> ManagedDNSController::publicIPv4(std::string_view text) {
    auto address = discovery::SocketAddress::parse(std::string(text), 0);
    if (!address || address->family() != AF_INET || !discovery::DiscoveryAddress::isPublic(*address)) return std::nullopt;
    // Only text equal to the printed form passes, which lets the rest of the code compare
    // addresses as strings.
    if (address->ipText() != text) return std::nullopt;
    return std::string(text);
}

void ManagedDNSController::start() {
    assert(loop.isOnLoop());
    isRunning = true;
    wake();
}

void ManagedDNSController::stop() {
    assert(loop.isOnLoop());
    isRunning = false;
    // Moved on before the cancel below, so a reply settled from inside it already counts as stale.
    ++generation;
    timer.cancel();
    deadline.cancel();
    if (auto cancel = std::exchange(operation, nullptr)) cancel();
    // The dropped reply never reaches finish, so the flag is cleared here. Left set, the next
    // start would only note a change and no cycle would run.
    isBusy = false;
}

void ManagedDNSController::setPublicAddress(const std::optional<std::string>& address) {
    assert(loop.isOnLoop());
    auto next = address ? publicIPv4(*address) : std::nullopt;
    // A repeated report of the same address neither forces a renewal nor cuts short the current
    // wait.
    if (next == source) return;
    source = std::move(next);
    // Forces a PUT in the next enabled cycle, even if the record already shows this address.
    lastRenewed.reset();
    wake();
}

void ManagedDNSController::wake() {
    timer.cancel();
    if (!isRunning) return;
    if (isBusy)
        changed = true;
    else
        cycle();
}

void ManagedDNSController::cycle() {
    // Without a usable store or a setup nothing is sent and no timer is set, so a later wake has
    // to try again.
    if (!isRunning || isBusy || !store || store->storageError() || !store->configuration().setup) return;
    isBusy = true;
    changed = false;
    // Copied because the callbacks outlive this call. configure refuses a different setup while
    // busy, so the copy matches the stored one for the whole cycle.
    auto setup = *store->configuration().setup;
    send(setup, HTTPMethod::get, std::nullopt,
         [this, setup](Result<ManagedDNSLease> lease) { decide(setup, std::move(lease)); });
}

void ManagedDNSController::send(const ManagedDNSSetup& setup, HTTPMethod method, std::optional<std::string> body,
                                Completion completion) {
    auto fetch = options.transport ? options.transport(setup, method, body) : defaultTransport(setup, method, body);
    // No request exists, so the cycle ends here and completion is not called.
    if (!fetch) return fail();
    operation = fetch->cancel;
    // The client fails a cancelled request with 499, which then ends the cycle as a failure.
    deadline = loop.schedule(requestDeadline, [cancel = fetch->cancel] { cancel(); });
    std::weak_ptr<ManagedDNSController*> weak = alive;
    // The completions hold a bare this, so they run only once the weak pointer and the generation
    // show that the controller is alive and the cycle current.
    fetch->future.onSettled([weak, noted = generation, setup, completion = std::move(completion)](
                                Result<DiscoveryHTTPResponse> response) {
        auto self = weak.lock();
        if (!self) return;
        auto& controller = **self;
        if (!controller.isRunning || controller.generation != noted) return;
        // Both are cleared before completion, which may send the next request and store its own
        // deadline and cancel function.
        controller.deadline.cancel();
        controller.operation = nullptr;
        if (!response) return completion(response.error());
        completion(leaseFrom(*response, setup));
    });
}

void ManagedDNSController::decide(const ManagedDNSSetup& setup, Result<ManagedDNSLease> lease) {
    if (!lease) return fail();
    remote = *lease;
    const auto now = loop.wallNow();
    // The settings are read afresh, so a change made during the GET already counts. Having no
    // public address is treated like being disabled: the record is withdrawn.
    if (store->configuration().enabled && source) {
        auto expiration = lease->expiration();
        // Renewed at 0 s and woken at 200 s, a matching unexpired lease is left alone and looked
        // at again at 800 s, when its age passes 600 s and a PUT goes out. lastRenewed lives only
        // in memory, so the first enabled cycle after construction also sends one.
        bool renew = lease->ipv4 != source || !expiration || *expiration <= now || !lastRenewed ||
                     now - *lastRenewed >= renewalAge;
        if (renew) return update(setup, *lease, Update::put);
        const bool active = lease->state == ManagedDNSLeaseState::active;
        return finish(platform::Duration(active ? activeRecheck : pendingRecheck), true);
    }
    // Nothing is left to do, so no timer is set and the controller rests until the next wake.
    if (lease->state == ManagedDNSLeaseState::withdrawn) {
        isBusy = false;
        error.reset();
        if (std::exchange(changed, false)) cycle();
        return;
    }
    // An address still in the record calls for a DELETE. Without one the state can only be
    // pending, so the record is read again shortly.
    if (lease->ipv4) return update(setup, *lease, Update::withdraw);
    finish(platform::Duration(pendingRecheck), true);
}

void ManagedDNSController::update(const ManagedDNSSetup& setup, const ManagedDNSLease& lease, Update kind) {
    auto configuration = store->configuration();
    // With 7 saved and 9 in the lease, 10 is sent; with 12 saved for a request that got no answer
    // and 9 in the lease, 13. Both inputs are at most maximumRevision, so adding one cannot
    // overflow.
    const auto revision = std::max(configuration.revision, lease.revision) + 1;
    if (revision > ManagedDNSConfiguration::maximumRevision) return fail();  // the revision limit is reached
    configuration.revision = revision;
    // Saved before it is sent: a revision is never offered twice, even across a crash.
    if (auto committed = store->commit(configuration); !committed) return fail();
    bj::object body{{"revision", revision}};
    // The address as sent, kept for check because source may change before the reply. It stays
    // empty for a withdrawal, whose reply must carry no address.
    std::optional<std::string> address;
    if (kind == Update::put) {
        address = source;
        body["ipv4"] = *source;
    }
    send(setup, kind == Update::put ? HTTPMethod::put : HTTPMethod::del, json::serialize(body),
         [this, revision, address, kind](Result<ManagedDNSLease> reply) { check(std::move(reply), revision, address, kind); });
}

void ManagedDNSController::check(Result<ManagedDNSLease> lease, std::int64_t revision,
                                 const std::optional<std::string>& address, Update kind) {
    // A reply for another revision or address is stale: the record may not be what was sent.
    if (!lease || lease->revision != revision || lease->ipv4 != address) return fail();
    remote = *lease;
    lastRenewed = loop.wallNow();
    // Tested before the kind, since an unfinished PUT and an unfinished DELETE both need another
    // look soon. Past this line a withdrawal has to be complete, as an active lease would carry an
    // address.
    if (lease->state == ManagedDNSLeaseState::pending) return finish(platform::Duration(pendingRecheck), true);
    if (kind == Update::put) return finish(platform::Duration(activeRecheck), true);
    finish(std::nullopt, true);
}

// The message stays until a later cycle succeeds or configure clears it.
void ManagedDNSController::fail() {
    error = std::string(hostnameRetrySentence);
    finish(platform::Duration(failureRecheck), false);
}

void ManagedDNSController::finish(std::optional<platform::Duration> after, bool clearError) {
    // Cleared first, because cycle returns at once while it is set.
    isBusy = false;
    if (clearError) error.reset();
    // A noted change overrides the delay, even the one after a failure.
    if (std::exchange(changed, false)) return cycle();
    if (!after || !isRunning) return;
    std::weak_ptr<ManagedDNSController*> weak = alive;
    timer = loop.schedule(*after, [weak] {
        if (auto self = weak.lock()) (*self)->cycle();
    });
}

ManagedDNSController::Fetch ManagedDNSController::defaultTransport(const ManagedDNSSetup& setup, HTTPMethod method,
                                                                   const std::optional<std::string>& body) const {
    // parse and decode both run validate, which keeps the port within 1 to 65535, so the narrowing
    // cast loses nothing.
    discovery::DiscoveryRequest request{.domain = setup.host,
                                        .port = static_cast<std::uint16_t>(setup.port),
                                        .path = "/v1/ddns/hosts/" + setup.id + "/lease",
                                        .method = method,
                                        .bearer = setup.token,
                                        .body = body,
                                        .maximumBytes = replyLimit};
    // Returns before the shared TLS context is asked for, so a supplied sender does not depend on
    // it.
    if (options.send) return options.send(std::move(request));
    auto context = TRY(platform::TLSClientContext::shared());
    return discovery::DiscoveryHTTPClient::request(std::move(request), loop, context);
}

// MARK: status and configuration

std::optional<std::string> ManagedDNSController::activeHostname() const {
    if (!store || store->storageError() || initializationError || !store->configuration().enabled || !source) return {};
    if (!remote || remote->state != ManagedDNSLeaseState::active || remote->ipv4 != source) return {};
    auto expiration = remote->expiration();
    // Compared with the clock at each call, since a lease can run out between two replies.
    if (!expiration || *expiration <= loop.wallNow()) return {};
    return remote->hostname;
}

ManagedDNSStatus ManagedDNSController::status() const {
    assert(loop.isOnLoop());
    const ManagedDNSConfiguration configuration = store ? store->configuration() : ManagedDNSConfiguration{};
    ManagedDNSStatus status{.enabled = configuration.enabled};
    if (configuration.setup) status.hostname = configuration.setup->hostname;
    // This test has to come first: an initialization error means there is no store to ask for its
    // own.
    if (initializationError)
        status.error = initializationError;
    else if (store->storageError())
        status.error = store->storageError()->description;
    else
        status.error = error;
    auto active = activeHostname();
    // An error outranks the other states. When disabled with a setup, the state is "withdrawing"
    // until a withdrawn lease has been seen, which includes the time before the first reply after
    // a restart.
    if (status.error)
        status.state = "error";
    else if (configuration.enabled)
        status.state = !source ? "waiting" : active ? "active" : "updating";
    else
        status.state = !configuration.setup || (remote && remote->state == ManagedDNSLeaseState::withdrawn)
                           ? "off"
                           : "withdrawing";
    // A failed cycle does not erase an active lease, so address and expiry can appear beside the
    // state "error".
    if (active) {
        status.ipv4 = remote->ipv4;
        status.expiresAt = remote->expiresAt;
    }
    return status;
}

Result<ManagedDNSStatus> ManagedDNSController::configure(const api::ManagedDNSRequest& request) {
    assert(loop.isOnLoop());
    if (!store) return APIError{500, initializationError.value_or("Managed hostname settings are unavailable.")};
    const auto saved = store->configuration();
    auto next = saved;
    // When disabling, a setup code in the request is ignored and the saved setup stays.
    if (request.enabled) {
        if (request.setupCode) {
            auto parsed = TRY(ManagedDNSSetup::parse(*request.setupCode));
            if (saved.setup && *saved.setup != parsed) {
                if (saved.enabled || isBusy)
                    return APIError{409, "Disable the current managed hostname and wait for its current request to "
                                         "finish before replacing it."};
                // The old count belongs to another record. Starting from 0 still works because
                // update also takes the lease's revision into account.
                next.revision = 0;
            }
            next.setup = std::move(parsed);
        }
        if (!next.setup) return APIError{400, "Paste a managed hostname code before enabling it."};
    }
    next.enabled = request.enabled;
    // Committed before anything in memory changes: on failure remote, error and lastRenewed stay
    // as they were and no cycle starts.
    TRY(store->commit(next));
    // A lease of the former record must not speak for the new one in status or activeHostname.
    if (next.setup != saved.setup) remote.reset();
    error.reset();
    lastRenewed.reset();
    wake();
    return status();
}

}  // namespace velkin::access
