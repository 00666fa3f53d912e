#pragma once
// The words a state enum is written as: one table per enum, each state beside its word, in
// the enum's order, so that a state finds its word by position and a word its state by a
// scan of a handful of entries. The table is a template argument, so that its order, and
// that it leaves out no state of its enum, are checked where it is compiled.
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

namespace wireWords {

// Whether entry i holds the state whose value is i.
template <class State, std::size_t count>
constexpr bool inEnumOrder(const WireWords<State, count>& words) {
    for (std::size_t i = 0; i < count; ++i)
        if (static_cast<std::size_t>(words[i].first) != i) return false;
    return true;
}

// Whether `state` is one of its enum's named states. C++23 cannot list an enum's states; the
// compiler's name of this function shows the argument as the state's name when it has one,
// and as a cast of its number, "(Enum)2", when it has none (g++ and clang alike).
template <auto state>
constexpr bool named() {
    constexpr std::string_view signature = __PRETTY_FUNCTION__;
    constexpr std::size_t at = signature.find("state = ");
    static_assert(at != std::string_view::npos, "the compiler names this function's argument as named() reads it");
    return signature[at + 8] != '(';
}

// The reading above, checked on this compiler: a wrong reading would pass every table.
enum class Probe { only };
static_assert(named<Probe::only>() && !named<static_cast<Probe>(1)>(),
              "the compiler names enum values as named() reads them");

// Whether the table leaves out no state of its enum. With its states in the enum's order
// (`inEnumOrder`) the table holds 0 to size - 1, so it holds them all when the number after
// its last is no state.
template <const auto& words>
constexpr bool complete() {
    using State = typename std::remove_cvref_t<decltype(words)>::value_type::first_type;
    static_assert(std::is_enum_v<State>);
    return !named<static_cast<State>(words.size())>();
}

}  // namespace wireWords

template <const auto& words>
using WireState = typename std::remove_cvref_t<decltype(words)>::value_type::first_type;

template <const auto& words>
constexpr std::string_view wordOf(WireState<words> state) {
    static_assert(wireWords::inEnumOrder(words), "a state's word is found by its position");
    static_assert(wireWords::complete<words>(), "the table leaves out a state of its enum");
    return words[static_cast<std::size_t>(state)].second;
}

// None for a word of no state, compared byte for byte.
template <const auto& words>
constexpr std::optional<WireState<words>> stateOfWord(std::string_view word) {
    static_assert(wireWords::inEnumOrder(words), "a state's word is found by its position");
    static_assert(wireWords::complete<words>(), "the table leaves out a state of its enum");
    for (const auto& [state, text] : words)
        if (text == word) return state;
    return std::nullopt;
}

}  // namespace velkin::platform
