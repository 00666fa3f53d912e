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
    if (stored.icon)
        if (auto bytes = pngIconBytes(*stored.icon)) profile.iconDigest = platform::hexLower(platform::sha256(*bytes));
    return profile;
}

bj::value NetworkProfile::toJSON() const {
    bj::object object;
    object["domain"] = domain;
    object["name"] = name;
    platform::json::putOptional(object, "iconDigest", iconDigest);
    return object;
}

}  // namespace velkin::discovery
