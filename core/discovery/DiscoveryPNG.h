#pragma once
// The icon check of network discovery: only a small, still, well-formed PNG image becomes
// a data URL that devices show and that is saved with the network. The bytes come from a
// remote server; the check reads them once, never past their end, and inflates nothing.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velkin::discovery {

struct DiscoveryPNG {
    static constexpr std::size_t maximumBytes = 65536;
    static constexpr std::uint32_t maximumSide = 256;

    // "data:image/png;base64," and the Base64 of the whole input, or nothing when refused.
    static std::optional<std::string> dataURL(std::string_view data);
};

}  // namespace velkin::discovery
