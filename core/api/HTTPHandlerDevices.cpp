#include "core/api/HTTPHandler.h"
#include "core/api/HTTPHandlerBodies.h"

namespace velkin::api {

namespace bj = boost::json;

Result<DeviceAccess*> HTTPHandler::administeredAccess(std::string_view areaSentence) const {
    if (!isAdministrator() || !localNetwork) return APIError{403, std::string(areaSentence)};
    return localNetwork;
}

Status HTTPHandler::pair(const RequestURL&) {
    if (!isDevice()) return APIError{404, "Pairing is available only over the encrypted local network connection."};
    auto request = decodeBody<LocalNetworkPairRequest>();
    // Counted before its body is refused, so a malformed body is still a counted attempt.
    auto secret = request ? std::string_view(request->secret) : std::string_view();
    if (auto admitted = localNetwork->admitPairingAttempt(channel, secret); !admitted) return admitted;
    if (!request) return request.error();
    auto paired = localNetwork->pair(*request, channel);
    if (!paired) return paired.error();
    return respond(*paired);
}

Status HTTPHandler::renameDevice(const RequestURL&) {
    if (!isDevice()) return APIError{403, "Device names can only be updated by the paired device."};
    auto request = decodeBody<PairedDeviceNameRequest>();
    if (!request) return request.error();
    auto renamed = localNetwork->renameDevice(*request, channel);
    if (!renamed) return renamed.error();
    return respond(*renamed);
}

Status HTTPHandler::deviceAccount(const RequestURL& url) {
    if (!isDevice()) return APIError{403, "Paired account information requires a paired device."};
    if (!url.queryItems.empty()) return APIError{400, "Paired account information does not accept a query."};
    return respond(localNetwork->pairedAccountStatus());
}

Status HTTPHandler::localNetworkStatus(const RequestURL&) {
    auto access = administeredAccess("Local network administration requires the local app.");
    if (!access) return access.error();
    return respond((*access)->status());
}

Status HTTPHandler::revokeDevice(const RequestURL&) {
    auto access = administeredAccess("Local network administration requires the local app.");
    if (!access) return access.error();
    auto request = decodeBody<LocalNetworkRevokeRequest>();
    if (!request) return request.error();
    auto status = (*access)->revoke(request->deviceId);
    if (!status) return status.error();
    return respond(*status);
}

Status HTTPHandler::localNetworkInvitation(const RequestURL&) {
    auto access = administeredAccess("Local network administration requires the local app.");
    if (!access) return access.error();
    auto request = decodeBody<LocalNetworkInvitationRequest>();
    if (!request) return request.error();
    respondLater((*access)->invitation(request->address));
    return {};
}

Status HTTPHandler::disableLocalNetwork(const RequestURL&) {
    auto access = administeredAccess("Local network administration requires the local app.");
    if (!access) return access.error();
    auto status = (*access)->disable();
    if (!status) return status.error();
    return respond(*status);
}

Status HTTPHandler::directAccessStatus(const RequestURL&) {
    auto access = administeredAccess("Direct access administration requires the local app.");
    if (!access) return access.error();
    return respond((*access)->directStatus());
}

Status HTTPHandler::directAccessInvitation(const RequestURL&) {
    auto access = administeredAccess("Direct access administration requires the local app.");
    if (!access) return access.error();
    auto invitation = (*access)->directInvitation();
    if (!invitation) return invitation.error();
    return respond(*invitation);
}

}  // namespace velkin::api
