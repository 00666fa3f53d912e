#include "core/account/HostedAccountRecords.h"

#include "core/platform/JSON.h"

namespace velkin::account {

namespace bj = boost::json;
namespace json = platform::json;

namespace {

Result<AccountServiceKind> kindFrom(const json::Reader& reader) {
    auto text = reader.string("serviceKind");
    if (!text) return text.error();
    if (auto kind = accountServiceKind(*text)) return *kind;
    return json::decodeError("serviceKind", "is not a service kind");
}

}  // namespace

std::string_view wireValue(AccountServiceKind kind) { return kind == AccountServiceKind::hosted ? "hosted" : "relay"; }

std::optional<AccountServiceKind> accountServiceKind(std::string_view text) {
    if (text == "relay") return AccountServiceKind::relay;
    if (text == "hosted") return AccountServiceKind::hosted;
    return std::nullopt;
}

bj::value HostedAccountRegistration::toJSON() const {
    bj::object object;
    if (serviceKind == AccountServiceKind::hosted) object["serviceKind"] = wireValue(serviceKind);
    object["installationId"] = installationId;
    object["installationToken"] = installationToken;
    object["publisherHash"] = publisherHash;
    object["connectorHash"] = connectorHash;
    object["serverName"] = serverName;
    object["certificateFingerprint"] = certificateFingerprint;
    return object;
}

Result<HostedAccountRegistration> HostedAccountRegistration::fromJSON(const bj::value& value) {
    auto reader = json::Reader::of(value);
    if (!reader) return reader.error();
    HostedAccountRegistration registration;
    auto kind = kindFrom(*reader);
    if (!kind) return kind.error();
    registration.serviceKind = *kind;
    for (auto [key, field] : {std::pair{"installationId", &registration.installationId},
                              std::pair{"installationToken", &registration.installationToken},
                              std::pair{"publisherHash", &registration.publisherHash},
                              std::pair{"connectorHash", &registration.connectorHash},
                              std::pair{"serverName", &registration.serverName},
                              std::pair{"certificateFingerprint", &registration.certificateFingerprint}}) {
        auto text = reader->string(key);
        if (!text) return text.error();
        *field = std::move(*text);
    }
    return registration;
}

bj::value HostedAccountStatus::toJSON() const {
    bj::object object;
    object["serviceKind"] = wireValue(serviceKind);
    object["managed"] = managed;
    json::putOptional(object, "installationId", installationId);
    json::putOptional(object, "expiresAt", expiresAt);
    json::putOptional(object, "error", error);
    return object;
}

Result<HostedAccountStatus> HostedAccountStatus::fromJSON(const bj::value& value) {
    auto reader = json::Reader::of(value);
    if (!reader) return reader.error();
    HostedAccountStatus status;
    auto kind = kindFrom(*reader);
    if (!kind) return kind.error();
    status.serviceKind = *kind;
    auto managed = reader->boolean("managed");
    if (!managed) return managed.error();
    status.managed = *managed;
    for (auto [key, field] : {std::pair{"installationId", &status.installationId},
                              std::pair{"expiresAt", &status.expiresAt}, std::pair{"error", &status.error}}) {
        auto text = reader->optionalString(key);
        if (!text) return text.error();
        *field = std::move(*text);
    }
    return status;
}

}  // namespace velkin::account
