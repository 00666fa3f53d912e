#pragma once
// The words a state enum is written as: one table per enum, each state beside its word, in
// the enum's order, so that a state finds its word by position and a word its state by a
// scan of a handful of entries. The table is a template argument, so that its order is
// checked where it is compiled.
//
//     constexpr platform::WireWords<Color, 2> colorWords{{{Color::red, "red"}, {Color::blue, "blue"}}};
//     std::string_view wireName(Color color) { return platform::wordOf<colorWords>(color); }
//     std::optional<Color> parseColor(std::string_view word) { return platform::stateOfWord<colorWords>(word); }

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

namespace velkin::platform {

template <class State, std::size_t count>
using WireWords = std::array<std::pair<State, std::string_view>, count>;

// Whether entry i holds the state whose value is i.
template <class State, std::size_t count>
constexpr bool inEnumOrder(const WireWords<State, count>& words) {
    for (std::size_t i = 0; i < count; ++i)
        if (static_cast<std::size_t>(words[i].first) != i) return false;
    return true;
}

template <const auto& words>
using WireState = typename std::remove_cvref_t<decltype(words)>::value_type::first_type;

template <const auto& words>
constexpr std::string_view wordOf(WireState<words> state) {
    static_assert(inEnumOrder(words), "a state's word is found by its position");
    return words[static_cast<std::size_t>(state)].second;
}

// None for a word of no state, compared byte for byte.
template <const auto& words>
constexpr std::optional<WireState<words>> stateOfWord(std::string_view word) {
    for (const auto& [state, text] : words)
        if (text == word) return state;
    return std::nullopt;
}

}  // namespace velkin::platform
