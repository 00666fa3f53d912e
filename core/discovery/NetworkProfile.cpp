#include "core/discovery/NetworkProfile.h"

#include "core/platform/Crypto.h"
#include "core/platform/JSON.h"

namespace velkin::discovery {

namespace bj = boost::json;

std::optional<std::string> pngIconBytes(std::string_view dataURL) {
    constexpr std::string_view prefix = "data:image/png;base64,";
    if (!dataURL.starts_with(prefix)) return std::nullopt;
    return platform::base64Decode(dataURL.substr(prefix.size()));
}

NetworkProfile NetworkProfile::of(const model::StoredNetworkProfile& stored) {
    NetworkProfile profile{stored.domain, stored.name, std::nullopt};
    if (auto icon = NetworkIcon::of(stored)) profile.iconDigest = std::move(icon->digest);
    return profile;
}

Result<NetworkDiscoveryRequest> NetworkDiscoveryRequest::fromJSON(const bj::value& value) {
    auto reader = TRY(platform::json::Reader::of(value));
    auto domain = TRY(reader.string("domain"));
    return NetworkDiscoveryRequest{std::move(domain)};
}

std::optional<NetworkIcon> NetworkIcon::of(const model::StoredNetworkProfile& stored) {
    if (!stored.icon) return std::nullopt;
    auto bytes = pngIconBytes(*stored.icon);
    if (!bytes) return std::nullopt;
    return NetworkIcon{platform::hexLower(platform::sha256(*bytes)), *stored.icon};
}

bj::value NetworkIcon::toJSON() const { return bj::object{{"digest", digest}, {"dataURL", dataURL}}; }

bj::value NetworkDiscoveryResult::toJSON() const {
    bj::object object;
    object["id"] = id;
    object["host"] = host;
    object["port"] = port;
    object["tls"] = tls;
    object["profile"] = profile.toJSON();
    platform::json::putOptional(object, "icon", icon);
    return object;
}

bj::value NetworkProfile::toJSON() const {
    bj::object object;
    object["domain"] = domain;
    object["name"] = name;
    platform::json::putOptional(object, "iconDigest", iconDigest);
    return object;
}

}  // namespace velkin::discovery
