#pragma once
// The form both pasted setup codes share: a fixed prefix ("irc://relay/", "irc://ddns/"),
// then the unpadded base64url of one JSON object with a fixed set of keys. Each code's own
// record reads and checks the fields; this only finds the object.

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "core/platform/JSONFwd.h"

namespace velkin::access {

// Unpadded base64url in its one canonical spelling, decoded; none for any other text.
std::optional<std::string> canonicalBase64URL(std::string_view text);

// The object of a code: white space around the code ignored, at most `maximumBytes` left,
// `prefix` in exactly its case, then a canonical payload holding an object with exactly
// `keys`. None for anything else.
std::optional<boost::json::value> setupCodeObject(std::string_view code, std::string_view prefix,
                                                  std::size_t maximumBytes,
                                                  std::initializer_list<std::string_view> keys);

}  // namespace velkin::access
