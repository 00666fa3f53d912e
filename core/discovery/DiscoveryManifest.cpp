/*
 * Checks the domain a user types and the JSON document a domain publishes, and turns them into
 * canonical values or a fixed APIError. Decoding runs in two stages: readDocument settles the JSON
 * shape and types, then decode applies the limits and passes each server to checkServer, which
 * reuses the typed-domain rules for hosts. The first broken rule ends the work, so a single bad
 * server rejects the whole document. The icon text is carried through unjudged; iconPath is a
 * separate call.
 */
#include "core/discovery/DiscoveryManifest.h"

#include <array>

#include "core/platform/ASCII.h"
#include "core/platform/JSON.h"
#include "core/platform/Unicode.h"

namespace velkin::discovery {

namespace json = platform::json;
namespace ascii = platform::ascii;
namespace unicode = platform::unicode;

namespace {

const APIError notADomain{400, "Enter a public domain such as example.org, without a scheme, path, or port."};
const APIError invalidDocument{
    422, "This domain's IRC discovery document is invalid or unsupported. Enter its server details manually."};
const APIError serverWithoutTLS{422, "Discovered IRC servers must use TLS."};
const APIError invalidServer{422, "This domain published an invalid IRC server address."};

constexpr std::array<std::string_view, 5> reservedLastLabels = {"localhost", "local", "internal", "lan", "home"};

// Expects text that is already lower case: an upper-case letter fails here, as does a non-ASCII
// byte, so an international name passes only in its "xn--" form.
bool isLabel(std::string_view label) {
    if (label.empty() || label.size() > DiscoveryManifest::maximumLabelBytes) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    for (char c : label)
        if (!(ascii::isLower(c) || ascii::isDigit(c) || c == '-')) return false;
    return true;
}

// Splits at every dot and keeps empty pieces, so "example..org" and "example.org." both fail in
// isLabel. A lone label such as "localhost" already fails the count of two.
bool isCanonicalDomain(std::string_view text) {
    if (text.size() > DiscoveryManifest::maximumDomainBytes) return false;
    std::vector<std::string_view> labels;
    for (std::size_t start = 0;;) {
        auto dot = text.find('.', start);
        labels.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (labels.size() < 2) return false;
    for (auto label : labels)
        if (!isLabel(label)) return false;
    const auto last = labels.back();
    bool hasLetter = false;
    for (char c : last) hasLetter |= ascii::isLower(c);
    if (!hasLetter) return false;
    for (auto reserved : reservedLastLabels)
        if (last == reserved) return false;
    return true;
}

bool isASCIIHost(std::string_view host) {
    for (char c : host)
        if (!(ascii::isLetter(c) || ascii::isDigit(c) || c == '.' || c == '-')) return false;
    return true;
}

// UTF-8 validity comes first because the later steps read the bytes as characters. Trimming only
// serves the emptiness test; the 80-scalar limit counts the name as written, surrounding spaces
// included.
bool isAcceptableName(const std::string& name) {
    if (!unicode::isValidUTF8(name)) return false;
    if (unicode::trimWhitespace(name).empty()) return false;
    if (unicode::scalarCount(name) > DiscoveryManifest::maximumNameScalars) return false;
    return !unicode::containsControl(name);
}

Result<DiscoveryManifest::Server> readServer(const boost::json::value& value) {
    auto reader = json::Reader::of(value);
    if (!reader) return invalidDocument;
    auto host = reader->string("host");
    auto port = reader->int64("port");
    auto tls = reader->boolean("tls");
    if (!host || !port || !tls) return invalidDocument;
    // The port is checked with the host, after the document's shape: out of range is an
    // invalid address, not an invalid document.
    const int clamped = *port < 0 || *port > 65535 ? 0 : static_cast<int>(*port);
    // A port of 70000 arrives here as 0, which checkServer later refuses. Casting without the
    // range test could turn 4294967739 into 443, a port that looks valid.
    return DiscoveryManifest::Server{std::move(*host), clamped, *tls};
}

Result<DiscoveryManifest> readDocument(std::string_view body) {
    auto parsed = json::parse(body);
    if (!parsed) return invalidDocument;
    auto reader = json::Reader::of(*parsed);
    if (!reader) return invalidDocument;
    auto version = reader->int64("version");
    auto name = reader->string("name");
    auto servers = reader->array("servers");
    auto icon = reader->optionalString("icon");
    if (!version || !name || !servers || !icon) return invalidDocument;
    DiscoveryManifest manifest{*version, std::move(*name), {}, std::move(*icon)};
    for (const auto& entry : **servers) {
        auto server = TRY(readServer(entry));
        manifest.servers.push_back(std::move(server));
    }
    return manifest;
}

Status checkServer(const DiscoveryManifest::Server& server) {
    if (!server.tls) return serverWithoutTLS;
    auto canonical = DiscoveryManifest::domain(server.host);
    // Comparing with the merely lowercased host refuses one that domain() would have repaired,
    // such as " irc.example.org" with a leading space, since the manifest keeps the host as
    // written. "IRC.Example.org" passes because only its case differs.
    if (!canonical || *canonical != ascii::lowercased(server.host) || !isASCIIHost(server.host)) return invalidServer;
    if (server.port < 1 || server.port > 65535) return invalidServer;
    return {};
}

// RFC 3986 path characters: unreserved, sub-delims, ":", "@", "/" and complete escapes.
bool isURLPath(std::string_view path) {
    for (std::size_t i = 0; i < path.size(); ++i) {
        const char c = path[i];
        if (ascii::isLetter(c) || ascii::isDigit(c)) continue;
        if (std::string_view("-._~!$&'()*+,;=:@/").find(c) != std::string_view::npos) continue;
        auto isHex = [](char h) { return ascii::isDigit(h) || (h >= 'a' && h <= 'f') || (h >= 'A' && h <= 'F'); };
        // Both digits must lie inside the path: "%41" passes at the very end because i + 2 is then
        // the last index, while "%4" and "%zz" fall through to the refusal.
        if (c == '%' && i + 2 < path.size() && isHex(path[i + 1]) && isHex(path[i + 2])) {
            i += 2;
            continue;
        }
        return false;
    }
    return true;
}

}  // namespace

Result<std::string> DiscoveryManifest::domain(std::string_view text) {
    if (!unicode::isValidUTF8(text)) return notADomain;
    auto canonical = unicode::lowercase(unicode::trimWhitespace(text));
    if (!isCanonicalDomain(canonical)) return notADomain;
    return canonical;
}

Result<DiscoveryManifest> DiscoveryManifest::decode(std::string_view body) {
    // Tested before parsing, so an oversized body never reaches the JSON parser.
    if (body.size() > maximumDocumentBytes) return invalidDocument;
    auto manifest = TRY(readDocument(body));
    if (manifest.version != 1) return invalidDocument;
    if (manifest.servers.empty() || manifest.servers.size() > maximumServers) return invalidDocument;
    if (!isAcceptableName(manifest.name)) return invalidDocument;
    for (const auto& server : manifest.servers)
        TRY(checkServer(server));
    return manifest;
}

std::optional<std::string> DiscoveryManifest::iconPath(std::string_view text) {
    if (text.size() > maximumIconPathBytes) return std::nullopt;
    // With a second slash the text would be a network-path reference: "//host/icon.png" names
    // another host, not a path on this one.
    if (!text.starts_with("/") || text.starts_with("//")) return std::nullopt;
    for (unsigned char c : text)
        if (c < 0x21 || c == 0x7F) return std::nullopt;
    if (text.find_first_of("\\?#") != std::string_view::npos) return std::nullopt;
    if (!isURLPath(text)) return std::nullopt;
    return std::string(text);
}

}  // namespace velkin::discovery
