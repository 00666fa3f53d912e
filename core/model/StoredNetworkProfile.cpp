/*
 * Converts a network's published domain, name and icon to and from JSON for storage, with the same
 * three keys in both directions.
 */
#include "core/model/StoredNetworkProfile.h"

#include "core/platform/JSON.h"

namespace velkin::model {

namespace json = platform::json;

boost::json::value StoredNetworkProfile::toJSON() const {
    boost::json::object object;
    object["domain"] = domain;
    object["name"] = name;
    // The icon goes through the optional helper, matching its optional read in fromJSON.
    json::putOptional(object, "icon", icon);
    return object;
}

Result<StoredNetworkProfile> StoredNetworkProfile::fromJSON(const boost::json::value& value) {
    StoredNetworkProfile profile;
    json::Fields fields(value);
    fields.required("domain", profile.domain).required("name", profile.name).optional("icon", profile.icon);
    return fields.finish(std::move(profile));
}

}  // namespace velkin::model
