/*
 * Answers the routes that configure direct and relay access and read the relay's state. Each route
 * first obtains the access object from administeredAccess, passing the sentence a refusal would
 * carry, and only then reads a body if it takes one. The relay's status and invitation are written
 * at once, while the configure routes hand their outcome to respondLater and return.
 */
#include "core/api/HTTPHandler.h"
#include "core/api/HTTPHandlerBodies.h"

namespace velkin::api {

namespace {

constexpr std::string_view directAdministrationSentence = "Direct access administration requires the local app.";
constexpr std::string_view relayAdministrationSentence = "Relay administration requires the local app.";

}  // namespace

Status HTTPHandler::configureDirectAccess(const RequestURL&) {
    auto access = TRY(administeredAccess(directAdministrationSentence));
    auto request = TRY(decodeBody<DirectAccessRequest>());
    respondLater(access->configureDirect(request));
    return {};
}

Status HTTPHandler::relayAccessStatus(const RequestURL&) {
    auto access = TRY(administeredAccess(relayAdministrationSentence));
    return respond(access->relayStatus());
}

Status HTTPHandler::configureRelayAccess(const RequestURL&) {
    auto access = TRY(administeredAccess(relayAdministrationSentence));
    // A body that does not decode ends the route here, before configureRelay is called.
    auto request = TRY(decodeBody<RelayAccessRequest>());
    respondLater(access->configureRelay(request));
    return {};
}

Status HTTPHandler::relayAccessInvitation(const RequestURL&) {
    auto access = TRY(administeredAccess(relayAdministrationSentence));
    auto invitation = TRY(access->relayInvitation());
    return respond(invitation);
}

}  // namespace velkin::api
