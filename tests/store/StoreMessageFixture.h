#pragma once
// A store on a real file in a fresh folder, a second connection to look at what it wrote,
// and a short way to append lines.

#include <memory>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "core/store/Store.h"
#include "store/StoreTestSupport.h"
#include "support/TempDirectory.h"

namespace velkin::store::testing {

// The status and sentence of a failed result, for comparing in one expectation.
using Failure = std::pair<int, std::string>;
template <class T>
Failure failure(const Result<T>& result) {
    if (result) return {0, "succeeded"};
    return {result.error().status, result.error().description};
}

class StoreMessageFixture : public ::testing::Test {
protected:
    static constexpr const char* channel = "5f1c7a52-0d44-4a8e-9a51-7c1d1f5b0001";
    static constexpr const char* otherChannel = "5f1c7a52-0d44-4a8e-9a51-7c1d1f5b0002";

    void SetUp() override {
        auto opened = Store::open(databasePath());
        ASSERT_TRUE(opened) << opened.error().description;
        store = std::move(*opened);
        raw = std::make_unique<RawDatabase>(databasePath());
    }

    std::string databasePath() const { return (folder / "history.sqlite3").string(); }

    // An incoming chat line of bob, one second apart from the previous by default.
    MessageAppend line(std::string text, std::string scope = channel) {
        MessageAppend append;
        append.scope = std::move(scope);
        append.sender = "bob";
        append.text = std::move(text);
        append.time = timeAt(++clock);
        append.delivery = model::Delivery::received;
        return append;
    }
    static std::string timeAt(int seconds) {
        char text[32];
        std::snprintf(text, sizeof text, "2026-03-01T10:%02d:%02d.000Z", seconds / 60 % 60, seconds % 60);
        return text;
    }

    model::ChatMessage append(const MessageAppend& append) {
        auto stored = store->appendMessage(append);
        EXPECT_TRUE(stored) << stored.error().description;
        return stored.value_or(model::ChatMessage{});
    }
    std::int64_t appendText(const std::string& text, const std::string& scope = channel) {
        return append(line(text, scope)).id;
    }

    velkin::testing::TempDirectory folder;
    std::unique_ptr<Store> store;
    std::unique_ptr<RawDatabase> raw;
    int clock = 0;
};

}  // namespace velkin::store::testing
