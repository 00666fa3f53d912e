#pragma once
// The one request handler of the administrator and device APIs.
//
// One handler serves one connection and answers exactly one request with one JSON body,
// after which the connection closes. The connection in front of it decodes HTTP/1.1 and
// hands over the parts of the first request: its head, its body in chunks, its end. The
// handler authorizes the head before any body byte is kept, holds the body to the limit
// of the route, dispatches the exact method and percent-decoded path through the route
// table and writes the reply or the error reply {"error": sentence}.
//
// Every operation runs on the daemon's loop; nothing is locked. The handler lives exactly
// as long as its connection, which owns it.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/api/DeviceAccess.h"
#include "core/api/HTTPChannel.h"
#include "core/api/HTTPRequest.h"
#include "core/api/HostControl.h"
#include "core/platform/APIError.h"
#include "core/platform/JSONFwd.h"
#include "core/platform/Loop.h"

namespace velkin::service {
class ServiceRoutes;
}
namespace velkin::model {
struct ChatMessage;
}
namespace velkin::platform {
template <class T>
class Future;
}

namespace velkin::api {

class HTTPHandler {
public:
    // What an administrator connection is built with.
    struct Administrator {
        std::string token;  // the administrator token text from the data directory
        std::shared_ptr<HostControl> hostLifecycle;
        // Owned by the runtime, which closes the listener before it releases the service.
        service::ServiceRoutes* service = nullptr;
        // The device-access controller; owned by the runtime like the service.
        DeviceAccess* localNetwork = nullptr;
        // The administrator listener's places: a request the token authorized takes one, maybe
        // another's, or is refused one (false) and answered 503 with Retry-After. Asked again
        // for the same request, it answers as the first time. Unset: every request has room.
        std::function<bool(const HTTPChannel& channel, DeviceRequestKind request)> takePlace;
    };

    // What a device connection is built with: never a token, never the host lifecycle.
    struct Device {
        service::ServiceRoutes* service = nullptr;
        DeviceAccess* localNetwork = nullptr;
    };

    // Body limits in bytes.
    static constexpr std::size_t defaultBodyLimit = 16'384;
    static constexpr std::size_t messageBodyLimit = 397'312;
    static constexpr std::size_t pushSettingsBodyLimit = 196'608;

    HTTPHandler(platform::Loop& loop, HTTPChannel& channel, Administrator administrator);
    HTTPHandler(platform::Loop& loop, HTTPChannel& channel, Device device);
    HTTPHandler(const HTTPHandler&) = delete;
    HTTPHandler& operator=(const HTTPHandler&) = delete;
    ~HTTPHandler();

    // The parts of the request, in order. Once `answered()` holds, every part is ignored.
    void channelReadHead(HTTPRequestHead head);
    void channelReadBody(std::string_view chunk);
    void channelReadEnd();
    // The connection has closed: nothing is written from here on.
    void channelInactive();
    // The body has not arrived within its deadline: answers 408, unless answered already.
    void bodyTimedOut();
    // An error below the handler (malformed HTTP, transport failure): closes the
    // connection, or answers 400 "Malformed HTTP request." while a request is arriving.
    void errorCaught();
    // The connection gives its place up to another's. A parked long poll is answered now as
    // at its time-out; a request still arriving gets `noDevicePlace()`; work under way
    // answers for itself (it may have acted: a "try again" would repeat it); before any
    // head the connection closes.
    void channelDisplaced();

    bool answered() const { return isAnswered; }
    // The head passed authorization: the administrator's token, or on a device connection
    // a paired device's token or a pairing request.
    bool authorized() const { return headAuthorized; }
    bool disconnected() const { return isDisconnected; }
    bool hasHead() const { return head.has_value(); }

    // The body limit of the current request, from its stored head.
    std::size_t maximumBodyBytes() const;

private:
    // Who may call a route: either connection, the administrator's alone, a paired device's
    // alone, or a device's whether paired or not (pairing).
    enum class Audience { anyone, administrator, device, pairingDevice };
    struct Route;
    using RouteHandler = Status (HTTPHandler::*)(const RequestURL& url);
    static std::span<const Route> routes();
    static const Route* findRoute(std::string_view method, std::string_view path);

    // Authorization of the stored head; a pairing attempt is admitted by its route.
    Status authorize();
    // What the stored head, whose target parsed, asks of a device connection's place.
    DeviceRequestKind deviceRequestKind() const;
    bool isAdministrator() const { return token.has_value(); }

    Status dispatch(const RequestURL& url);
    // "local" for the administrator, the bound device's id on a device connection.
    Result<std::string> authenticatedPrincipal() const;

    // Replies. `respond` writes a success value (after authorizing the stored head again);
    // a failure it reports is for the caller to answer with `respondError`.
    Status respond(const boost::json::value& value, std::function<void()> afterFlush = {});
    // The same for a value already written as compact JSON with "/" escaped, such as a
    // snapshot whose member list was written straight from the roster.
    Status respondText(std::string json, std::function<void()> afterFlush = {});
    void respondError(const APIError& error);
    void send(std::string body, int status, std::function<void()> afterFlush);
    void write(std::string body, int status, std::function<void()> afterFlush);
    static std::string errorBody(const APIError& error);

    // The held body as the route's request type; 400 with the API's sentence otherwise.
    template <class T>
    Result<T> decodeBody() const;
    Result<boost::json::value> bodyJSON() const;
    static APIError invalidBody();

    // Host routes.
    Status hostStatus(const RequestURL& url);
    Status hostStop(const RequestURL& url);
    Status requireHostAdministrator(const RequestURL& url) const;

    // Service routes: snapshot, long poll, history pages, read marks, networks.
    Result<service::ServiceRoutes*> bouncerService() const;
    Status state(const RequestURL& url);
    Status sync(const RequestURL& url);
    Status history(const RequestURL& url);
    Status markRead(const RequestURL& url);
    Status addNetwork(const RequestURL& url);
    Status connectNetwork(const RequestURL& url);
    Status disconnectNetwork(const RequestURL& url);
    Status removeNetwork(const RequestURL& url);
    // Answers a result that arrived after the request was handled: nothing once the
    // connection is gone, else the stored head authorized again, then the value or error.
    void respondLater(const Result<boost::json::value>& reply);
    void respondLaterText(std::string json);
    void respondLaterText(Future<std::string> reply);

    // History search, storage and export routes (HTTPHandlerSearch.cpp, HTTPHandlerStorage.cpp,
    // HTTPHandlerExport.cpp).
    Status searchHistory(const RequestURL& url);
    Status storageStatus(const RequestURL& url);
    Status historyExportPage(const RequestURL& url);
    Status startHistoryExport(const RequestURL& url);
    Status previewStorage(const RequestURL& url);
    Status applyStorage(const RequestURL& url);

    // Pairing, paired-device and device-access routes (HTTPHandlerDevices.cpp).
    Status pair(const RequestURL& url);
    Status renameDevice(const RequestURL& url);
    Status deviceAccount(const RequestURL& url);
    Status devicePush(const RequestURL& url);
    Status localNetworkStatus(const RequestURL& url);
    Status revokeDevice(const RequestURL& url);
    Status localNetworkInvitation(const RequestURL& url);
    Status disableLocalNetwork(const RequestURL& url);
    // Combined connection routes (HTTPHandlerConnections.cpp).
    Status connectionsStatus(const RequestURL& url);
    Status configureAway(const RequestURL& url);
    Status connectionInvitation(const RequestURL& url);
    Status connectionRoutes(const RequestURL& url);
    void respondLater(Future<boost::json::value> reply);
    Status directAccessStatus(const RequestURL& url);
    Status directAccessInvitation(const RequestURL& url);
    // Account link and managed hostname routes (HTTPHandlerAccount.cpp).
    Status accountStatus(const RequestURL& url);
    Status prepareAccount(const RequestURL& url);
    Status activateAccount(const RequestURL& url);
    Status refreshAccount(const RequestURL& url);
    Status prepareHostedAccount(const RequestURL& url);
    Status activateHostedAccount(const RequestURL& url);
    Status managedDNSStatus(const RequestURL& url);
    Status configureManagedDNS(const RequestURL& url);
    // Direct and relay access settings (HTTPHandlerAwayAccess.cpp).
    Status configureDirectAccess(const RequestURL& url);
    Status relayAccessStatus(const RequestURL& url);
    Status configureRelayAccess(const RequestURL& url);
    Status relayAccessInvitation(const RequestURL& url);
    // The device-access controller for an administration route; without one, 403 with the
    // area's sentence.
    Result<DeviceAccess*> administeredAccess(std::string_view areaSentence) const;
    // Network discovery and saved icons (HTTPHandlerDiscovery.cpp).
    Status discoverNetwork(const RequestURL& url);
    Status networkIcon(const RequestURL& url);
    void cancelDiscovery();

    // Message and channel routes (HTTPHandlerMessages.cpp).
    Status prepareMessage(const RequestURL& url);
    Status sendMessage(const RequestURL& url);
    Status runCommand(const RequestURL& url);  // HTTPHandlerCommands.cpp
    Status joinChannel(const RequestURL& url);
    Status leaveChannel(const RequestURL& url);
    Status manageChannel(const RequestURL& url);  // HTTPHandlerChannels.cpp
    Status previewChannel(const RequestURL& url);
    Status reorderChannel(const RequestURL& url);
    // Message actions (HTTPHandlerMessageActions.cpp).
    Status editMessage(const RequestURL& url);
    Status redactMessage(const RequestURL& url);
    Status reactToMessage(const RequestURL& url);
    // Answers a send or an action with the stored message it settles with (HTTPHandlerMessages.cpp).
    void respondWithMessage(platform::Future<model::ChatMessage> message);
    // Access lists and the channel directory (HTTPHandlerChannelLists.cpp).
    Status channelBans(const RequestURL& url);
    Status startChannelDirectory(const RequestURL& url);
    Status channelDirectory(const RequestURL& url);
    // Typing and the channel on screen (HTTPHandlerTyping.cpp).
    Status setTyping(const RequestURL& url);
    Status setActiveConversation(const RequestURL& url);
    // Answers an operation that finished after the request was handled, without checking
    // the caller first: the success reply authorizes the stored head again itself, and
    // nothing is written once the connection is gone.
    void respondCompleted(const Result<boost::json::value>& reply);

    // Identity defaults, network settings and SASL (HTTPHandlerSettings.cpp).
    Status identity(const RequestURL& url);
    Status networkSettings(const RequestURL& url);
    Status setNetworkSASL(const RequestURL& url);
    // Closing and opening conversations, ignore rules, invitations (HTTPHandlerConversations.cpp).
    Status closeConversation(const RequestURL& url);
    Status openDirectMessage(const RequestURL& url);
    Status addIgnoreRule(const RequestURL& url);
    Status setIgnoreAction(const RequestURL& url);
    Status removeIgnoreRule(const RequestURL& url);
    Status respondChannelInvitation(const RequestURL& url);
    template <class Body, class Operation>
    Status snapshotRoute(Operation operation);

    // DCC download routes (HTTPHandlerDownloads.cpp).
    Status dccList(const RequestURL& url);
    Status dccContent(const RequestURL& url);
    Status dccAction(const RequestURL& url);

    platform::Loop& loop;
    HTTPChannel& channel;
    std::optional<std::string> token;
    std::shared_ptr<HostControl> hostLifecycle;
    service::ServiceRoutes* service;
    DeviceAccess* localNetwork = nullptr;
    std::function<bool(const HTTPChannel& channel, DeviceRequestKind request)> administratorPlace;

    std::optional<HTTPRequestHead> head;
    // The head's target, parsed once: every authorization of the request reads its path.
    std::optional<Result<RequestURL>> headURL;
    std::string body;
    bool isAnswered = false;
    bool isDisconnected = false;
    bool replyWritten = false;
    bool headAuthorized = false;
    // The request found no device place or gave its place up: its reply, written at once, is
    // `noDevicePlace()` and says when to come back.
    bool noPlace = false;
    // The parked long poll of this connection, cancelled when the connection closes.
    std::optional<std::string> syncRequest;
    // The running discovery of this connection, cancelled when the connection closes.
    std::optional<std::string> discoveryRequest;
    // Held weakly by completions that may run after the connection, and with it the
    // handler, is gone.
    std::shared_ptr<HTTPHandler*> alive;
};

}  // namespace velkin::api
