// The icon a discovered network's web site serves (PNG bytes), and the data URL it is saved
// as and read back from the network's stored profile.

#include "FuzzSupport.h"
#include "core/discovery/DiscoveryPNG.h"
#include "core/discovery/NetworkProfile.h"
#include "core/platform/Crypto.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velkin::discovery;
    const auto input = velkin::fuzz::bytes(data, size);
    constexpr std::string_view prefix = "data:image/png;base64,";

    // An accepted image becomes a data URL that gives back exactly its bytes.
    if (const auto url = DiscoveryPNG::dataURL(input)) {
        FUZZ_CHECK(input.size() <= DiscoveryPNG::maximumBytes && input.starts_with("\x89PNG\r\n\x1a\n"));
        FUZZ_CHECK(url->starts_with(prefix) && url->size() == prefix.size() + (input.size() + 2) / 3 * 4);
        FUZZ_CHECK(url->find('\0') == std::string::npos);
        FUZZ_CHECK(pngIconBytes(*url) == input);
        velkin::model::StoredNetworkProfile stored;
        stored.icon = *url;
        const auto icon = NetworkIcon::of(stored);
        FUZZ_CHECK(icon && icon->dataURL == *url);
        FUZZ_CHECK(icon->digest == velkin::platform::hexLower(velkin::platform::sha256(input)));
    }

    // A stored profile's icon, which a user or another program may have edited.
    velkin::model::StoredNetworkProfile stored;
    stored.icon = std::string(input);
    const auto icon = NetworkIcon::of(stored);
    const auto bytes = pngIconBytes(input);
    FUZZ_CHECK(icon.has_value() == bytes.has_value());
    if (icon) {
        FUZZ_CHECK(icon->digest.size() == 64 && icon->dataURL == input);
        FUZZ_CHECK(NetworkProfile::of(stored).iconDigest == icon->digest);
    }
    return 0;
}
