/*
 * Turns host text into one canonical spelling or a single 400 refusal. The text is trimmed and
 * lower-cased, then tried as an IP literal, and only when it is no literal at all is it checked as
 * a dotted host name. No name is looked up, so an accepted one need not exist.
 */
#include "core/access/DirectAccessHost.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string_view>

#include <arpa/inet.h>
#include <netinet/in.h>

#include "core/discovery/DiscoveryAddress.h"
#include "core/platform/Unicode.h"

namespace velkin::access {

namespace {

constexpr std::size_t maximumHostBytes = 253;
constexpr std::size_t maximumLabelBytes = 63;

// Names that only ever mean something inside one network or in documentation.
constexpr std::array<std::string_view, 9> reservedNames = {
    "local", "localhost", "internal", "lan", "home", "arpa", "test", "invalid", "example"};

APIError refusal() { return APIError{400, "Enter a public hostname or IP address without a scheme, path, or port."}; }

// The standard text of an IP literal that inet_pton accepts and the public test admits;
// nothing when the text is no literal; a refusal when it is a literal but not public.
std::optional<Result<std::string>> canonicalAddress(const std::string& text) {
    char buffer[INET6_ADDRSTRLEN] = {};
    sockaddr_in v4{};
    if (inet_pton(AF_INET, text.c_str(), &v4.sin_addr) == 1) {
        // inet_pton fills in only the address, so the family has to be set by hand before the
        // structure is passed on as a generic sockaddr.
        v4.sin_family = AF_INET;
        if (!discovery::DiscoveryAddress::isPublic(reinterpret_cast<const sockaddr&>(v4))) return refusal();
        inet_ntop(AF_INET, &v4.sin_addr, buffer, sizeof buffer);
        return std::string(buffer);
    }
    sockaddr_in6 v6{};
    if (inet_pton(AF_INET6, text.c_str(), &v6.sin6_addr) == 1) {
        v6.sin6_family = AF_INET6;
        if (!discovery::DiscoveryAddress::isPublic(reinterpret_cast<const sockaddr&>(v6))) return refusal();
        inet_ntop(AF_INET6, &v6.sin6_addr, buffer, sizeof buffer);
        return std::string(buffer);
    }
    return std::nullopt;
}

// Matches a reserved name itself or anything below it, at a label boundary only: in
// "printer.local" the byte before the suffix is index 13 - 5 - 1 = 7, a dot, so it is reserved,
// while "dev.mylocal" has a "y" there and is not.
bool isReserved(std::string_view name) {
    return std::any_of(reservedNames.begin(), reservedNames.end(), [name](std::string_view reserved) {
        if (name == reserved) return true;
        return name.size() > reserved.size() && name.ends_with(reserved) &&
               name[name.size() - reserved.size() - 1] == '.';
    });
}

bool isValidLabel(std::string_view label) {
    if (label.empty() || label.size() > maximumLabelBytes) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    return std::all_of(label.begin(), label.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    });
}

bool isAllDigits(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool isValidHostName(std::string_view name) {
    if (name.find('.') == std::string_view::npos) return false;
    if (std::all_of(name.begin(), name.end(), [](char c) { return c == '.' || (c >= '0' && c <= '9'); }))
        return false;  // a malformed IPv4 address, not a name
    if (name.find(':') != std::string_view::npos) return false;
    if (isReserved(name)) return false;
    std::string_view lastLabel;
    std::size_t start = 0;
    while (true) {
        auto dot = name.find('.', start);
        auto label = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        // The empty-label test also refuses leading, doubled and trailing dots, so "a..b" and
        // "example.com." both fail here.
        if (!isValidLabel(label)) return false;
        lastLabel = label;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    // A last label of digits alone is refused even when letters come earlier: "host.123" passes
    // each label check and fails here, while "123.com" is accepted.
    return !isAllDigits(lastLabel);
}

}  // namespace

Result<std::string> DirectAccessHost::canonical(std::string_view host) {
    auto text = platform::unicode::lowercase(platform::unicode::trimWhitespace(host));
    if (text.empty() || text.size() > maximumHostBytes) return refusal();
    if (text.find_first_of("%[]") != std::string::npos) return refusal();
    // Any value ends the search, a refusal included, so a literal that is not public is never
    // retried as a name.
    if (auto address = canonicalAddress(text)) return std::move(*address);
    if (!isValidHostName(text)) return refusal();
    return text;
}

}  // namespace velkin::access
