#include "core/api/HTTPHandler.h"
#include "core/api/HTTPHandlerBodies.h"
#include "core/api/WrittenReply.h"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <chrono>
#include <new>
#include <utility>

#include "core/model/NetworkConfiguration.h"
#include "core/platform/ASCII.h"
#include "core/platform/Crypto.h"
#include "core/platform/JSON.h"
#include "core/platform/JSONWriter.h"
#include "core/platform/Unicode.h"
#include "core/service/HistoryRequests.h"
#include "core/service/NetworkRequests.h"
#include "core/service/ServiceRoutes.h"
#include "core/store/HistoryPage.h"
#include "core/store/ReadState.h"

namespace velkin::api {

namespace bj = boost::json;
namespace json = platform::json;

namespace {

APIError bodyTooLarge() { return APIError{413, "Request body exceeds the endpoint size limit."}; }

// A request that found no place among the device connections (or the administrator's), or
// that gave its place up to another before it was answered.
APIError noDevicePlace() { return APIError{503, "The bouncer has no room for this request now. Try again in a moment."}; }
// Long enough that a device over its part stops taking places from the others in a loop,
// short enough that a person hardly notices; places free as requests are answered.
constexpr auto noPlaceRetryAfter = std::chrono::seconds(1);

std::string_view reasonPhrase(int status) {
    switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Entity";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
    }
}

std::string responseHead(int status, std::size_t contentLength, std::optional<std::chrono::seconds> retryAfter) {
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reasonPhrase(status)) + "\r\n";
    head += "Content-Type: application/json; charset=utf-8\r\n";
    head += "Content-Length: " + std::to_string(contentLength) + "\r\n";
    head += "Connection: close\r\n";
    head += "Cache-Control: no-store\r\n";
    head += "X-Content-Type-Options: nosniff\r\n";
    if (status == 401) head += "WWW-Authenticate: Bearer\r\n";
    if (retryAfter) head += "Retry-After: " + std::to_string(retryAfter->count()) + "\r\n";
    head += "\r\n";
    return head;
}

std::optional<std::uint64_t> decimal(std::string_view text) {
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The media type of a Content-Type value: the first non-empty slice between ";",
// trimmed and lower-cased; empty when there is none.
std::string mediaType(std::string_view value) {
    std::size_t start = 0;
    while (start <= value.size()) {
        auto end = std::min(value.find(';', start), value.size());
        auto slice = value.substr(start, end - start);
        if (!slice.empty()) {
            return platform::ascii::lowercased(platform::ascii::trimmedSpacesAndTabs(slice));
        }
        start = end + 1;
    }
    return {};
}

// Bounds of the long-poll and history queries, checked before any lookup.
constexpr std::size_t maximumPageTargetBytes = 1'024;
constexpr std::size_t maximumConversationIDBytes = 128;

std::size_t countNamed(const std::vector<QueryItem>& items, std::string_view name) {
    return static_cast<std::size_t>(std::ranges::count(items, name, &QueryItem::name));
}

const QueryItem* findNamed(const std::vector<QueryItem>& items, std::string_view name) {
    auto found = std::ranges::find(items, name, &QueryItem::name);
    return found == items.end() ? nullptr : &*found;
}

// Every name among `allowed`, none twice, each with a value (possibly empty).
bool plainItems(const std::vector<QueryItem>& items, std::initializer_list<std::string_view> allowed) {
    for (const auto& item : items) {
        if (std::ranges::find(allowed, item.name) == allowed.end()) return false;
        if (countNamed(items, item.name) != 1 || !item.value) return false;
        // Ids and cursors are text; bytes that decode to none could never be read back.
        if (!platform::unicode::isValidUTF8(*item.value)) return false;
    }
    return true;
}

std::optional<std::string> valueOf(const QueryItem* item) {
    if (!item) return std::nullopt;
    return item->value;
}

}  // namespace

// The route table: exact method and percent-decoded path, compared case-sensitively, and who
// may call the route. A device is refused the administrator's routes at the head, before its
// token is looked at, and with them every path that begins with one of theirs: an
// administration area tells a device nothing of which routes it holds. The administrator is
// refused a device's route once the request is in, with the route's own status and sentence.
// Only the pairing route takes a device without a token.
struct HTTPHandler::Route {
    std::string_view method;
    std::string_view path;
    RouteHandler handle;
    Audience audience = Audience::anyone;
    // A device's route: what the administrator is told.
    int refusalStatus = 0;
    std::string_view refusal;
};

const HTTPHandler::Route* HTTPHandler::findRoute(std::string_view method, std::string_view path) {
    auto route = std::ranges::find_if(routes(), [&](const Route& r) { return r.method == method && r.path == path; });
    return route == routes().end() ? nullptr : &*route;
}

std::span<const HTTPHandler::Route> HTTPHandler::routes() {
    static constexpr Route table[] = {
        {"GET", "/v2/host", &HTTPHandler::hostStatus, Audience::administrator},
        {"POST", "/v2/host/stop", &HTTPHandler::hostStop, Audience::administrator},
        {"GET", "/v2/state", &HTTPHandler::state},
        {"GET", "/v2/sync", &HTTPHandler::sync},
        {"GET", "/v2/history", &HTTPHandler::history},
        {"GET", "/v2/search", &HTTPHandler::searchHistory},
        {"GET", "/v2/history/export", &HTTPHandler::historyExportPage},
        {"POST", "/v2/history/export", &HTTPHandler::startHistoryExport},
        {"GET", "/v2/storage", &HTTPHandler::storageStatus},
        {"POST", "/v2/storage/preview", &HTTPHandler::previewStorage},
        {"POST", "/v2/storage/apply", &HTTPHandler::applyStorage},
        {"POST", "/v2/read", &HTTPHandler::markRead},
        {"POST", "/v2/typing", &HTTPHandler::setTyping},
        {"POST", "/v2/active-conversation", &HTTPHandler::setActiveConversation},
        {"POST", "/v2/networks", &HTTPHandler::addNetwork},
        {"POST", "/v2/networks/connect", &HTTPHandler::connectNetwork},
        {"POST", "/v2/networks/disconnect", &HTTPHandler::disconnectNetwork},
        {"POST", "/v2/networks/remove", &HTTPHandler::removeNetwork},
        {"POST", "/v2/networks/discover", &HTTPHandler::discoverNetwork},
        {"GET", "/v2/networks/icon", &HTTPHandler::networkIcon},
        {"POST", "/v2/channels/join", &HTTPHandler::joinChannel},
        {"POST", "/v2/channels/leave", &HTTPHandler::leaveChannel},
        {"POST", "/v2/channels/manage", &HTTPHandler::manageChannel},
        {"POST", "/v2/channels/preview", &HTTPHandler::previewChannel},
        {"POST", "/v2/channels/reorder", &HTTPHandler::reorderChannel},
        {"GET", "/v2/channels/bans", &HTTPHandler::channelBans},
        {"GET", "/v2/channels/directory", &HTTPHandler::channelDirectory},
        {"POST", "/v2/channels/directory", &HTTPHandler::startChannelDirectory},
        {"POST", "/v2/messages/prepare", &HTTPHandler::prepareMessage},
        {"POST", "/v2/messages", &HTTPHandler::sendMessage},
        {"POST", "/v2/messages/edit", &HTTPHandler::editMessage},
        {"POST", "/v2/messages/redact", &HTTPHandler::redactMessage},
        {"POST", "/v2/messages/reaction", &HTTPHandler::reactToMessage},
        {"POST", "/v2/pair", &HTTPHandler::pair, Audience::pairingDevice, 404,
         "Pairing is available only over the encrypted local network connection."},
        {"POST", "/v2/device/name", &HTTPHandler::renameDevice, Audience::device, 403,
         "Device names can only be updated by the paired device."},
        {"GET", "/v2/device/account", &HTTPHandler::deviceAccount, Audience::device, 403,
         "Paired account information requires a paired device."},
        {"GET", "/v2/device/push", &HTTPHandler::devicePush, Audience::device, 403,
         "Push settings require a paired device."},
        {"PUT", "/v2/device/push", &HTTPHandler::devicePush, Audience::device, 403,
         "Push settings require a paired device."},
        {"GET", "/v2/local-network", &HTTPHandler::localNetworkStatus, Audience::administrator},
        {"POST", "/v2/local-network/revoke", &HTTPHandler::revokeDevice, Audience::administrator},
        {"POST", "/v2/local-network/invitations", &HTTPHandler::localNetworkInvitation, Audience::administrator},
        {"POST", "/v2/local-network/disable", &HTTPHandler::disableLocalNetwork, Audience::administrator},
        {"GET", "/v2/relay-access", &HTTPHandler::relayAccessStatus, Audience::administrator},
        {"POST", "/v2/relay-access/configure", &HTTPHandler::configureRelayAccess, Audience::administrator},
        {"POST", "/v2/relay-access/invitations", &HTTPHandler::relayAccessInvitation, Audience::administrator},
        {"GET", "/v2/direct-access", &HTTPHandler::directAccessStatus, Audience::administrator},
        {"POST", "/v2/direct-access/configure", &HTTPHandler::configureDirectAccess, Audience::administrator},
        {"POST", "/v2/direct-access/invitations", &HTTPHandler::directAccessInvitation, Audience::administrator},
        {"GET", "/v2/connections", &HTTPHandler::connectionsStatus, Audience::administrator},
        {"POST", "/v2/connections/away", &HTTPHandler::configureAway, Audience::administrator},
        {"POST", "/v2/connections/invitations", &HTTPHandler::connectionInvitation, Audience::administrator},
        {"GET", "/v2/connection-routes", &HTTPHandler::connectionRoutes},
        {"GET", "/v2/account", &HTTPHandler::accountStatus, Audience::administrator},
        {"POST", "/v2/account/prepare", &HTTPHandler::prepareAccount, Audience::administrator},
        {"POST", "/v2/account/activate", &HTTPHandler::activateAccount, Audience::administrator},
        {"POST", "/v2/account/refresh", &HTTPHandler::refreshAccount, Audience::administrator},
        {"POST", "/v2/account/hosted/prepare", &HTTPHandler::prepareHostedAccount, Audience::administrator},
        {"POST", "/v2/account/hosted/activate", &HTTPHandler::activateHostedAccount, Audience::administrator},
        {"GET", "/v2/managed-dns", &HTTPHandler::managedDNSStatus, Audience::administrator},
        {"POST", "/v2/managed-dns/configure", &HTTPHandler::configureManagedDNS, Audience::administrator},
        {"GET", "/v2/dcc", &HTTPHandler::dccList},
        {"GET", "/v2/dcc/content", &HTTPHandler::dccContent},
        {"POST", "/v2/dcc/action", &HTTPHandler::dccAction},
        {"POST", "/v2/commands", &HTTPHandler::runCommand},
        {"GET", "/v2/identity", &HTTPHandler::identity},
        {"POST", "/v2/identity", &HTTPHandler::identity},
        {"GET", "/v2/networks/settings", &HTTPHandler::networkSettings},
        {"POST", "/v2/networks/settings", &HTTPHandler::networkSettings},
        {"POST", "/v2/networks/sasl", &HTTPHandler::setNetworkSASL},
        {"POST", "/v2/conversations/close", &HTTPHandler::closeConversation},
        {"POST", "/v2/direct-messages/open", &HTTPHandler::openDirectMessage},
        {"POST", "/v2/ignores", &HTTPHandler::addIgnoreRule},
        {"POST", "/v2/ignores/action", &HTTPHandler::setIgnoreAction},
        {"POST", "/v2/ignores/remove", &HTTPHandler::removeIgnoreRule},
        {"POST", "/v2/channels/invitations/respond", &HTTPHandler::respondChannelInvitation},
    };
    return table;
}

HTTPHandler::HTTPHandler(platform::Loop& loop, HTTPChannel& channel, Administrator administrator)
    : loop(loop),
      channel(channel),
      token(std::move(administrator.token)),
      hostLifecycle(std::move(administrator.hostLifecycle)),
      service(administrator.service),
      localNetwork(administrator.localNetwork),
      administratorPlace(std::move(administrator.takePlace)),
      alive(std::make_shared<HTTPHandler*>(this)) {}

HTTPHandler::HTTPHandler(platform::Loop& loop, HTTPChannel& channel, Device device)
    : loop(loop),
      channel(channel),
      service(device.service),
      localNetwork(device.localNetwork),
      alive(std::make_shared<HTTPHandler*>(this)) {}

HTTPHandler::~HTTPHandler() {
    // A connection dropped without its close being reported must not leave a poll parked.
    if (syncRequest && service) service->cancelSync(*std::exchange(syncRequest, std::nullopt));
    cancelDiscovery();
}

// MARK: request road

void HTTPHandler::channelReadHead(HTTPRequestHead newHead) {
    assert(loop.isOnLoop());
    if (isAnswered) return;
    head = std::move(newHead);
    headURL = RequestURL::parse(head->target);
    if (auto authorized = authorize(); !authorized) return respondError(authorized.error());
    headAuthorized = true;
    // A declared oversize body is refused before any of it is read.
    if (auto declared = head->first("Content-Length")) {
        auto length = decimal(*declared);
        if (length && maximumBodyBytes() < *length) return respondError(bodyTooLarge());
    }
}

void HTTPHandler::channelReadBody(std::string_view chunk) {
    assert(loop.isOnLoop());
    if (isAnswered || !head) return;
    // Counted on the bytes received, so a body without a declared length is bounded too.
    if (maximumBodyBytes() - body.size() < chunk.size()) return respondError(bodyTooLarge());
    body.append(chunk);
}

void HTTPHandler::channelReadEnd() {
    assert(loop.isOnLoop());
    if (isAnswered || !head) return;
    isAnswered = true;
    const auto& target = *headURL;
    if (!target) return respondError(target.error());
    if (auto authorized = authorize(); !authorized) return respondError(authorized.error());
    if (target->path.starts_with("/v1/"))
        return respondError(APIError{
            426, "Update your IRC client: this bouncer requires API version 2 for multiple networks and channels."});
    // A request that may change something waits for a write turn of the store's: the loop
    // never meets the store's thread holding the write lock, and serves reads meanwhile.
    if (service && head->method != "GET" && head->method != "HEAD") {
        std::weak_ptr<HTTPHandler*> weak = alive;
        return service->inWriteTurn([weak] {
            auto handler = weak.lock();
            if (!handler || (*handler)->isDisconnected) return;
            if (auto dispatched = (*handler)->dispatch(**(*handler)->headURL); !dispatched)
                (*handler)->respondError(dispatched.error());
        });
    }
    if (auto dispatched = dispatch(*target); !dispatched) respondError(dispatched.error());
}

Status HTTPHandler::dispatch(const RequestURL& url) {
    const auto* route = findRoute(head->method, url.path);
    if (!route) return APIError{404, "Unknown API endpoint."};
    // Authorization let through no device but to a route of its own.
    if ((route->audience == Audience::device || route->audience == Audience::pairingDevice) && isAdministrator())
        return APIError{route->refusalStatus, std::string(route->refusal)};
    // Routes report failures as values; anything thrown below them is still answered.
    try {
        return (this->*(route->handle))(url);
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception&) {
        return APIError::internal();
    }
}

void HTTPHandler::channelInactive() {
    assert(loop.isOnLoop());
    isDisconnected = true;
    // The poll's failure reaches the sync completion, which writes nothing now.
    if (syncRequest && service) service->cancelSync(*std::exchange(syncRequest, std::nullopt));
    cancelDiscovery();
}

void HTTPHandler::channelDisplaced() {
    assert(loop.isOnLoop());
    if (isDisconnected || replyWritten) return;
    if (!head) return channel.close();
    // Its completion writes the reply.
    if (syncRequest && service) return service->answerSyncNow(*syncRequest);
    if (isAnswered) return;
    noPlace = true;
    respondError(noDevicePlace());
}

void HTTPHandler::bodyTimedOut() {
    assert(loop.isOnLoop());
    if (isAnswered || isDisconnected) return;
    respondError(APIError{408, "The request body did not arrive in time."});
}

void HTTPHandler::errorCaught() {
    assert(loop.isOnLoop());
    if (!head || isAnswered) return channel.close();
    respondError(APIError{400, "Malformed HTTP request."});
}

std::size_t HTTPHandler::maximumBodyBytes() const {
    if (!head) return defaultBodyLimit;
    const std::string_view path = *headURL ? std::string_view((*headURL)->path) : std::string_view();
    if (head->method == "POST" && (path == "/v2/messages" || path == "/v2/messages/prepare")) return messageBodyLimit;
    if (head->method == "PUT" && path == "/v2/device/push") return pushSettingsBodyLimit;
    return defaultBodyLimit;
}

// MARK: authorization

Status HTTPHandler::authorize() {
    const auto& requestHead = *head;
    const auto& target = *headURL;
    if (!target) return target.error();
    if (isAdministrator()) {
        // Exactly one header line: a second one, even a correct one, is refused.
        // An empty token (a broken token file) must not turn "Bearer " into a key.
        auto values = requestHead.values("Authorization");
        if (token->empty() || values.size() != 1 || !platform::constantTimeEqual(values.front(), "Bearer " + *token))
            return APIError{401, "A valid bearer token is required."};
        if (administratorPlace && !administratorPlace(channel, deviceRequestKind())) {
            noPlace = true;
            return noDevicePlace();
        }
        return {};
    }
    if (!localNetwork) return APIError{401, "A paired device token is required."};
    // Devices never reach an administration area, with or without a token.
    const auto& path = target->path;
    if (std::ranges::any_of(routes(), [&](const Route& route) {
            return route.audience == Audience::administrator && path.starts_with(route.path);
        }))
        return APIError{403, "Local network administration requires the local app."};
    // A device without a token yet may pair; the route counts the attempt once its body
    // is in, since the invitation's secret is let through however many guesses came first.
    if (const auto* route = findRoute(requestHead.method, path); route && route->audience == Audience::pairingDevice)
        return {};
    auto values = requestHead.values("Authorization");
    auto authorized =
        localNetwork->authorize(std::vector<std::string>(values.begin(), values.end()), channel, deviceRequestKind());
    if (authorized) return {};
    switch (authorized.error()) {
    case DeviceRefusal::tokenRequired:
        break;
    case DeviceRefusal::noPlace:
        noPlace = true;
        return noDevicePlace();
    }
    return APIError{401, "A paired device token is required."};
}

DeviceRequestKind HTTPHandler::deviceRequestKind() const {
    // Without a cursor a poll is answered at once; with one it may wait.
    const auto& url = **headURL;
    if (head->method == "GET" && url.path == "/v2/sync" && findNamed(url.queryItems, "cursor"))
        return DeviceRequestKind::longPoll;
    return DeviceRequestKind::other;
}

Result<std::string> HTTPHandler::authenticatedPrincipal() const {
    if (isAdministrator()) return std::string("local");
    if (localNetwork) return localNetwork->authenticatedDeviceID(channel);
    return APIError{401, "An authenticated device is required."};
}

// MARK: replies

Status HTTPHandler::respond(const bj::value& value, std::function<void()> afterFlush) {
    if (isDisconnected) return {};
    return respondText(json::serialize(value, json::Slash::escaped), std::move(afterFlush));
}

Status HTTPHandler::respondText(std::string json, std::function<void()> afterFlush) {
    if (isDisconnected) return {};
    if (head) {
        TRY(authorize());
    }
    send(std::move(json), 200, std::move(afterFlush));
    return {};
}

void HTTPHandler::respondError(const APIError& error) { send(errorBody(error), error.status, {}); }

void HTTPHandler::send(std::string replyBody, int status, std::function<void()> afterFlush) {
    isAnswered = true;
    // One reply per connection; a closed connection takes none.
    if (replyWritten || isDisconnected) return;
    replyWritten = true;
    // What a request changed is answered once it would survive a power cut: the store syncs
    // its commits behind the loop, and a device that was told "done" must not find it undone.
    if (service && head && head->method != "GET" && head->method != "HEAD") {
        std::weak_ptr<HTTPHandler*> weak = alive;
        auto answer = [weak, replyBody, status, afterFlush](const Status& synced) mutable {
            auto handler = weak.lock();
            if (!handler || (*handler)->isDisconnected) return;
            (*handler)->write(synced ? std::move(replyBody) : errorBody(synced.error()),
                              synced ? status : synced.error().status, std::move(afterFlush));
        };
        if (service->whenChangesOnDisk(answer)) return;
    }
    write(std::move(replyBody), status, std::move(afterFlush));
}

std::string HTTPHandler::errorBody(const APIError& error) {
    bj::object object;
    object["error"] = error.description;
    return json::serialize(object, json::Slash::escaped);
}

void HTTPHandler::write(std::string replyBody, int status, std::function<void()> afterFlush) {
    // The head goes into the body's own buffer: a reply can be megabytes.
    replyBody.insert(0, responseHead(status, replyBody.size(), noPlace ? std::optional(noPlaceRetryAfter) : std::nullopt));
    channel.writeAndClose(std::move(replyBody), std::move(afterFlush));
}

// MARK: bodies

Result<bj::value> HTTPHandler::bodyJSON() const {
    auto contentType = head ? head->first("Content-Type") : std::nullopt;
    if (!contentType || mediaType(*contentType) != "application/json")
        return APIError{400, "Content-Type must be application/json."};
    auto parsed = json::parse(body);
    if (!parsed) return invalidBody();
    return parsed;
}

APIError HTTPHandler::invalidBody() { return APIError{400, "Invalid JSON request or missing fields."}; }

// MARK: host routes

Status HTTPHandler::requireHostAdministrator(const RequestURL& url) const {
    if (!hostLifecycle) return APIError{403, "Host administration requires the local app."};
    if (!url.queryItems.empty()) return APIError{400, "Host administration does not accept query parameters."};
    return {};
}

Status HTTPHandler::hostStatus(const RequestURL& url) {
    TRY(requireHostAdministrator(url));
    return respondText(writtenReply(hostLifecycle->status()));
}

Status HTTPHandler::hostStop(const RequestURL& url) {
    TRY(requireHostAdministrator(url));
    auto request = TRY(decodeBody<HostControl::StopRequest>());
    TRY(hostLifecycle->validateStop(request));
    // The shutdown closes this listener; it runs only once the client has its answer.
    // The lifecycle is held, not the handler, which is gone by then.
    return respondText(R"({"stopping":true})", [lifecycle = hostLifecycle] { lifecycle->shutdown(); });
}

// MARK: service routes

Result<service::ServiceRoutes*> HTTPHandler::bouncerService() const {
    // Every listener of the daemon is built with the service; one without it serves
    // nothing of it.
    if (!service) return APIError::internal();
    return service;
}

void HTTPHandler::respondLater(const Result<bj::value>& reply) {
    if (isDisconnected) return;
    if (auto authorized = authorize(); !authorized) return respondError(authorized.error());
    if (!reply) return respondError(reply.error());
    // Authorized just above: `respond` would only check again.
    send(json::serialize(*reply, json::Slash::escaped), 200, {});
}

void HTTPHandler::respondLaterText(std::string json) {
    if (isDisconnected) return;
    if (auto authorized = authorize(); !authorized) return respondError(authorized.error());
    send(std::move(json), 200, {});
}

void HTTPHandler::respondLaterText(Future<std::string> reply) {
    std::weak_ptr<HTTPHandler*> weak = alive;
    reply.onSettled([weak](Result<std::string> settled) {
        auto handler = weak.lock();
        if (!handler) return;
        if (!settled) return (*handler)->respondLater(settled.error());
        (*handler)->respondLaterText(std::move(*settled));
    });
}

Status HTTPHandler::state(const RequestURL& url) {
    // Items of other names are not looked at.
    if (countNamed(url.queryItems, "conversationId") > 1) return APIError{400, "Specify at most one conversationId."};
    auto bouncer = TRY(bouncerService());
    // The read states may need counting first, in steps between other work.
    auto snapshot = bouncer->stateReply(valueOf(findNamed(url.queryItems, "conversationId")));
    if (auto ready = snapshot.takeSettled()) {
        if (!*ready) return ready->error();
        return respondText(std::move((*ready)->text));
    }
    std::weak_ptr<HTTPHandler*> weak = alive;
    snapshot.onSettled([weak](Result<service::JSONReply> counted) {
        auto handler = weak.lock();
        if (!handler) return;
        if (!counted) return (*handler)->respondLater(counted.error());
        (*handler)->respondLaterText(std::move(counted->text));
    });
    return {};
}

Status HTTPHandler::sync(const RequestURL& url) {
    const auto& items = url.queryItems;
    auto conversationId = valueOf(findNamed(items, "conversationId"));
    auto cursor = valueOf(findNamed(items, "cursor"));
    if (head->target.size() > maximumPageTargetBytes || items.size() > 2 || !plainItems(items, {"conversationId", "cursor"}) ||
        (conversationId && conversationId->size() > maximumConversationIDBytes) ||
        (cursor && cursor->size() > service::ConversationRoutes::maximumSyncCursorBytes))
        return APIError{400, "Invalid sync query. Specify one bounded conversationId and cursor at most."};
    auto bouncer = TRY(bouncerService());
    auto poll = bouncer->pollSync(conversationId, cursor);
    syncRequest = std::move(poll.id);
    std::weak_ptr<HTTPHandler*> weak = alive;
    poll.future.onSettled([weak](Result<service::JSONReply> reply) {
        auto handler = weak.lock();
        if (!handler) return;
        (*handler)->syncRequest.reset();
        if (!reply) return (*handler)->respondLater(reply.error());
        (*handler)->respondLaterText(std::move(reply->text));
    });
    return {};
}

Status HTTPHandler::history(const RequestURL& url) {
    const auto& items = url.queryItems;
    auto conversationId = valueOf(findNamed(items, "conversationId"));
    if (head->target.size() > maximumPageTargetBytes || items.size() > 3 ||
        !plainItems(items, {"conversationId", "before", "after", "around", "limit"}) || !conversationId ||
        conversationId->empty() || conversationId->size() > maximumConversationIDBytes)
        return APIError{400, "Invalid history query."};

    if (countNamed(items, "before") + countNamed(items, "after") + countNamed(items, "around") > 1)
        return APIError{400, "Specify only one history anchor."};
    std::optional<store::HistoryAnchor> anchor;
    for (const auto& item : items) {
        using Kind = store::HistoryAnchor::Kind;
        std::optional<Kind> kind = item.name == "before" ? std::optional(Kind::before)
                                   : item.name == "after" ? std::optional(Kind::after)
                                   : item.name == "around" ? std::optional(Kind::around)
                                                           : std::nullopt;
        if (!kind) continue;
        auto id = canonicalQueryInteger(*item.value);
        // Around 0 is the way to ask for the oldest page.
        const std::int64_t lowest = *kind == Kind::around ? 0 : 1;
        if (!id || *id < lowest) return APIError{400, "Invalid history message ID."};
        anchor = store::HistoryAnchor{*kind, *id};
    }

    int limit = 100;
    if (auto text = valueOf(findNamed(items, "limit"))) {
        auto value = canonicalQueryInteger(*text);
        if (!value || *value < 1 || *value > 100) return APIError{400, "History limit must be between 1 and 100."};
        limit = static_cast<int>(*value);
    }

    auto bouncer = TRY(bouncerService());
    // The page's read state may need counting first, in steps between other work.
    auto page = bouncer->countedHistory(*conversationId, anchor, limit);
    if (auto ready = page.peek()) {
        if (!*ready) return ready->error();
        return respondText(service::serializedHistoryPage(**ready, json::Slash::escaped));
    }
    respondLaterText(page.then(
        [](store::HistoryPage counted) { return service::serializedHistoryPage(counted, json::Slash::escaped); }));
    return {};
}

Status HTTPHandler::markRead(const RequestURL&) {
    auto request = TRY(decodeBody<service::ReadRequest>());
    auto bouncer = TRY(bouncerService());
    auto marked = bouncer->markRead(request);
    if (auto ready = marked.peek()) {
        if (!*ready) return ready->error();
        return respondText(service::serializedReadState(**ready, json::Slash::escaped));
    }
    respondLaterText(
        marked.then([](store::ReadState state) { return service::serializedReadState(state, json::Slash::escaped); }));
    return {};
}

Status HTTPHandler::addNetwork(const RequestURL&) {
    auto request = TRY(decodeBody<model::NetworkRequest>());
    auto bouncer = TRY(bouncerService());
    auto snapshot = TRY(bouncer->addNetworkReply(request));
    return respondText(std::move(snapshot.text));
}

Status HTTPHandler::connectNetwork(const RequestURL&) {
    auto request = TRY(decodeBody<service::NetworkConnectRequest>());
    auto bouncer = TRY(bouncerService());
    auto snapshot = TRY(bouncer->connectReply(request.networkId, request.nick, request.realName, request.ident));
    return respondText(std::move(snapshot.text));
}

Status HTTPHandler::disconnectNetwork(const RequestURL&) {
    auto request = TRY(decodeBody<service::NetworkIDRequest>());
    auto bouncer = TRY(bouncerService());
    auto snapshot = TRY(bouncer->disconnectReply(request.networkId));
    return respondText(std::move(snapshot.text));
}

Status HTTPHandler::removeNetwork(const RequestURL&) {
    auto request = TRY(decodeBody<service::NetworkIDRequest>());
    auto bouncer = TRY(bouncerService());
    auto snapshot = TRY(bouncer->removeNetworkReply(request.networkId));
    return respondText(std::move(snapshot.text));
}

}  // namespace velkin::api
