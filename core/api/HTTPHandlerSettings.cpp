// The routes that read and edit the default identity and each network's settings and SASL
// login.

#include "core/api/HTTPHandler.h"
#include "core/api/HTTPHandlerBodies.h"
#include "core/api/WrittenReply.h"
#include "core/irc/NetworkSASLRequest.h"
#include "core/model/NetworkConfiguration.h"
#include "core/model/NetworkSettings.h"
#include "core/platform/Crypto.h"
#include "core/service/ServiceRoutes.h"

namespace velkin::api {

namespace {

// Settings lookups are bounded before anything is looked up.
constexpr std::size_t maximumSettingsTargetBytes = 256;

}  // namespace

// GET reads the defaults; any other method that reaches this route is treated as a change and
// needs a body. The query is refused for both.
Status HTTPHandler::identity(const RequestURL& url) {
    if (!url.queryItems.empty() || !url.query.empty())
        return APIError{400, "Identity defaults do not accept query parameters."};
    auto bouncer = TRY(bouncerService());
    if (head->method == "GET") return respondText(writtenReply(bouncer->identityDefaults()));
    auto request = TRY(decodeBody<model::IdentityDefaultsRequest>());
    auto snapshot = TRY(bouncer->setIdentityDefaultsReply(request));
    return respondText(std::move(snapshot.text));
}

// Serves three requests: POST changes a network's settings, a read without a query answers the
// capabilities, and a read with one networkId answers that network's settings.
Status HTTPHandler::networkSettings(const RequestURL& url) {
    if (head->method == "POST") {
        if (!url.queryItems.empty() || !url.query.empty())
            return APIError{400, "Network settings do not accept query parameters."};
        auto request = TRY(decodeBody<model::NetworkSettingsRequest>());
        auto bouncer = TRY(bouncerService());
        auto snapshot = TRY(bouncer->setNetworkSettingsReply(request));
        return respondText(std::move(snapshot.text));
    }
    const auto& items = url.queryItems;
    // Both must be empty. A raw query that yields no items is not taken for a capabilities
    // request; it falls through to the 400 below.
    if (items.empty() && url.query.empty()) {
        auto bouncer = TRY(bouncerService());
        return respondText(writtenReply(bouncer->networkSettingsCapabilities()));
    }
    // The order of these tests matters: the count is checked before items[0] is read, and the
    // value's presence before it is dereferenced. The UUID is parsed only to validate it, and the
    // parsed form is discarded.
    if (head->target.size() > maximumSettingsTargetBytes || items.size() != 1 || items[0].name != "networkId" ||
        !items[0].value || !platform::UUID::parse(*items[0].value))
        return APIError{400, "Specify one networkId UUID for its settings."};
    auto bouncer = TRY(bouncerService());
    // The id goes on as sent: the service compares it exactly.
    auto settings = TRY(bouncer->networkSettings(*items[0].value, true));
    return respondText(writtenReply(settings));
}

Status HTTPHandler::setNetworkSASL(const RequestURL&) {
    auto request = TRY(decodeBody<irc::NetworkSASLRequest>());
    auto bouncer = TRY(bouncerService());
    // An error from the service returns here, so the text moved out below always comes from a
    // snapshot that exists.
    auto snapshot = TRY(bouncer->setSASLReply(request));
    return respondText(std::move(snapshot.text));
}

}  // namespace velkin::api
