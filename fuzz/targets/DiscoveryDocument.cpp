// The IRC discovery document a domain publishes at "/.well-known/irc", the domain a user
// types to find it and the icon path the document names.

#include "FuzzSupport.h"
#include "core/discovery/DiscoveryManifest.h"
#include "core/platform/ASCII.h"
#include "core/platform/Unicode.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using velkin::discovery::DiscoveryManifest;
    namespace unicode = velkin::platform::unicode;
    const auto input = velkin::fuzz::bytes(data, size);

    // A canonical domain is its own canonical form.
    if (const auto domain = DiscoveryManifest::domain(input)) {
        FUZZ_CHECK(!domain->empty() && domain->size() <= DiscoveryManifest::maximumDomainBytes);
        FUZZ_CHECK(DiscoveryManifest::domain(*domain) == *domain);
    } else {
        FUZZ_CHECK(domain.error().status == 400);
    }

    // A usable icon path is used exactly as written.
    if (const auto path = DiscoveryManifest::iconPath(input)) {
        FUZZ_CHECK(*path == input && path->starts_with('/') && path->size() <= DiscoveryManifest::maximumIconPathBytes);
        for (unsigned char c : *path) FUZZ_CHECK(c > 0x20 && c < 0x7F);
    }

    const auto manifest = DiscoveryManifest::decode(input);
    if (!manifest) {
        FUZZ_CHECK(manifest.error().status == 422);
        return 0;
    }
    FUZZ_CHECK(input.size() <= DiscoveryManifest::maximumDocumentBytes);
    FUZZ_CHECK(manifest->version == 1);
    FUZZ_CHECK(!manifest->servers.empty() && manifest->servers.size() <= DiscoveryManifest::maximumServers);
    FUZZ_CHECK(unicode::isValidUTF8(manifest->name) && !unicode::containsControl(manifest->name));
    FUZZ_CHECK(unicode::scalarCount(manifest->name) <= DiscoveryManifest::maximumNameScalars);
    FUZZ_CHECK(!unicode::trimWhitespace(manifest->name).empty());
    for (const auto& server : manifest->servers) {
        FUZZ_CHECK(server.tls && server.port >= 1 && server.port <= 65535);
        // The host offered, in lower case, is a canonical public domain.
        const auto host = velkin::platform::ascii::lowercased(server.host);
        FUZZ_CHECK(DiscoveryManifest::domain(host) == host);
    }
    if (manifest->icon) (void)DiscoveryManifest::iconPath(*manifest->icon);
    return 0;
}
