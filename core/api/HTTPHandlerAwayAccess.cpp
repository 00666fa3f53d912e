#include "core/api/HTTPHandler.h"
#include "core/api/HTTPHandlerBodies.h"

namespace velkin::api {

namespace {

constexpr std::string_view directAdministrationSentence = "Direct access administration requires the local app.";
constexpr std::string_view relayAdministrationSentence = "Relay administration requires the local app.";

}  // namespace

Status HTTPHandler::configureDirectAccess(const RequestURL&) {
    auto access = administeredAccess(directAdministrationSentence);
    if (!access) return access.error();
    auto request = decodeBody<DirectAccessRequest>();
    if (!request) return request.error();
    respondLater((*access)->configureDirect(*request));
    return {};
}

Status HTTPHandler::relayAccessStatus(const RequestURL&) {
    auto access = administeredAccess(relayAdministrationSentence);
    if (!access) return access.error();
    return respond((*access)->relayStatus());
}

Status HTTPHandler::configureRelayAccess(const RequestURL&) {
    auto access = administeredAccess(relayAdministrationSentence);
    if (!access) return access.error();
    auto request = decodeBody<RelayAccessRequest>();
    if (!request) return request.error();
    respondLater((*access)->configureRelay(*request));
    return {};
}

Status HTTPHandler::relayAccessInvitation(const RequestURL&) {
    auto access = administeredAccess(relayAdministrationSentence);
    if (!access) return access.error();
    auto invitation = (*access)->relayInvitation();
    if (!invitation) return invitation.error();
    return respond(*invitation);
}

}  // namespace velkin::api
