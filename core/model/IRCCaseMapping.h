#pragma once
// A server's case mapping and the folding used for every nickname and channel comparison
// and every name-keyed table.

#include <optional>
#include <string>
#include <string_view>

namespace velkin::model {

// Declared in this order; a network uses rfc1459 until the server announces another.
enum class IRCCaseMapping { ascii, strictRFC1459, rfc1459 };

std::string_view toString(IRCCaseMapping mapping);  // "ascii", "strict-rfc1459", "rfc1459"
std::optional<IRCCaseMapping> caseMappingFromString(std::string_view text);

// Folds each scalar on its own, so the result has as many scalars as the input: A-Z to a-z
// always; "[", "\" and "]" to "{", "|" and "}" except under ascii; "^" to "~" only under
// rfc1459. Every other scalar, non-ASCII letters included, stays as it is.
std::string ircFold(std::string_view text, IRCCaseMapping mapping);

}  // namespace velkin::model
