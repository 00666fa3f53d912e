/*
 * Unwraps a pasted setup code down to its JSON object, giving none at the first step that fails
 * without telling which one. The size limit is applied before any decoding, and the values of the
 * fields are left to the caller. The base64url check also serves on its own for single tokens.
 */
#include "core/access/SetupCode.h"

#include <algorithm>
#include <cctype>

#include "core/platform/Crypto.h"
#include "core/platform/JSON.h"
#include "core/platform/Unicode.h"

namespace velkin::access {

std::optional<std::string> canonicalBase64URL(std::string_view text) {
    for (char c : text)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return std::nullopt;
    auto bytes = platform::base64URLDecode(text);
    // Encoding the bytes again exposes spare bits that are not zero: "AB" stands for one zero
    // byte, whose canonical spelling is "AA", so "AB" is refused.
    if (!bytes || platform::base64URLEncode(*bytes) != text) return std::nullopt;
    return bytes;
}

std::optional<boost::json::value> setupCodeObject(std::string_view code, std::string_view prefix,
                                                  std::size_t maximumBytes,
                                                  std::initializer_list<std::string_view> keys) {
    auto trimmed = platform::unicode::trimWhitespace(code);
    if (trimmed.size() > maximumBytes || !trimmed.starts_with(prefix)) return std::nullopt;
    auto payload = canonicalBase64URL(std::string_view(trimmed).substr(prefix.size()));
    if (!payload) return std::nullopt;
    auto value = platform::json::parse(*payload);
    if (!value || !value->is_object()) return std::nullopt;
    // The parser keeps one member per key, so equal counts and known keys are the same set.
    const auto& object = value->as_object();
    if (object.size() != keys.size()) return std::nullopt;
    for (const auto& member : object)
        if (std::ranges::find(keys, std::string_view(member.key())) == keys.end()) return std::nullopt;
    return std::move(*value);
}

}  // namespace velkin::access
