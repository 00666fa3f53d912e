/*
 * Converts the kind, the registration and the status of the account link to and from JSON. Both
 * decoders read the kind through `accountServiceKind`, so an unknown word fails the whole record.
 * Apart from that only presence and type are checked: ids, hashes and tokens pass through with
 * whatever text they hold.
 */
#include "core/account/HostedAccountRecords.h"

#include "core/platform/JSON.h"

namespace velkin::account {

namespace bj = boost::json;
namespace json = platform::json;

namespace {

constexpr std::string_view notAServiceKind = "is not a service kind";

}  // namespace

// Whatever is not `hosted` is written as "relay", so a further kind would need its own case here
// and in `accountServiceKind`.
std::string_view wireValue(AccountServiceKind kind) { return kind == AccountServiceKind::hosted ? "hosted" : "relay"; }

// The match is exact, so "Hosted" gives none; the caller turns that into an error.
std::optional<AccountServiceKind> accountServiceKind(std::string_view text) {
    if (text == "relay") return AccountServiceKind::relay;
    if (text == "hosted") return AccountServiceKind::hosted;
    return std::nullopt;
}

bj::value HostedAccountRegistration::toJSON() const {
    bj::object object;
    if (serviceKind == AccountServiceKind::hosted) object["serviceKind"] = wireValue(serviceKind);
    object["installationId"] = installationId;
    // The token is written in full, which makes the resulting JSON as secret as the record itself.
    object["installationToken"] = installationToken;
    object["publisherHash"] = publisherHash;
    object["connectorHash"] = connectorHash;
    object["serverName"] = serverName;
    object["certificateFingerprint"] = certificateFingerprint;
    return object;
}

Result<HostedAccountRegistration> HostedAccountRegistration::fromJSON(const bj::value& value) {
    HostedAccountRegistration registration;
    json::Fields fields(value);
    fields.required("serviceKind", registration.serviceKind, accountServiceKind, notAServiceKind)
        .required("installationId", registration.installationId)
        .required("installationToken", registration.installationToken)
        .required("publisherHash", registration.publisherHash)
        .required("connectorHash", registration.connectorHash)
        .required("serverName", registration.serverName)
        .required("certificateFingerprint", registration.certificateFingerprint);
    return fields.finish(std::move(registration));
}

bj::value HostedAccountStatus::toJSON() const {
    bj::object object;
    object["serviceKind"] = wireValue(serviceKind);
    object["managed"] = managed;
    // An absent value leaves its key out: a default status becomes just `serviceKind` "relay" and
    // `managed` false.
    json::putOptional(object, "installationId", installationId);
    json::putOptional(object, "expiresAt", expiresAt);
    json::putOptional(object, "error", error);
    return object;
}

Result<HostedAccountStatus> HostedAccountStatus::fromJSON(const bj::value& value) {
    HostedAccountStatus status;
    json::Fields fields(value);
    // The defaults of the record do not stand in for missing keys here: a reply without `managed`
    // is an error, not false.
    fields.required("serviceKind", status.serviceKind, accountServiceKind, notAServiceKind)
        .required("managed", status.managed)
        .optional("installationId", status.installationId)
        .optional("expiresAt", status.expiresAt)
        .optional("error", status.error);
    return fields.finish(std::move(status));
}

}  // namespace velkin::account
