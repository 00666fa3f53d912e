#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/model/LightweightFormatting.h"

namespace velkin::model {
namespace {

struct FenceCase {
    std::string line;
    std::optional<std::string> language;
};

class LightweightFormattingFenceTest : public ::testing::TestWithParam<FenceCase> {};

TEST_P(LightweightFormattingFenceTest, RecognisesOpeningFences) {
    EXPECT_EQ(LightweightFormatting::fence(GetParam().line), GetParam().language) << GetParam().line;
}

INSTANTIATE_TEST_SUITE_P(
    Lines, LightweightFormattingFenceTest,
    ::testing::Values(FenceCase{"```", ""}, FenceCase{"```c++", "c++"}, FenceCase{"```objective-c.v2_#", "objective-c.v2_#"},
                      FenceCase{"```" + std::string(32, 'a'), std::string(32, 'a')},
                      FenceCase{"```" + std::string(33, 'a'), std::nullopt}, FenceCase{"``` cpp", std::nullopt},
                      FenceCase{"```cpp ", std::nullopt}, FenceCase{"``", std::nullopt},
                      FenceCase{" ```", std::nullopt}, FenceCase{"```caf\xc3\xa9", std::nullopt}));

ChatMessage said(std::string sender, std::string time, std::string text = "x") {
    ChatMessage message;
    message.sender = std::move(sender);
    message.time = std::move(time);
    message.text = std::move(text);
    message.delivery = "received";
    return message;
}

TEST(LightweightFormattingTest, CompatibleWithinFiveSecondsOfTheSameAuthor) {
    auto first = said("bob", "2026-03-01T10:00:00.000Z");
    EXPECT_TRUE(LightweightFormatting::compatible(first, said("bob", "2026-03-01T10:00:05.000Z")));
    EXPECT_TRUE(LightweightFormatting::compatible(first, said("bob", "2026-03-01T10:00:00Z")));
    EXPECT_FALSE(LightweightFormatting::compatible(first, said("bob", "2026-03-01T10:00:05.001Z")));
    EXPECT_FALSE(LightweightFormatting::compatible(first, said("bob", "2026-03-01T09:59:59.999Z")));
    EXPECT_FALSE(LightweightFormatting::compatible(first, said("Bob", "2026-03-01T10:00:01.000Z")));
    EXPECT_FALSE(LightweightFormatting::compatible(first, said("bob", "yesterday")));
    EXPECT_FALSE(LightweightFormatting::compatible(first, said("bob", "2026-03-01T10:00:01.000Z", "\x01" "ACTION x\x01")));

    auto own = said("bob", "2026-03-01T10:00:01.000Z");
    own.outgoing = true;
    EXPECT_FALSE(LightweightFormatting::compatible(first, own));
    auto notice = said("bob", "2026-03-01T10:00:01.000Z");
    notice.kind = "notice";
    EXPECT_FALSE(LightweightFormatting::compatible(first, notice));
}

}  // namespace
}  // namespace velkin::model
