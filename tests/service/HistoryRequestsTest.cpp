/*
 * Compares the replies written directly from history structures with the same data built as a JSON
 * value and then serialized. A set of read states is generated first; each is checked alone and
 * then inside a page whose flags and lines vary with its number. Everything runs once per slash
 * mode, and equality is on whole strings, so key order and escaping count too.
 */
#include "core/service/HistoryRequests.h"

#include <limits>

#include <gtest/gtest.h>

#include "core/platform/JSON.h"
#include "core/service/BouncerState.h"
#include "support/MessageReference.h"
#include "support/StateReference.h"

namespace velkin::service {
namespace {

namespace bj = boost::json;

// The page built as one value, as it was once written: the reference for the writer's bytes.
bj::value historyPageReference(const store::HistoryPage& page) {
    // Boost.JSON keeps keys in insertion order, so the order of these assignments is part of the
    // expected bytes.
    bj::object object;
    object["apiVersion"] = page.apiVersion;
    object["conversationId"] = page.conversationId;
    bj::array messages;
    for (const auto& message : page.messages) messages.push_back(velkin::testing::referenceJSON(message));
    object["messages"] = std::move(messages);
    object["hasMoreBefore"] = page.hasMoreBefore;
    object["hasMoreAfter"] = page.hasMoreAfter;
    object["readState"] = velkin::testing::referenceJSON(page.readState);
    return object;
}

// A history page and a read mark's answer are written straight from their fields: their
// bytes are those of the value built whole and serialized, with slashes plain or escaped,
// for texts that need escaping, absent and present counts, extreme numbers, no lines and
// many.
TEST(HistoryRequestsTest, WrittenRepliesMatchTheSerializedValueByteForByte) {
    // The explicit length of 10 keeps the text after the embedded nul, which a plain literal would
    // cut off. The last entry is not valid UTF-8.
    const std::vector<std::string> awkward = {"",           "\"quoted\"", "back\\slash", "a/b//c</script>",
                                              std::string("nul\0ctl\x01\x1f\x7f", 10), "tab\tnew\nline\r\f\b",
                                              "\U0001F600 caf\u00e9", "\xff\xfe bad \xc3"};
    auto text = [&](std::size_t i) { return awkward[i % awkward.size()]; };
    // Odd numbers give a value, even ones none: 3 gives 21, 4 gives nothing.
    auto count = [](std::size_t i) { return i % 2 ? std::optional(std::int64_t(i) * 7) : std::nullopt; };

    std::vector<store::ReadState> states;
    // The added "/" puts a slash in each id, even where the text is empty. Counts taken from r and
    // r + 1 are never both present, and the shift by 40 exceeds 32 bits from r = 1 on.
    for (std::size_t r = 0; r < 24; ++r)
        states.push_back(store::ReadState{text(r) + "/" + std::to_string(r), std::int64_t(r), count(r),
                                          -std::int64_t(r), std::int64_t(r) << 40, std::int64_t(r) + 3, count(r + 1),
                                          count(r / 2)});
    // Both ends of the 64-bit range, plus counts that are present but zero and must not be
    // confused with absent ones.
    states.push_back(store::ReadState{"extremes", std::numeric_limits<std::int64_t>::max(),
                                      std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::min(),
                                      0, std::numeric_limits<std::int64_t>::max(), 0, 0});

    for (const auto slash : {platform::json::Slash::plain, platform::json::Slash::escaped}) {
        for (std::size_t r = 0; r < states.size(); ++r) {
            SCOPED_TRACE(r);
            EXPECT_EQ(serializedReadState(states[r], slash), platform::json::serialize(velkin::testing::referenceJSON(states[r]), slash));

            store::HistoryPage page;
            page.conversationId = text(r + 3);
            page.hasMoreBefore = r % 2;
            page.hasMoreAfter = r % 3 == 0;
            page.readState = states[r];
            // The number of lines jumps about: none for r = 0, 8 for r = 7 (49 % 41) and 40, the
            // largest possible, for r = 9.
            for (std::size_t m = 0; m < r * r % 41; ++m) {
                model::ChatMessage message;
                message.id = std::int64_t(m) + 1;
                if (m % 3) message.clientId = text(m);
                message.sender = text(m + 1);
                message.text = text(m + 2);
                message.time = "2026-12-14T09:00:00.000Z";
                message.outgoing = m % 2;
                message.delivery = model::Delivery::received;
                message.mention = m % 4 == 1;
                if (m % 5 == 2) message.kind = model::MessageKind::notice;
                page.messages.push_back(message);
            }
            EXPECT_EQ(serializedHistoryPage(page, slash), platform::json::serialize(historyPageReference(page), slash));
        }
    }
}

}  // namespace
}  // namespace velkin::service
