/*
 * Converts a stored network profile into what devices receive and writes it as JSON. The saved
 * icon is a data URL: pngIconBytes decodes it, NetworkIcon hashes the decoded bytes, and
 * NetworkProfile takes over only that digest. Each write method emits a complete object, so one
 * can serve as the value of another's key.
 */
#include "core/discovery/NetworkProfile.h"

#include "core/platform/Crypto.h"
#include "core/platform/JSON.h"
#include "core/platform/JSONWriter.h"

namespace velkin::discovery {

namespace bj = boost::json;

std::optional<std::string> pngIconBytes(std::string_view dataURL) {
    constexpr std::string_view prefix = "data:image/png;base64,";
    if (!dataURL.starts_with(prefix)) return std::nullopt;
    return platform::base64Decode(dataURL.substr(prefix.size()));
}

NetworkProfile NetworkProfile::of(const model::StoredNetworkProfile& stored) {
    NetworkProfile profile{stored.domain, stored.name, std::nullopt};
    // An icon that cannot be decoded counts as none, so a profile never carries a digest for which
    // NetworkIcon::of would give nothing.
    if (auto icon = NetworkIcon::of(stored)) profile.iconDigest = std::move(icon->digest);
    return profile;
}

// Reads the shape only; the domain is passed on as typed, without applying the rules of
// DiscoveryManifest::domain.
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

void NetworkIcon::write(platform::json::Writer& out) const {
    out.beginObject();
    out.key("digest");
    out.string(digest);
    out.key("dataURL");
    out.string(dataURL);
    out.endObject();
}

void NetworkDiscoveryResult::write(platform::json::Writer& out) const {
    out.beginObject();
    out.key("id");
    out.string(id);
    out.key("host");
    out.string(host);
    out.key("port");
    out.integer(port);
    out.key("tls");
    out.boolean(tls);
    out.key("profile");
    // Supplies the value of the key just written, so no other output may come between the two
    // calls.
    profile.write(out);
    out.optional("icon", icon);
    out.endObject();
}

void NetworkProfile::write(platform::json::Writer& out) const {
    out.beginObject();
    out.key("domain");
    out.string(domain);
    out.key("name");
    out.string(name);
    out.optional("iconDigest", iconDigest);
    out.endObject();
}

}  // namespace velkin::discovery
