/*
 * Reads the value of a multiline capability into byte and line limits and writes them as JSON. The
 * parser walks the comma-separated items once and skips keys it does not know, but a bad item
 * under a known key refuses the whole value. Capping happens only after the walk, so a huge number
 * is accepted and lowered.
 */
#include "core/ircext/IRCMultilineLimits.h"

#include <algorithm>
#include <charconv>
#include <string>

#include "core/platform/JSONWriter.h"

namespace velkin::ircext {

namespace {

// A base-10 integer in the signed 64-bit range, with at most one leading sign.
std::optional<std::int64_t> integer(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // The plus is dropped above because from_chars takes a minus but no plus. Without this check
    // "+-5" would be read as -5.
    if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
    // Parsed with the sign attached so that the most negative value still fits.
    std::string digits = (negative ? "-" : "") + std::string(text);
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // The end must be reached, so "40x" is refused instead of read as 40.
    if (error != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

}  // namespace

std::optional<IRCMultilineLimits> IRCMultilineLimits::fromCapability(std::optional<std::string_view> value) {
    if (!value) return std::nullopt;
    std::optional<std::int64_t> bytes, lines;
    std::string_view rest = *value;
    while (true) {
        const auto comma = rest.find(',');
        const std::string_view item = rest.substr(0, comma);
        const auto equals = item.find('=');
        // Without an equals sign the key is the whole item, so a bare "max-bytes" still matches
        // and is refused below.
        const std::string_view key = item.substr(0, equals);
        std::optional<std::int64_t>* slot = key == "max-bytes" ? &bytes : key == "max-lines" ? &lines : nullptr;
        if (slot) {
            if (equals == std::string_view::npos || slot->has_value()) return std::nullopt;
            auto number = integer(item.substr(equals + 1));
            if (!number || *number < 1) return std::nullopt;
            *slot = *number;
        }
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    if (!bytes) return std::nullopt;
    // "max-bytes=100000" alone gives 65536 bytes and 256 lines.
    return IRCMultilineLimits{std::min(*bytes, largestBytes), std::min(lines.value_or(largestLines), largestLines)};
}

void IRCMultilineLimits::write(platform::json::Writer& out) const {
    out.beginObject();
    out.key("maxBytes");
    out.integer(maxBytes);
    out.key("maxLines");
    out.integer(maxLines);
    out.endObject();
}

}  // namespace velkin::ircext
