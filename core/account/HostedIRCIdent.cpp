/*
 * Checks an assigned IRC user name step by step, from prefix to numeric value, each step relying
 * on the ones before it.
 */
#include "core/account/HostedIRCIdent.h"

#include <algorithm>
#include <charconv>
#include <cstdint>

namespace velkin::account {

bool HostedIRCIdent::valid(std::string_view ident) {
    constexpr std::string_view prefix = "qor";
    if (!ident.starts_with(prefix)) return false;
    const std::string_view digits = ident.substr(prefix.size());
    // Sixteen digits are enough for the largest accepted number, 9007199254740990, and cannot
    // overflow the 64-bit value parsed below.
    if (digits.empty() || digits.size() > 16) return false;
    if (!std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) return false;
    if (digits.size() > 1 && digits.front() == '0') return false;
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc{} || end != digits.data() + digits.size()) return false;
    return value < (std::uint64_t{1} << 53) - 1;
}

}  // namespace velkin::account
