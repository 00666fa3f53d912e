#pragma once
// The discovered profile of a network as devices see it: the icon is named by its digest
// so that a device fetches the image only when it changed.

#include <optional>
#include <string>
#include <string_view>

#include "core/model/StoredNetworkProfile.h"
#include "core/platform/APIError.h"
#include "core/platform/JSONFwd.h"

namespace velkin::platform::json {
class Writer;
}

namespace velkin::discovery {

struct NetworkProfile {
    std::string domain;
    std::string name;
    std::optional<std::string> iconDigest;  // lower-case hex SHA-256 of the PNG bytes

    static NetworkProfile of(const model::StoredNetworkProfile& stored);

    // {"domain", "name", "iconDigest"}, the digest left out when absent.
    void write(platform::json::Writer& out) const;

    bool operator==(const NetworkProfile&) const = default;
};

// What a device sends to start a discovery: the domain as the user typed it.
struct NetworkDiscoveryRequest {
    std::string domain;
    static Result<NetworkDiscoveryRequest> fromJSON(const boost::json::value& value);
};

// A saved icon with its digest: the reply of the icon route.
struct NetworkIcon {
    std::string digest;   // lower-case hex SHA-256 of the PNG bytes
    std::string dataURL;  // the saved data URL, unchanged

    // Absent when the profile has no icon or its icon is not a decodable PNG data URL.
    static std::optional<NetworkIcon> of(const model::StoredNetworkProfile& stored);
    // {"digest", "dataURL"}
    void write(platform::json::Writer& out) const;
    bool operator==(const NetworkIcon&) const = default;
};

// The preview a device receives from a discovery; it names the preview by `id` when it
// adds the network.
struct NetworkDiscoveryResult {
    std::string id;  // a fresh lower-case UUID, never the discovery's own id
    std::string host;
    int port = 0;
    bool tls = true;
    NetworkProfile profile;
    std::optional<std::string> icon;  // "data:image/png;base64,..."

    // {"id", "host", "port", "tls", "profile", "icon"}, the icon left out when absent.
    void write(platform::json::Writer& out) const;
};

// The PNG bytes of a "data:image/png;base64," icon; absent for any other prefix or for
// Base64 that does not decode strictly.
std::optional<std::string> pngIconBytes(std::string_view dataURL);

}  // namespace velkin::discovery
