#pragma once
// Checks a state enum's words on the wire both ways: each state writes its word and reads
// back from it, and none of `others` reads as a state. A state reaching devices under
// another spelling breaks every client, so each enum's test lists its words in full.

#include <gtest/gtest.h>

#include <initializer_list>
#include <optional>
#include <string_view>
#include <utility>

namespace velkin::testing {

template <class State, class Parse>
void expectWireWords(std::initializer_list<std::pair<State, std::string_view>> words, Parse parse,
                     std::initializer_list<std::string_view> others) {
    for (const auto& [state, word] : words) {
        EXPECT_EQ(wireName(state), word);
        EXPECT_EQ(parse(word), state) << word;
    }
    for (std::string_view word : others) EXPECT_EQ(parse(word), std::nullopt) << word;
}

}  // namespace velkin::testing
