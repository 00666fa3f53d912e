/*
 * Answers the account, hosted account and managed hostname requests by handing them to the
 * device-access controller. Each route first obtains that controller through `administeredAccess`,
 * so a refusal leaves through TRY before any operation starts. Status, prepare and configure
 * routes reply before they return, while activation and refresh leave the reply to `respondLater`.
 */
#include "core/api/HTTPHandler.h"
#include "core/api/HTTPHandlerBodies.h"

namespace velkin::api {

namespace {

// Clients receive these as the `error` text of the 403, so rewording one changes the reply.
constexpr std::string_view accountAdministrationSentence = "Account administration requires the local app.";
constexpr std::string_view hostedAdministrationSentence = "Hosted administration requires local access.";
constexpr std::string_view managedDNSAdministrationSentence = "Managed hostname administration requires the local app.";

}  // namespace

// Queries are ignored and so are the bodies of the account routes: none of them takes one.

Status HTTPHandler::accountStatus(const RequestURL&) {
    auto access = TRY(administeredAccess(accountAdministrationSentence));
    return respond(access->accountStatus());
}

Status HTTPHandler::prepareAccount(const RequestURL&) {
    auto access = TRY(administeredAccess(accountAdministrationSentence));
    auto registration = TRY(access->prepareAccount());
    return respond(registration);
}

Status HTTPHandler::activateAccount(const RequestURL&) {
    auto access = TRY(administeredAccess(accountAdministrationSentence));
    // The empty status below says only that the request was taken on; the outcome, failure
    // included, is answered through `respondLater`.
    respondLater(access->activateAccount());
    return {};
}

Status HTTPHandler::refreshAccount(const RequestURL&) {
    auto access = TRY(administeredAccess(accountAdministrationSentence));
    respondLater(access->refreshAccount());
    return {};
}

Status HTTPHandler::prepareHostedAccount(const RequestURL&) {
    auto access = TRY(administeredAccess(hostedAdministrationSentence));
    auto registration = TRY(access->prepareHostedAccount());
    return respond(registration);
}

Status HTTPHandler::activateHostedAccount(const RequestURL&) {
    auto access = TRY(administeredAccess(hostedAdministrationSentence));
    respondLater(access->activateHostedAccount());
    return {};
}

Status HTTPHandler::managedDNSStatus(const RequestURL&) {
    auto access = TRY(administeredAccess(managedDNSAdministrationSentence));
    return respond(access->managedDNSStatus());
}

Status HTTPHandler::configureManagedDNS(const RequestURL&) {
    auto access = TRY(administeredAccess(managedDNSAdministrationSentence));
    // Decoded only once access is granted; a body that does not decode returns its 400 here,
    // before the controller is asked to configure anything.
    auto request = TRY(decodeBody<ManagedDNSRequest>());
    auto status = TRY(access->configureManagedDNS(request));
    return respond(status);
}

}  // namespace velkin::api
