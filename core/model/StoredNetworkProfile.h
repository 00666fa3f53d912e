#pragma once
// What network discovery published for a network: its domain, its name and an optional
// icon. Saved inside the network's configuration so that devices can show it later.

#include <optional>
#include <string>

#include "core/platform/APIError.h"
#include "core/platform/JSONFwd.h"

namespace velkin::model {

struct StoredNetworkProfile {
    std::string domain;
    std::string name;
    std::optional<std::string> icon;  // a PNG image as a data URL

    boost::json::value toJSON() const;
    static Result<StoredNetworkProfile> fromJSON(const boost::json::value& value);

    bool operator==(const StoredNetworkProfile&) const = default;
};

}  // namespace velkin::model
