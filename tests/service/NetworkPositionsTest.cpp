// The index of the service's networks by id follows a list that changes without a word to it.

#include "core/service/NetworkPositions.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velkin::service {
namespace {

struct Record {
    struct {
        std::string id;
    } config;
};

std::vector<std::shared_ptr<Record>> list(std::vector<std::string> ids) {
    std::vector<std::shared_ptr<Record>> made;
    for (auto& id : ids) made.push_back(std::make_shared<Record>(Record{{std::move(id)}}));
    return made;
}

// find gives an entry's place in the list as it stands, and the list's size on a miss, so "x"
// among three gives 3. Erasing the first record moves "c" from 2 to 1.
TEST(NetworkPositionsTest, FollowsTheListThroughRemovalsReordersAndReusedIds) {
    NetworkPositions positions;
    auto networks = list({"a", "b", "c"});
    EXPECT_EQ(positions.find("b", networks), 1u);
    EXPECT_EQ(positions.find("x", networks), 3u);
    networks.erase(networks.begin());
    EXPECT_EQ(positions.find("c", networks), 1u);
    EXPECT_EQ(positions.find("a", networks), 2u);
    networks = list({"c", "a"});
    EXPECT_EQ(positions.find("a", networks), 1u);
    EXPECT_EQ(positions.find("c", networks), 0u);
    // With the list empty, 0 is the size and so a miss, though the same number meant found just
    // above; callers have to compare with the size.
    networks.clear();
    EXPECT_EQ(positions.find("c", networks), 0u);
}

}  // namespace
}  // namespace velkin::service
