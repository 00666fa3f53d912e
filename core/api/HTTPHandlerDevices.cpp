/*
 * Serves the pairing of devices, the routes a paired device uses for itself, and the
 * administration of local network and direct access. The administration routes take their access
 * object from administeredAccess, each with the sentence a refusal would carry. The pairing,
 * renaming and account routes call localNetwork directly, so it must be set when they run.
 */
#include "core/api/HTTPHandler.h"
#include "core/api/HTTPHandlerBodies.h"

namespace velkin::api {

namespace bj = boost::json;

Result<DeviceAccess*> HTTPHandler::administeredAccess(std::string_view areaSentence) const {
    if (!localNetwork) return APIError{403, std::string(areaSentence)};
    return localNetwork;
}

Status HTTPHandler::pair(const RequestURL&) {
    // The Result is kept instead of being unwrapped with TRY, because admitPairingAttempt has to
    // run for an undecodable body as well; it is then given a null request.
    auto request = decodeBody<LocalNetworkPairRequest>();
    // Counted before its body is refused, so a malformed body is still a counted attempt.
    TRY(localNetwork->admitPairingAttempt(channel, request ? &*request : nullptr));
    // When the attempt is not admitted and the body is malformed too, the client reads the
    // admission error, since that TRY has already returned.
    if (!request) return request.error();
    auto paired = TRY(localNetwork->pair(*request, channel));
    return respond(paired);
}

Status HTTPHandler::renameDevice(const RequestURL&) {
    auto request = TRY(decodeBody<PairedDeviceNameRequest>());
    auto renamed = TRY(localNetwork->renameDevice(request, channel));
    return respond(renamed);
}

Status HTTPHandler::deviceAccount(const RequestURL& url) {
    if (!url.queryItems.empty()) return APIError{400, "Paired account information does not accept a query."};
    return respond(localNetwork->pairedAccountStatus());
}

Status HTTPHandler::localNetworkStatus(const RequestURL&) {
    auto access = TRY(administeredAccess("Local network administration requires the local app."));
    return respond(access->status());
}

Status HTTPHandler::revokeDevice(const RequestURL&) {
    auto access = TRY(administeredAccess("Local network administration requires the local app."));
    auto request = TRY(decodeBody<LocalNetworkRevokeRequest>());
    // revoke returns the status to answer with, so no separate status() call follows.
    auto status = TRY(access->revoke(request.deviceId));
    return respond(status);
}

Status HTTPHandler::localNetworkInvitation(const RequestURL&) {
    auto access = TRY(administeredAccess("Local network administration requires the local app."));
    auto request = TRY(decodeBody<LocalNetworkInvitationRequest>());
    // respondLater takes over the outcome. The empty Status returned next says only that the
    // request was accepted, and a failure to make the invitation still reaches the client through
    // respondLater.
    respondLater(access->invitation(request.address));
    return {};
}

Status HTTPHandler::disableLocalNetwork(const RequestURL&) {
    auto access = TRY(administeredAccess("Local network administration requires the local app."));
    auto status = TRY(access->disable());
    return respond(status);
}

Status HTTPHandler::directAccessStatus(const RequestURL&) {
    auto access = TRY(administeredAccess("Direct access administration requires the local app."));
    return respond(access->directStatus());
}

Status HTTPHandler::directAccessInvitation(const RequestURL&) {
    auto access = TRY(administeredAccess("Direct access administration requires the local app."));
    auto invitation = TRY(access->directInvitation());
    return respond(invitation);
}

}  // namespace velkin::api
