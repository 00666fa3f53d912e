#include "core/access/ClosingConnections.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using velkin::access::ClosingConnections;

TEST(ClosingConnectionsTest, TheOldestWaitEndsWhenANewcomerFindsEveryPlaceTaken) {
    ClosingConnections closing(3);
    std::vector<std::string> ended;
    std::vector<ClosingConnections::Ticket> tickets;
    // Each hook closes its connection, which leaves its place as a socket closing does.
    auto enter = [&](const std::string& name) {
        auto index = tickets.size();
        tickets.push_back(closing.enter([&, name, index] {
            ended.push_back(name);
            closing.leave(tickets[index]);
        }));
    };
    enter("a");
    enter("b");
    enter("c");
    EXPECT_TRUE(ended.empty());
    EXPECT_EQ(closing.size(), 3u);

    enter("d");
    EXPECT_EQ(ended, std::vector<std::string>{"a"});
    EXPECT_EQ(closing.size(), 3u);

    // A wait that ends by itself (the peer answered, or its second is up) frees its place:
    // the next newcomer ends none.
    closing.leave(tickets[2]);
    enter("e");
    EXPECT_EQ(ended, std::vector<std::string>{"a"});
    // An ended wait left again changes nothing; the oldest left is b.
    closing.leave(tickets[0]);
    EXPECT_EQ(closing.size(), 3u);
    enter("f");
    enter("g");
    EXPECT_EQ(ended, (std::vector<std::string>{"a", "b", "d"}));
    EXPECT_EQ(closing.size(), 3u);
    EXPECT_EQ(closing.places(), 3u);
}

}  // namespace
