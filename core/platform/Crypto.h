#pragma once
// Digests, randomness, Base64 and identifiers on OpenSSL. Byte strings travel as
// std::string (any bytes, NUL included) so that texts and bytes share one type.

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velkin::platform {

// SHA-256 of the bytes; gives 32 raw bytes.
std::string sha256(std::string_view bytes);

// Bytes from the system's random source. A failing source ends the process: nothing that
// needs randomness (tokens, keys, ids) can go on without it.
std::string randomBytes(std::size_t count);

std::string hexLower(std::string_view bytes);

// RFC 4648 Base64 with padding. The decoder is strict: padding required, no white space,
// no characters outside the alphabet, no non-zero bits after the last full byte.
std::string base64Encode(std::string_view bytes);
std::optional<std::string> base64Decode(std::string_view text);

// RFC 4648 base64url without padding; the decoder refuses padding and the standard alphabet.
std::string base64URLEncode(std::string_view bytes);
std::optional<std::string> base64URLDecode(std::string_view text);

// 32 random bytes written in Base64 (administrator and device tokens) or unpadded base64url
// (account and relay tokens).
std::string randomTokenBase64();
std::string randomTokenBase64URL();

// True when the UTF-8 bytes are equal. Different lengths answer false at once; otherwise
// every byte position is compared without stopping early.
bool constantTimeEqual(std::string_view a, std::string_view b);

// A UUID. Parsing takes the standard 8-4-4-4-12 hexadecimal form in either letter case;
// identifiers are written and stored in lower case.
struct UUID {
    std::array<std::uint8_t, 16> bytes{};

    static UUID random();  // version 4
    static std::optional<UUID> parse(std::string_view text);
    std::string lowercase() const;
    std::string uppercase() const;

    auto operator<=>(const UUID&) const = default;
};

}  // namespace velkin::platform
