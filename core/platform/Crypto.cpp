/*
 * Wraps OpenSSL's digest and random source and converts byte strings to and from hexadecimal,
 * Base64 and UUID text. Both Base64 variants share one encoder and one decoder, which differ only
 * by the alphabet or table passed in and by the padding. Tokens and random UUIDs draw on
 * randomBytes. Malformed text gives an empty optional, whereas a failing digest or random source
 * ends the process.
 */
#include "core/platform/Crypto.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <openssl/evp.h>
#include <openssl/rand.h>

namespace velkin::platform {

namespace {

struct MDContextFree {
    void operator()(EVP_MD_CTX* context) const noexcept { EVP_MD_CTX_free(context); }
};
using MDContext = std::unique_ptr<EVP_MD_CTX, MDContextFree>;

// Never returns, so sha256 and randomBytes need no error result and cannot hand out a partly
// filled buffer.
[[noreturn]] void fatal(const char* what) {
    std::fprintf(stderr, "velkin: %s\n", what);
    std::abort();
}

constexpr char standardAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// A character's position is its 6-bit value, so the order matters; only positions 62 and 63 differ
// from the standard alphabet.
constexpr char urlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Maps each byte to its 6-bit value, or -1 when the byte is outside the alphabet.
struct DecodeTable {
    signed char values[256];
    constexpr explicit DecodeTable(const char* alphabet) : values{} {
        for (auto& v : values) v = -1;
        for (int i = 0; i < 64; ++i) values[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
    }
    // The cast keeps bytes from 0x80 up from becoming negative indexes where char is signed.
    int operator()(char c) const { return values[static_cast<unsigned char>(c)]; }
};

constexpr DecodeTable standardTable(standardAlphabet);
constexpr DecodeTable urlTable(urlAlphabet);

enum class Padding { written, omitted };

// Packs three bytes into 24 bits and writes them as four 6-bit indexes, highest first: "Man" is
// 0x4D616E, which splits into 19, 22, 5 and 46 and gives "TWFu".
std::string encode(std::string_view bytes, const char* alphabet, Padding padding) {
    std::string out;
    // Rounds up to whole groups: 4 bytes reserve 6 / 3 * 4 = 8 characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    auto byteAt = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t group = (byteAt(i) << 16) | (byteAt(i + 1) << 8) | byteAt(i + 2);
        out += alphabet[(group >> 18) & 63];
        out += alphabet[(group >> 12) & 63];
        out += alphabet[(group >> 6) & 63];
        out += alphabet[group & 63];
    }
    std::size_t rest = bytes.size() - i;
    // One leftover byte fills two characters, the second ending in four zero bits: "M" gives "TQ",
    // or "TQ==" with padding. Two leftover bytes fill three characters, with two zero bits at the
    // end.
    if (rest == 1) {
        std::uint32_t group = byteAt(i) << 16;
        out += alphabet[(group >> 18) & 63];
        out += alphabet[(group >> 12) & 63];
        if (padding == Padding::written) out += "==";
    } else if (rest == 2) {
        std::uint32_t group = (byteAt(i) << 16) | (byteAt(i + 1) << 8);
        out += alphabet[(group >> 18) & 63];
        out += alphabet[(group >> 12) & 63];
        out += alphabet[(group >> 6) & 63];
        if (padding == Padding::written) out += '=';
    }
    return out;
}

// Decodes unpadded text. A final group of one character cannot hold a byte, and the bits
// past the last full byte must be zero so that every byte string has exactly one text.
std::optional<std::string> decodeUnpadded(std::string_view text, const DecodeTable& table) {
    if (text.size() % 4 == 1) return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3 + 2);
    std::uint32_t bits = 0;
    int bitCount = 0;
    for (char c : text) {
        int value = table(c);
        if (value < 0) return std::nullopt;
        // Old bits fall off the top of the unsigned value harmlessly, since at most the lowest 12
        // are still needed here.
        bits = (bits << 6) | static_cast<std::uint32_t>(value);
        bitCount += 6;
        if (bitCount >= 8) {
            bitCount -= 8;
            out += static_cast<char>((bits >> bitCount) & 0xFF);
        }
    }
    // Checks the bits left over after the last byte: "TQ" leaves 0000 and decodes to "M", while
    // "TR" leaves 0001 and is refused.
    if ((bits & ((1u << bitCount) - 1)) != 0) return std::nullopt;
    return out;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string uuidText(const std::array<std::uint8_t, 16>& bytes, const char* digits) {
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Dashes before bytes 4, 6, 8 and 10 produce the 8-4-4-4-12 grouping.
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

}  // namespace

std::string sha256(std::string_view bytes) {
    MDContext context(EVP_MD_CTX_new());
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1 ||
        EVP_DigestUpdate(context.get(), bytes.data(), bytes.size()) != 1 ||
        EVP_DigestFinal_ex(context.get(), digest, &length) != 1)
        fatal("SHA-256 is not available.");
    return std::string(reinterpret_cast<const char*>(digest), length);
}

std::string randomBytes(std::size_t count) {
    std::string out(count, '\0');
    std::size_t done = 0;
    while (done < count) {
        // RAND_bytes takes its count as an int, so a larger request is filled in several chunks.
        int chunk = static_cast<int>(std::min<std::size_t>(count - done, INT_MAX));
        if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data() + done), chunk) != 1)
            fatal("The system random source failed.");
        done += static_cast<std::size_t>(chunk);
    }
    return out;
}

std::string hexLower(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    // Iterating as unsigned char keeps the shift from giving a negative index for bytes from 0x80
    // up.
    for (unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

std::string base64Encode(std::string_view bytes) { return encode(bytes, standardAlphabet, Padding::written); }

std::optional<std::string> base64Decode(std::string_view text) {
    // Besides requiring full groups, this guarantees that a non-empty text has the second-to-last
    // character read below.
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
    // Any other "=" falls outside the alphabet and is refused below.
    return decodeUnpadded(text.substr(0, text.size() - padding), standardTable);
}

std::string base64URLEncode(std::string_view bytes) { return encode(bytes, urlAlphabet, Padding::omitted); }

std::optional<std::string> base64URLDecode(std::string_view text) { return decodeUnpadded(text, urlTable); }

// The 32 bytes become 44 characters, the last one "="; the base64url form below has 43.
std::string randomTokenBase64() { return base64Encode(randomBytes(32)); }

std::string randomTokenBase64URL() { return base64URLEncode(randomBytes(32)); }

bool constantTimeEqual(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    // volatile keeps the compiler from turning the loop into an early-exit comparison.
    volatile unsigned char difference = 0;
    // Differing bits accumulate through OR, so a mismatch at any position leaves the result
    // non-zero while the loop still runs to the end.
    for (std::size_t i = 0; i < a.size(); ++i)
        difference = difference | static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

UUID UUID::random() {
    UUID uuid;
    std::string bytes = randomBytes(uuid.bytes.size());
    std::copy(bytes.begin(), bytes.end(), uuid.bytes.begin());
    // Only the high half of the byte is replaced, so 0xA7 becomes 0x47; the next line fixes just
    // the top two bits, so 0xFF becomes 0xBF.
    uuid.bytes[6] = static_cast<std::uint8_t>((uuid.bytes[6] & 0x0F) | 0x40);  // version 4
    uuid.bytes[8] = static_cast<std::uint8_t>((uuid.bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    return uuid;
}

std::optional<UUID> UUID::parse(std::string_view text) {
    // The fixed length bounds every read below, including text[i + 1], and leaves exactly 16 digit
    // pairs for the 16 bytes.
    if (text.size() != 36) return std::nullopt;
    UUID uuid;
    std::size_t byte = 0;
    // The index advances in the body, by one over a dash and by two over a digit pair. Each group
    // has an even number of digits, so a pair never spans an expected dash.
    for (std::size_t i = 0; i < text.size();) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-') return std::nullopt;
            ++i;
            continue;
        }
        int high = hexValue(text[i]);
        int low = hexValue(text[i + 1]);
        // A dash in a digit's place also gives -1 and is refused here.
        if (high < 0 || low < 0) return std::nullopt;
        uuid.bytes[byte++] = static_cast<std::uint8_t>((high << 4) | low);
        i += 2;
    }
    return uuid;
}

std::string UUID::lowercase() const { return uuidText(bytes, "0123456789abcdef"); }

std::string UUID::uppercase() const { return uuidText(bytes, "0123456789ABCDEF"); }

}  // namespace velkin::platform
