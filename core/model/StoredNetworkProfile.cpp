#include "core/model/StoredNetworkProfile.h"

#include "core/platform/JSON.h"

namespace velkin::model {

namespace json = platform::json;

boost::json::value StoredNetworkProfile::toJSON() const {
    boost::json::object object;
    object["domain"] = domain;
    object["name"] = name;
    json::putOptional(object, "icon", icon);
    return object;
}

Result<StoredNetworkProfile> StoredNetworkProfile::fromJSON(const boost::json::value& value) {
    auto reader = json::Reader::of(value);
    if (!reader) return reader.error();
    auto domain = reader->string("domain");
    if (!domain) return domain.error();
    auto name = reader->string("name");
    if (!name) return name.error();
    auto icon = reader->optionalString("icon");
    if (!icon) return icon.error();
    return StoredNetworkProfile{std::move(*domain), std::move(*name), std::move(*icon)};
}

}  // namespace velkin::model
