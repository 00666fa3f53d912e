/*
 * Turns the text of a DCC SEND request into a checked DCCOffer, and moves offers to and from JSON.
 * Parsing first splits the line into views of the caller's text, then checks name, address, port
 * and size in that order and stops at the first failure. Either spelling of the address is reduced
 * to one 32-bit number, so a single range check covers both, and is then written out again as four
 * octets.
 */
#include "core/dcc/DCCOffer.h"

#include <array>
#include <charconv>
#include <optional>

#include "core/platform/JSON.h"
#include "core/platform/Unicode.h"

namespace velkin::dcc {

namespace {

namespace json = platform::json;

APIError offerRefused(std::string sentence) { return APIError{400, std::move(sentence)}; }

bool allOf(std::string_view text, bool (*accept)(char)) {
    for (char c : text)
        if (!accept(c)) return false;
    // Empty text fails, as the "+" in the pattern demands.
    return !text.empty();
}
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isDigitOrDot(char c) { return isDigit(c) || c == '.'; }

// These views point into the text given to parse and must not outlive it.
struct OfferFields {
    std::string_view name, address, port, size;
};

// Address, port and size after the name: exactly three fields, single spaces, nothing after.
std::optional<OfferFields> numericTail(std::string_view name, std::string_view rest) {
    std::array<std::string_view, 3> parts;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        auto space = rest.find(' ');
        if (i + 1 < parts.size()) {
            if (space == std::string_view::npos) return std::nullopt;
            parts[i] = rest.substr(0, space);
            rest.remove_prefix(space + 1);
        } else {
            // A space after the last field means a further field or trailing blank, so the line is
            // refused.
            if (space != std::string_view::npos) return std::nullopt;
            parts[i] = rest;
        }
    }
    if (!allOf(parts[0], isDigitOrDot) || !allOf(parts[1], isDigit) || !allOf(parts[2], isDigit)) return std::nullopt;
    return OfferFields{name, parts[0], parts[1], parts[2]};
}

// The whole line against ^SEND (?:"([^"]+)"|([^ ]+)) ([0-9.]+) ([0-9]+) ([0-9]+)$, matched
// over the entire text; the quoted name is tried first, a bare name may hold quotation marks.
std::optional<OfferFields> matchSendLine(std::string_view text) {
    constexpr std::string_view command = "SEND ";
    if (!text.starts_with(command)) return std::nullopt;
    auto rest = text.substr(command.size());
    if (rest.starts_with('"')) {
        auto close = rest.find('"', 1);
        // Requires a name of at least one character and a space right after the closing quotation
        // mark. If the rest does not fit either, the line gets a second try as a bare name.
        if (close != std::string_view::npos && close > 1 && rest.substr(close + 1).starts_with(' '))
            if (auto fields = numericTail(rest.substr(1, close - 1), rest.substr(close + 2))) return fields;
    }
    auto space = rest.find(' ');
    if (space == std::string_view::npos || space == 0) return std::nullopt;
    return numericTail(rest.substr(0, space), rest.substr(space + 1));
}

// These characters reorder displayed text and could make a name appear to have another extension.
bool isBidiControl(char32_t c) { return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069); }

bool safeFileName(std::string_view name) {
    // The limit of 240 counts bytes, not characters.
    if (name.empty() || name == "." || name == ".." || name.size() > 240) return false;
    if (name.find_first_of("/\\:") != std::string_view::npos) return false;
    // Bytes that are no UTF-8 could not be shown or written to JSON faithfully.
    if (!platform::unicode::isValidUTF8(name)) return false;
    for (char32_t c : platform::unicode::scalars(name))
        if (platform::unicode::isControl(c) || isBidiControl(c)) return false;
    return true;
}

template <class T>
std::optional<T> decimalValue(std::string_view text) {
    T value{};
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The end check refuses trailing characters and the error check refuses overflow: 4294967296
    // does not fit 32 bits and gives no value.
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<std::uint32_t> dottedAddress(std::string_view text) {
    std::uint32_t address = 0;
    int pieces = 0;
    while (true) {
        auto dot = text.find('.');
        auto piece = text.substr(0, dot);
        // A leading zero is refused because some readers take "010" as octal 8 and others as 10; a
        // lone "0" is fine.
        if (++pieces > 4 || piece.empty() || (piece.size() > 1 && piece.front() == '0')) return std::nullopt;
        auto octet = decimalValue<std::uint32_t>(piece);
        if (!octet || *octet > 255) return std::nullopt;
        address = (address << 8) | *octet;
        if (dot == std::string_view::npos) break;
        text.remove_prefix(dot + 1);
    }
    if (pieces != 4) return std::nullopt;
    return address;
}

// Dotted quad, or the traditional single decimal number.
std::optional<std::uint32_t> ipv4Address(std::string_view text) {
    if (text.find('.') != std::string_view::npos) return dottedAddress(text);
    return decimalValue<std::uint32_t>(text);
}

struct BlockedRange {
    std::uint32_t first, last;
};

// The first octet is the highest, so numeric order equals address order and a range needs only two
// comparisons.
constexpr std::uint32_t ipv4(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
    return (a << 24) | (b << 16) | (c << 8) | d;
}

constexpr BlockedRange blockedRanges[] = {
    {ipv4(0, 0, 0, 0), ipv4(0, 255, 255, 255)},         {ipv4(10, 0, 0, 0), ipv4(10, 255, 255, 255)},
    {ipv4(100, 64, 0, 0), ipv4(100, 127, 255, 255)},    {ipv4(127, 0, 0, 0), ipv4(127, 255, 255, 255)},
    {ipv4(169, 254, 0, 0), ipv4(169, 254, 255, 255)},   {ipv4(172, 16, 0, 0), ipv4(172, 31, 255, 255)},
    {ipv4(192, 0, 0, 0), ipv4(192, 0, 0, 255)},         {ipv4(192, 0, 2, 0), ipv4(192, 0, 2, 255)},
    {ipv4(192, 88, 99, 0), ipv4(192, 88, 99, 255)},     {ipv4(192, 168, 0, 0), ipv4(192, 168, 255, 255)},
    {ipv4(198, 18, 0, 0), ipv4(198, 19, 255, 255)},     {ipv4(198, 51, 100, 0), ipv4(198, 51, 100, 255)},
    {ipv4(203, 0, 113, 0), ipv4(203, 0, 113, 255)},     {ipv4(224, 0, 0, 0), ipv4(255, 255, 255, 255)},
};

bool isBlocked(std::uint32_t address, bool allowLoopback) {
    if (allowLoopback && address == ipv4(127, 0, 0, 1)) return false;
    for (const auto& range : blockedRanges)
        if (address >= range.first && address <= range.last) return true;
    return false;
}

std::string dottedText(std::uint32_t address) {
    return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
           std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

}  // namespace

Result<DCCOffer> DCCOffer::parse(std::string_view text, bool allowLoopback) {
    auto fields = matchSendLine(text);
    if (!fields)
        return offerRefused("Only active DCC SEND downloads are supported; passive DCC and resume are unavailable.");
    if (!safeFileName(fields->name)) return offerRefused("The DCC offer contains an unsafe filename.");
    auto address = ipv4Address(fields->address);
    if (!address) return offerRefused("DCC requires a public IPv4 address.");
    if (isBlocked(*address, allowLoopback))
        return offerRefused("DCC downloads require a public IPv4 address; local and reserved addresses are blocked.");
    // Read as 64 bits so that 70000 parses and fails the range check instead of wrapping to a
    // valid port.
    auto port = decimalValue<std::int64_t>(fields->port);
    if (!port || *port < 1024 || *port > 65535)
        return offerRefused("DCC requires a listening port from 1024 to 65535; passive DCC is unavailable.");
    auto size = decimalValue<std::int64_t>(fields->size);
    // Zero is a valid size, and so is exactly maximumSize. A number too large for 64 bits gives no
    // value and gets the same sentence.
    if (!size || *size < 0 || *size > maximumSize) return offerRefused("DCC downloads must be 512 MB or smaller.");
    return DCCOffer{std::string(fields->name), dottedText(*address), *port, *size};
}

boost::json::value DCCOffer::toJSON() const {
    boost::json::object object;
    object["fileName"] = fileName;
    object["address"] = address;
    object["port"] = port;
    object["size"] = size;
    return object;
}

// The four fields are required, but their contents are taken as stored; the address and port
// checks of parse are not repeated.
Result<DCCOffer> DCCOffer::fromJSON(const boost::json::value& value) {
    DCCOffer offer;
    json::Fields fields(value);
    fields.required("fileName", offer.fileName)
        .required("address", offer.address)
        .required("port", offer.port)
        .required("size", offer.size);
    return fields.finish(std::move(offer));
}

}  // namespace velkin::dcc
