/*
 * Holds an installation's account credentials on disk and a short access lease in memory. The
 * constructor loads the credentials, `prepare` creates them inactive and `activate` marks them
 * active, so the calls come in that order; writes go through `commit`. A grant request runs from
 * `request` through the fetch to `validate`, then `finish`, which installs the grant, schedules
 * its expiry and settles the waiters. `blocked` is the storage error that closes these paths,
 * while `error` is the last refresh problem and leaves a running lease alone. Callbacks reach the
 * link through the weak `alive` pointer and check the operation id before acting.
 */
#include "core/access/HostedAccountLink.h"

#include <algorithm>
#include <cassert>

#include "core/account/HostedIRCIdent.h"
#include "core/platform/Crypto.h"
#include "core/platform/JSON.h"
#include "core/platform/TLSClientContext.h"
#include "core/platform/Time.h"

namespace velkin::access {

namespace bj = boost::json;
namespace json = platform::json;
using discovery::DiscoveryFetch;
using discovery::DiscoveryHTTPResponse;
using discovery::DiscoveryRequest;
using discovery::HTTPMethod;

namespace {

constexpr std::string_view accountOpenSentence =
    "Account installation settings could not be opened. Restore hosted-account.json before restarting.";
constexpr std::string_view accountSaveSentence =
    "Could not save account installation settings. Restart the bouncer before retrying.";
constexpr std::string_view refreshSentence =
    "Could not refresh Elvane access. Existing access expires when its lease ends.";
constexpr std::string_view expiredSentence = "Elvane access expired. Refresh your account to restore access.";

// `finish` gives waiters this error whatever went wrong, so a time-out, a malformed reply and a
// refused installation look the same to the caller.
APIError refreshFailure() { return APIError{502, std::string(refreshSentence)}; }

// 43 characters is the length of 32 bytes in unpadded base64url: 256 bits at 6 per character,
// rounded up. `load` applies this check, so a change to the token generator that breaks the shape
// would block the link at the next start.
bool isAccountToken(std::string_view token) {
    return token.size() == 43 && std::ranges::all_of(token, [](char c) {
               return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '_';
           });
}

// Digests are written in the token encoding: unpadded base64url.
std::string accountDigest(std::string_view text) { return platform::base64URLEncode(platform::sha256(text)); }

std::string freshAccountToken() { return platform::randomTokenBase64URL(); }

// Shared by the credentials file and the service's reply. An absent field means relay, so a hosted
// link whose reply omits it is refused in `validate` for a kind mismatch; an unknown text is an
// error, not relay.
Result<AccountServiceKind> grantKind(const json::Reader& reader) {
    auto text = TRY(reader.optionalString("serviceKind"));
    if (!text) return AccountServiceKind::relay;
    if (auto kind = account::accountServiceKind(*text)) return *kind;
    return json::decodeError("serviceKind", "is not a service kind");
}

// The summary is lenient: one that does not read or does not fit leaves the grant without it.
std::optional<account::PairedAccountSummary> grantSummary(const json::Reader& reader,
                                                          const HostedAccountLink::Grant& grant) {
    const bj::value* value = reader.find("account");
    if (!value) return std::nullopt;
    auto summary = account::PairedAccountSummary::fromJSON(*value);
    if (!summary || !summary->valid()) return std::nullopt;
    // A summary that names no kind is accepted; one that contradicts the grant is dropped.
    if (summary->serviceKind && *summary->serviceKind != grant.serviceKind) return std::nullopt;
    // The grant's ident must already be set when this runs. A hosted summary without an ident
    // passes, one with a different ident does not.
    if (grant.serviceKind == AccountServiceKind::hosted && summary->user.ircIdent && summary->user.ircIdent != grant.ircIdent)
        return std::nullopt;
    return std::move(*summary);
}

}  // namespace

std::string_view HostedAccountLink::accountServiceHost() { return VELKIN_ACCOUNT_HOST; }

// MARK: credentials

bj::value HostedAccountLink::Credentials::toJSON() const {
    // The keys must stay in step with `fromJSON`: `load` decodes what `commit` wrote, and a
    // required key that is missing there would block the link.
    return bj::object{{"version", version},
                      {"active", active},
                      {"token", token},
                      {"setup", setup.toJSON()},
                      {"serviceKind", account::wireValue(serviceKind)}};
}

Result<HostedAccountLink::Credentials> HostedAccountLink::Credentials::fromJSON(const bj::value& value) {
    auto reader = TRY(json::Reader::of(value));
    Credentials credentials;
    auto version = TRY(reader.int64("version"));
    auto active = TRY(reader.boolean("active"));
    auto token = TRY(reader.string("token"));
    auto setup = TRY(reader.object("setup"));
    auto kind = TRY(grantKind(reader));
    auto relay = TRY(RelaySetup::fromJSON(*setup));
    credentials.version = version;
    credentials.active = active;
    credentials.token = std::move(token);
    credentials.setup = std::move(relay);
    credentials.serviceKind = kind;
    return credentials;
}

HostedAccountLink::HostedAccountLink(const std::filesystem::path& directory, platform::Loop& loop, Options options)
    : loop(loop),
      path(directory / fileName),
      options(std::move(options)),
      alive(std::make_shared<HostedAccountLink*>(this)) {
    // The parameter was moved from in the initializer list, hence `this->options`. The clock keeps
    // a reference to the loop, so the loop has to outlive the link.
    if (!this->options.now) this->options.now = [&loop] { return loop.wallNow(); };
    load();
}

HostedAccountLink::~HostedAccountLink() { alive.reset(); }

// Ends in one of three states: nothing saved, credentials in `saved`, or `blocked` set. A failed
// read and unusable content are treated alike.
void HostedAccountLink::load() {
    auto bytes = LocalNetworkRegistry::read(path);
    // The read worked but gave no content: the link starts unprepared and unblocked, and `prepare`
    // may create credentials.
    if (bytes && !*bytes) return;
    auto usable = [&]() -> std::optional<Credentials> {
        if (!bytes) return std::nullopt;
        auto value = json::parse(**bytes);
        if (!value) return std::nullopt;
        auto decoded = Credentials::fromJSON(*value);
        if (!decoded || !decoded->setup.validate() || !decoded->setup.usesRelayHost()) return std::nullopt;
        if (decoded->version != 1 || !isAccountToken(decoded->token)) return std::nullopt;
        // The account token goes to the account service and must not double as a relay token.
        // `prepare` keeps the same rule when it draws tokens.
        if (decoded->token == decoded->setup.publisherToken || decoded->token == decoded->setup.connectorToken)
            return std::nullopt;
        return std::move(*decoded);
    }();
    // Blocking here also protects the file: `prepare` stops at `blocked` before it could overwrite
    // damaged credentials with a new installation id.
    if (usable)
        saved = std::move(usable);
    else
        blocked = std::string(accountOpenSentence);
}

// Writes first and changes `saved` only afterwards, so an ordinary write failure leaves the old
// credentials in memory. A failure is announced here; on success `activate` announces for itself.
Status HostedAccountLink::commit(const Credentials& next) {
    auto written = LocalNetworkRegistry::write(json::serialize(next.toJSON()), path, options.files);
    if (written) {
        saved = next;
        return {};
    }
    // The file holds the new content even though its directory was not flushed: adopt it, so
    // memory never disagrees with what the next start reads, and block further saves.
    if (std::holds_alternative<LocalNetworkRegistry::DurabilityError>(written.error())) saved = next;
    // Set for a durability error too, even though `saved` was just updated. Nothing in this class
    // clears it, so it lasts as long as the object does.
    blocked = std::string(accountSaveSentence);
    announce();
    return APIError{500, std::string(accountSaveSentence)};
}

void HostedAccountLink::announce() const {
    if (onChange) onChange();
}

// MARK: preparation

Result<HostedAccountRegistration> HostedAccountLink::prepare(const LocalNetworkIdentity& identity,
                                                             const std::optional<RelaySetup>& existing,
                                                             AccountServiceKind kind) {
    assert(loop.isOnLoop());
    if (blocked) return APIError{500, *blocked};
    // Saved credentials keep their kind for good; there is no path here that converts a relay
    // installation to a hosted one or back.
    if (saved && saved->serviceKind != kind)
        return APIError{409, "This installation is already prepared for a different service."};
    // Skipped when credentials of this kind exist, which makes repeated calls return the same id
    // and tokens; `existing` is then ignored.
    if (!saved) {
        RelaySetup setup;
        if (existing) {
            TRY(existing->validate());
            if (!existing->usesRelayHost())
                return APIError{400, "Self-hosted relays are no longer supported. Use local or direct access until "
                                     "Elvane account setup is available."};
            // Taking the setup whole keeps its namespace, which becomes the installation id, and
            // both relay tokens.
            setup = *existing;
        } else {
            setup = RelaySetup{.version = 1,
                               .host = std::string(RelaySetup::relayHost()),
                               .port = 443,
                               .namespaceId = platform::UUID::random().lowercase(),
                               .publisherToken = freshAccountToken()};
            do setup.connectorToken = freshAccountToken();
            while (setup.connectorToken == setup.publisherToken);
        }
        // Saved inactive: `request`, `resume` and `pushRequest` do nothing useful for the service
        // until `activate` flips the flag.
        Credentials next{.version = 1, .active = false, .setup = std::move(setup), .serviceKind = kind};
        // Redrawn on a collision because `load` refuses a file whose account token equals either
        // relay token.
        do next.token = freshAccountToken();
        while (next.token == next.setup.publisherToken || next.token == next.setup.connectorToken);
        TRY(commit(next));
    }
    // Built from `saved`, so a first call and a repeat give the same credentials. The account
    // token is handed out as it is, the two relay tokens only as digests.
    return HostedAccountRegistration{
        .serviceKind = kind,
        .installationId = saved->installationId(),
        .installationToken = saved->token,
        .publisherHash = accountDigest(saved->setup.publisherToken),
        .connectorHash = accountDigest(saved->setup.connectorToken),
        .serverName = identity.serverName(),
        .certificateFingerprint = platform::hexLower(platform::sha256(identity.certificateDER())),
    };
}

// MARK: activation and the grant request

Future<HostedAccountStatus> HostedAccountLink::activate() {
    // May be called again on an active link: the save and its announcement are skipped, and the
    // call amounts to a fresh grant request.
    assert(loop.isOnLoop());
    auto [promise, future] = makePromise<HostedAccountStatus>(loop);
    if (blocked) {
        promise.fail(APIError{500, *blocked});
        return future;
    }
    if (!saved) {
        promise.fail(APIError{409, "Prepare this computer's account registration first."});
        return future;
    }
    if (!saved->active) {
        // Edits a copy, so that `saved` does not claim to be active before the file says so.
        auto next = *saved;
        next.active = true;
        if (auto committed = commit(next); !committed) {
            promise.fail(committed.error());
            return future;
        }
        announce();
    }
    // Started before the first request, so if that request fails the next attempt still comes
    // after one renewal interval.
    startRenewal();
    return request();
}

Future<HostedAccountStatus> HostedAccountLink::request() {
    assert(loop.isOnLoop());
    auto [promise, future] = makePromise<HostedAccountStatus>(loop);
    // Joining is checked before anything else: a second caller adds its promise and no second
    // fetch is sent.
    if (operation) {
        operation->waiters.push_back(promise);
        return future;
    }
    // Decides whether a fetch can start at all. An error here means no operation was created, so
    // there is no timer or waiter list to clean up.
    auto started = [&]() -> Fetch {
        if (blocked || !saved || !saved->active || stopped) return refreshFailure();
        if (options.transport) return options.transport(*saved);
        return defaultGrantRequest(*saved);
    }();
    if (!started) {
        error = blocked ? *blocked : std::string(refreshSentence);
        promise.fail(APIError{502, *error});
        return future;
    }
    // Ties the timer and the completion to this one attempt. If attempt A times out and B starts,
    // A's late reply carries the wrong id and is ignored.
    auto id = platform::UUID::random().lowercase();
    std::weak_ptr<HostedAccountLink*> weak = alive;
    operation = Operation{.id = id, .waiters = {promise}, .cancel = started->cancel};
    operation->timeout = loop.schedule(requestTimeout, [weak, id] {
        if (auto self = weak.lock()) (*self)->finish(id, refreshFailure(), true);
    });
    // The credentials are copied at sending time, so the reply is judged against what was actually
    // presented.
    started->future.onSettled([weak, id, expected = *saved](Result<DiscoveryHTTPResponse> response) {
        auto self = weak.lock();
        if (!self) return;
        auto& account = **self;
        // `finish` checks the id as well, but `validate` can drop the lease: without this test, a
        // late 401 for an abandoned request would end a lease that a newer one obtained.
        if (!account.operation || account.operation->id != id) return;
        if (!response) return account.finish(id, response.error(), false);
        account.finish(id, account.validate(*response, expected), false);
    });
    return future;
}

// Turns a reply into a grant, or a refusal. It is not a pure check: the four statuses below also
// end the current lease, whereas the other refusals leave it to run to its expiry.
Result<HostedAccountLink::Grant> HostedAccountLink::validate(const DiscoveryHTTPResponse& response,
                                                            const Credentials& expected) {
    if (response.status == 401 || response.status == 403 || response.status == 404 || response.status == 410) {
        // The service no longer stands behind this installation: the lease ends now.
        dropLease();
        announce();
        return refreshFailure();
    }
    // A body of exactly 16,384 bytes still passes; one byte more is refused before parsing.
    if (response.status != 200 || response.body.size() > static_cast<std::size_t>(grantReplyLimit))
        return refreshFailure();
    auto value = json::parse(response.body);
    if (!value) return refreshFailure();
    auto reader = json::Reader::of(*value);
    if (!reader) return refreshFailure();
    Grant grant;
    auto kind = grantKind(*reader);
    auto installation = reader->string("installationId");
    auto expires = reader->string("expiresAt");
    auto relay = reader->object("relay");
    if (!kind || !installation || !expires || !relay) return refreshFailure();
    grant.serviceKind = *kind;
    grant.installationId = std::move(*installation);
    // Both must match what was sent, so a grant meant for another installation or kind is not
    // adopted.
    if (grant.installationId != expected.installationId() || grant.serviceKind != expected.serviceKind)
        return refreshFailure();
    if (grant.serviceKind == AccountServiceKind::hosted) {
        auto ident = reader->optionalString("ircIdent");
        // Three cases are refused: a field of the wrong type, an absent one and an ident that
        // fails validation. For a relay grant the field is not read at all.
        if (!ident || !*ident || !account::HostedIRCIdent::valid(**ident)) return refreshFailure();
        grant.ircIdent = std::move(*ident);
    }
    auto endpoint = json::Reader::of(*reader->find("relay"));
    if (!endpoint) return refreshFailure();
    auto host = endpoint->string("host");
    auto port = endpoint->int64("port");
    auto namespaceId = endpoint->string("namespace");
    if (!host || !port || !namespaceId) return refreshFailure();
    // The reply can only confirm the fixed relay address and this installation's own namespace; it
    // cannot move the link elsewhere.
    if (*host != RelaySetup::relayHost() || *port != 443 || *namespaceId != expected.installationId())
        return refreshFailure();
    auto end = platform::parseInternetTime(*expires);
    const auto now = options.now();
    // The end must lie after now and at most 605 seconds ahead. At 12:00:00, an end of 12:10:05 is
    // accepted, while 12:10:06 and 12:00:00 are refused.
    if (!end || *end <= now || *end > now + maximumLease) return refreshFailure();
    grant.expiresAt = *end;
    // Comes last because the summary is compared with the kind and ident set above.
    grant.account = grantSummary(*reader, grant);
    return grant;
}

// The common end of an attempt: reply, failed fetch, time-out and `stop` arrive here, and the
// first one wins. `cancel` is true for the last two, where the transport may still be running.
void HostedAccountLink::finish(const std::string& id, Result<Grant> result, bool cancel) {
    if (!operation || operation->id != id) return;
    // Taken out before any waiter is told, so a waiter that asks again starts a new attempt.
    // `stop` passes a reference to the operation's own id, so `id` must not be read after the
    // reset.
    auto finished = std::move(*operation);
    operation.reset();
    finished.timeout.cancel();
    if (cancel && finished.cancel) finished.cancel();
    // Grant and expiry stay untouched: one failed renewal does not cut short the lease in hand.
    if (!result) {
        error = std::string(refreshSentence);
        for (auto& waiter : finished.waiters) waiter.fail(refreshFailure());
        return;
    }
    // Read before the grant is replaced, for the comparison below. An old lease that has already
    // run out counts as no ident.
    const auto previousIdent = ircIdent();
    const auto end = result->expiresAt;
    grant = std::move(*result);
    expiry = end;
    error.reset();
    // The clock has moved since `validate` read it, so the difference could be negative; it is
    // raised to zero and the expiry then falls due at once.
    auto remaining = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(end - options.now()),
                              std::chrono::milliseconds(0));
    std::weak_ptr<HostedAccountLink*> weak = alive;
    expiryTask = loop.schedule(remaining, [weak] {
        if (auto self = weak.lock()) (*self)->expire();
    });
    // A renewal that brings the same ident is silent. A change is announced before the waiters
    // resolve.
    if (ircIdent() != previousIdent) announce();
    for (auto& waiter : finished.waiters) waiter.resolve(status());
}

// Clears the lease and its timer together, without a word to `onChange`: `validate` and `expire`
// announce afterwards, `stop` does not.
void HostedAccountLink::dropLease() {
    grant.reset();
    expiry.reset();
    expiryTask.cancel();
    expiryTask = {};
}

void HostedAccountLink::expire() {
    dropLease();
    error = std::string(expiredSentence);
    announce();
}

// MARK: life

void HostedAccountLink::startRenewal() {
    // Makes a second call harmless, since `activate` and `resume` may both come here, and keeps a
    // stopped link from renewing.
    if (renewal.active() || stopped) return;
    std::weak_ptr<HostedAccountLink*> weak = alive;
    renewal = loop.scheduleRepeating(renewalInterval, renewalInterval, [weak] {
        if (auto self = weak.lock()) static_cast<void>((*self)->request());
    });
}

void HostedAccountLink::resume() {
    assert(loop.isOnLoop());
    // A blocked link goes on although it cannot fetch: `request` then fails at once and records
    // the storage error.
    if (!blocked && !(saved && saved->active)) return;
    startRenewal();
    static_cast<void>(request());
}

void HostedAccountLink::stop() {
    assert(loop.isOnLoop());
    // Set before the waiters fail, so one that reacts by calling `request` is refused instead of
    // starting a new fetch.
    stopped = true;
    renewal.cancel();
    renewal = {};
    if (operation) finish(operation->id, refreshFailure(), true);
    dropLease();
}

// MARK: reports

bool HostedAccountLink::current() const {
    // Compares the clock itself and does not wait for the expiry timer, so a lease past its end
    // stops counting even if `expire` has not run yet.
    return !blocked && saved && saved->active && expiry && *expiry > options.now();
}

std::optional<std::string> HostedAccountLink::ircIdent() const {
    if (!current() || !grant || saved->serviceKind != AccountServiceKind::hosted) return std::nullopt;
    return grant->ircIdent;
}

HostedAccountStatus HostedAccountLink::status() const {
    assert(loop.isOnLoop());
    HostedAccountStatus status;
    status.serviceKind = saved ? saved->serviceKind : AccountServiceKind::relay;
    // A blocked link reports itself as managed even when no credentials could be loaded.
    status.managed = blocked ? true : saved && saved->active;
    if (saved) status.installationId = saved->installationId();
    if (expiry) status.expiresAt = platform::formatMessageTime(*expiry);
    // The storage error takes precedence over the last refresh error.
    status.error = blocked ? blocked : error;
    return status;
}

PairedAccountStatus HostedAccountLink::pairedStatus() const {
    assert(loop.isOnLoop());
    auto report = status();
    PairedAccountStatus paired{.serviceKind = report.serviceKind, .managed = report.managed, .error = report.error};
    // Unlike `status`, which shows the stored expiry as it is, this gives the account and expiry
    // only while the lease is current.
    if (current()) {
        if (grant) paired.account = grant->account;
        paired.expiresAt = report.expiresAt;
    }
    return paired;
}

// MARK: requests to the account service

HostedAccountLink::Fetch HostedAccountLink::pushRequest(HTTPMethod method, const std::string& requestPath,
                                                    const std::optional<std::string>& body) {
    assert(loop.isOnLoop());
    // Needs active credentials but not a current lease, so push requests continue while a grant
    // renewal is failing.
    if (blocked || !saved || !saved->active || !requestPath.starts_with("/api/push/"))
        return APIError{503, "Connect this bouncer to an Elvane account to enable push notifications."};
    if (options.pushTransport) return options.pushTransport(*saved, method, requestPath, body);
    return defaultPushRequest(*saved, method, requestPath, body);
}

namespace {

// Common to grant and push requests: the token travels as the bearer and the installation id in
// its own header.
DiscoveryRequest accountServiceRequest(const HostedAccountLink::Credentials& credentials, HTTPMethod method,
                                       std::string path, std::optional<std::string> body, std::int64_t limit) {
    return DiscoveryRequest{.domain = std::string(HostedAccountLink::accountServiceHost()),
                            .port = 443,
                            .path = std::move(path),
                            .method = method,
                            .bearer = credentials.token,
                            .body = std::move(body),
                            .maximumBytes = limit,
                            .additionalHeaders = {{"X-IRC-Installation", credentials.installationId()}},
                            // A burst of pushes or registrations for many devices must not be
                            // refused because the resolvers are busy: it would be lost or put
                            // off for minutes. The caller's own time-out still bounds the wait.
                            .whenBusy = discovery::WhenResolversBusy::wait};
}

}  // namespace

HostedAccountLink::Fetch HostedAccountLink::defaultGrantRequest(const Credentials& credentials) const {
    auto request = accountServiceRequest(credentials, HTTPMethod::get, "/api/installation", std::nullopt, grantReplyLimit);
    // Used when `transport` is empty. `send` replaces just the HTTP call, so the request built
    // above is still the real one.
    if (options.send) return options.send(std::move(request));
    // The process-wide context: building one per request would reload the CA bundle on the loop.
    auto context = TRY(platform::TLSClientContext::shared());
    return discovery::DiscoveryHTTPClient::request(std::move(request), loop, context);
}

HostedAccountLink::Fetch HostedAccountLink::defaultPushRequest(const Credentials& credentials, HTTPMethod method,
                                                           const std::string& requestPath,
                                                           const std::optional<std::string>& body) const {
    // Push replies get 1,024 bytes, against 16,384 for a grant.
    auto request = accountServiceRequest(credentials, method, requestPath, body, pushReplyLimit);
    if (options.send) return options.send(std::move(request));
    auto context = TRY(platform::TLSClientContext::shared());
    return discovery::DiscoveryHTTPClient::request(std::move(request), loop, context);
}

}  // namespace velkin::access
