/*
 * Tests how a bounded set of clean-up previews admits, holds, finds and drops its entries. The
 * capacity test asks for admission before each hold, and a later admission makes room by letting
 * expired entries go, unless work on them is still under way. Lookup is checked against the
 * caller, the expiry and the counting state. Time is passed in as an argument, so expiry is tested
 * without waiting.
 */
#include "core/service/HistoryStoragePreviews.h"

#include <gtest/gtest.h>

namespace velkin::service {
namespace {

using Session = HistoryStoragePreviews::Session;

// A fixed instant, 50 years of 365 days past the clock's epoch, so expiry times come out the same
// on each run.
const platform::WallTime start = platform::WallTime{} + std::chrono::hours(24 * 365 * 50);

std::shared_ptr<Session> session(int number, platform::WallTime expires, std::string principal = "local") {
    auto held = std::make_shared<Session>();
    held->preview.previewId = "preview-" + std::to_string(number);
    held->preview.expires = expires;
    held->principal = std::move(principal);
    return held;
}

// A preview's state and whether it stays held once it expired.
struct HeldCase {
    std::string name;
    bool counting, started, finished;
    bool outlivesExpiry;
    friend void PrintTo(const HeldCase& c, std::ostream* out) { *out << c.name; }
};

class HistoryStoragePreviewsTest : public ::testing::TestWithParam<HeldCase> {};

// A full map of expired previews in one state: only those still counting or cleaning up
// keep their places.
TEST_P(HistoryStoragePreviewsTest, ExpiredPreviewsLeaveUnlessTheyCountOrCleanUp) {
    const auto& c = GetParam();
    HistoryStoragePreviews previews;
    for (std::size_t i = 0; i < HistoryStoragePreviews::maximum; ++i) {
        ASSERT_TRUE(previews.admit(start));
        auto held = session(static_cast<int>(i), start + std::chrono::seconds(1));
        // The flags are set before the hold because `std::move` gives up this pointer there.
        held->counting = c.counting;
        held->started = c.started;
        held->finished = c.finished;
        previews.hold(std::move(held));
    }
    // At `start` the entries have a second left, so the full map has nothing to let go and
    // refuses.
    EXPECT_FALSE(previews.admit(start));
    const auto later = start + HistoryStoragePreviews::lifetime;
    auto admitted = previews.admit(later);
    EXPECT_EQ(admitted.has_value(), !c.outlivesExpiry);
    if (c.outlivesExpiry) {
        EXPECT_EQ(admitted.error().status, 429);
        EXPECT_EQ(admitted.error().description, "Too many history previews. Try again shortly.");
    }
}

INSTANTIATE_TEST_SUITE_P(States, HistoryStoragePreviewsTest,
                         ::testing::ValuesIn(std::vector<HeldCase>{
                             {"counted", false, false, false, false},
                             {"counting", true, false, false, true},
                             {"cleaningUp", false, true, false, true},
                             {"cleanedUp", false, true, true, false},
                         }),
                         [](const auto& info) { return info.param.name; });

TEST(HistoryStoragePreviewsFindTest, OnlyItsCallerFindsACountedLivePreview) {
    HistoryStoragePreviews previews;
    const auto expires = start + HistoryStoragePreviews::lifetime;
    previews.hold(session(1, expires));
    auto counting = session(2, expires);
    counting->counting = true;
    previews.hold(counting);

    EXPECT_NE(previews.find("preview-1", "local", start), nullptr);
    EXPECT_EQ(previews.find("preview-1", "other", start), nullptr);
    // The expiry instant itself already counts as expired: a preview is live strictly before
    // `expires`.
    EXPECT_EQ(previews.find("preview-1", "local", expires), nullptr);
    // The id and the caller match and time is left; counting alone hides it.
    EXPECT_EQ(previews.find("preview-2", "local", start), nullptr);
    EXPECT_EQ(previews.find("preview-3", "local", start), nullptr);
    previews.drop("preview-1");
    EXPECT_EQ(previews.find("preview-1", "local", start), nullptr);
}

}  // namespace
}  // namespace velkin::service
