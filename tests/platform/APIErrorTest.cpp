/*
 * Pins how TRY unwraps a Result or a Status inside a function that itself returns one. Three
 * helpers supply a success or a failure on demand, each with its own status number so that a test
 * can tell whose error came out. The lambdas apply TRY to temporaries, a move-only value and a
 * named constant.
 */
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "core/platform/APIError.h"

namespace velkin::platform {
namespace {

Result<int> parsed(bool good) {
    if (!good) return APIError{400, "Not a number."};
    return 7;
}

Status checked(bool good) {
    if (!good) return APIError{409, "Not now."};
    return {};
}

Result<std::unique_ptr<int>> owned(bool good) {
    if (!good) return APIError{404, "Nothing here."};
    return std::make_unique<int>(3);
}

TEST(TryTest, GivesTheValueOrReturnsTheErrorUnchanged) {
    auto doubled = [](bool good) -> Result<int> { return TRY(parsed(good)) * 2; };
    EXPECT_EQ(doubled(true).value(), 14);
    EXPECT_EQ(doubled(false).error().status, 400);
    EXPECT_EQ(doubled(false).error().description, "Not a number.");

    // A Status gives nothing; its error leaves a function of another result type.
    int reached = 0;
    auto afterCheck = [&](bool good) -> Result<std::string> {
        TRY(checked(good));
        ++reached;
        return "done";
    };
    EXPECT_EQ(afterCheck(true).value(), "done");
    EXPECT_EQ(afterCheck(false).error().description, "Not now.");
    // Both calls ran, but only the successful one got past TRY.
    EXPECT_EQ(reached, 1);
}

TEST(TryTest, MovesOnlyValuesOutAndReadsNamedResults) {
    auto read = [](bool good) -> Result<int> {
        auto pointer = TRY(owned(good));
        return *pointer;
    };
    EXPECT_EQ(read(true).value(), 3);
    EXPECT_EQ(read(false).error().status, 404);

    const Result<int> kept = parsed(true);
    auto copied = [&]() -> Status {
        // kept is const and is read again below, so TRY must leave it intact.
        EXPECT_EQ(TRY(kept), 7);
        return {};
    };
    EXPECT_TRUE(copied());
    EXPECT_EQ(kept.value(), 7);

    // The first failure of a nested use is the one returned.
    auto nested = [](bool inner, bool outer) -> Result<int> {
        // The inner value 7 makes the comparison true, so the outer call succeeds too.
        return TRY(parsed(outer && TRY(parsed(inner)) == 7));
    };
    EXPECT_EQ(nested(true, true).value(), 7);
    EXPECT_EQ(nested(false, true).error().status, 400);
}

}  // namespace
}  // namespace velkin::platform
