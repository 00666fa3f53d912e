#pragma once
// The parts of one HTTP/1.1 request as the request handler sees them, and the request
// target split into a decoded path and query items.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/platform/APIError.h"

namespace velkin::api {

struct HTTPRequestHead {
    std::string method;  // as sent, e.g. "GET"
    std::string target;  // the request target, undecoded
    int versionMajor = 1;
    int versionMinor = 1;
    // In arrival order; names as sent, values without surrounding spaces and tabs.
    std::vector<std::pair<std::string, std::string>> headers;

    // Every value of the header, one per header line, in order (name without regard to case).
    std::vector<std::string_view> values(std::string_view name) const;
    // The first value of the header, if any.
    std::optional<std::string_view> first(std::string_view name) const;
};

struct QueryItem {
    std::string name;
    std::optional<std::string> value;  // absent for an item without "="

    bool operator==(const QueryItem&) const = default;
};

// A query value read as a signed 64-bit decimal written exactly as the integer prints: no
// "+", no leading zero, no blank. None otherwise.
std::optional<std::int64_t> canonicalQueryInteger(std::string_view text);

// A request target read as an RFC 3986 URI reference. Only origin-style targets are
// accepted: one with a scheme or an authority (absolute or network-path form) is refused,
// because the routes are keyed on the path alone and a client must not steer them with
// a host of its own.
struct RequestURL {
    std::string path;                 // percent-decoded, without the query
    std::string query;                // undecoded, without "?"; empty when there is none
    std::vector<QueryItem> queryItems;  // items of `query` split at "&", percent-decoded

    // 400 "Invalid request URL." when the target does not parse or has a scheme or a host.
    static Result<RequestURL> parse(std::string_view target);
};

}  // namespace velkin::api
