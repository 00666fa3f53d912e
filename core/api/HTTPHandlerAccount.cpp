#include "core/api/HTTPHandler.h"
#include "core/api/HTTPHandlerBodies.h"

namespace velkin::api {

namespace {

constexpr std::string_view accountAdministrationSentence = "Account administration requires the local app.";
constexpr std::string_view hostedAdministrationSentence = "Hosted administration requires local access.";
constexpr std::string_view managedDNSAdministrationSentence = "Managed hostname administration requires the local app.";

}  // namespace

// Queries are ignored and so are the bodies of the account routes: none of them takes one.

Status HTTPHandler::accountStatus(const RequestURL&) {
    auto access = administeredAccess(accountAdministrationSentence);
    if (!access) return access.error();
    return respond((*access)->accountStatus());
}

Status HTTPHandler::prepareAccount(const RequestURL&) {
    auto access = administeredAccess(accountAdministrationSentence);
    if (!access) return access.error();
    auto registration = (*access)->prepareAccount();
    if (!registration) return registration.error();
    return respond(*registration);
}

Status HTTPHandler::activateAccount(const RequestURL&) {
    auto access = administeredAccess(accountAdministrationSentence);
    if (!access) return access.error();
    respondLater((*access)->activateAccount());
    return {};
}

Status HTTPHandler::refreshAccount(const RequestURL&) {
    auto access = administeredAccess(accountAdministrationSentence);
    if (!access) return access.error();
    respondLater((*access)->refreshAccount());
    return {};
}

Status HTTPHandler::prepareHostedAccount(const RequestURL&) {
    auto access = administeredAccess(hostedAdministrationSentence);
    if (!access) return access.error();
    auto registration = (*access)->prepareHostedAccount();
    if (!registration) return registration.error();
    return respond(*registration);
}

Status HTTPHandler::activateHostedAccount(const RequestURL&) {
    auto access = administeredAccess(hostedAdministrationSentence);
    if (!access) return access.error();
    respondLater((*access)->activateHostedAccount());
    return {};
}

Status HTTPHandler::managedDNSStatus(const RequestURL&) {
    auto access = administeredAccess(managedDNSAdministrationSentence);
    if (!access) return access.error();
    return respond((*access)->managedDNSStatus());
}

Status HTTPHandler::configureManagedDNS(const RequestURL&) {
    auto access = administeredAccess(managedDNSAdministrationSentence);
    if (!access) return access.error();
    auto request = decodeBody<ManagedDNSRequest>();
    if (!request) return request.error();
    auto status = (*access)->configureManagedDNS(*request);
    if (!status) return status.error();
    return respond(*status);
}

}  // namespace velkin::api
