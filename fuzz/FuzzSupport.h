#pragma once
// What the fuzz targets share: cutting the input into the pieces a parser takes, and the
// check that turns a broken promise into a crash the fuzzer keeps.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace velkin::fuzz {

inline std::string_view bytes(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// The pieces of `input` between separators; a final empty piece is left out.
inline std::vector<std::string_view> split(std::string_view input, char separator) {
    std::vector<std::string_view> pieces;
    while (!input.empty()) {
        auto end = input.find(separator);
        pieces.push_back(input.substr(0, end));
        if (end == std::string_view::npos) break;
        input.remove_prefix(end + 1);
    }
    return pieces;
}

// Takes the first byte as a small number (the choice of a case) and leaves the rest.
inline std::uint8_t takeByte(std::string_view& input) {
    if (input.empty()) return 0;
    auto value = static_cast<std::uint8_t>(input.front());
    input.remove_prefix(1);
    return value;
}

[[noreturn]] inline void broken(const char* expression, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: promise broken: %s\n", file, line, expression);
    std::abort();
}

}  // namespace velkin::fuzz

// Active in every build, release ones included: a fuzz target exists to check these.
#define FUZZ_CHECK(condition) \
    ((condition) ? static_cast<void>(0) : ::velkin::fuzz::broken(#condition, __FILE__, __LINE__))
