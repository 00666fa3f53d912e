#pragma once
// The discovered profile of a network as devices see it: the icon is named by its digest
// so that a device fetches the image only when it changed.

#include <optional>
#include <string>
#include <string_view>

#include "core/model/StoredNetworkProfile.h"
#include "core/platform/JSONFwd.h"

namespace velkin::discovery {

struct NetworkProfile {
    std::string domain;
    std::string name;
    std::optional<std::string> iconDigest;  // lower-case hex SHA-256 of the PNG bytes

    static NetworkProfile of(const model::StoredNetworkProfile& stored);

    // {"domain", "name", "iconDigest"}, the digest left out when absent.
    boost::json::value toJSON() const;

    bool operator==(const NetworkProfile&) const = default;
};

// The PNG bytes of a "data:image/png;base64," icon; absent for any other prefix or for
// Base64 that does not decode strictly.
std::optional<std::string> pngIconBytes(std::string_view dataURL);

}  // namespace velkin::discovery
