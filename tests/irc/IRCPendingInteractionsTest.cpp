// Message actions waiting for their echo, on the manual clock: each ends once, by its label,
// and what belonged to an action that ended touches no other.

#include "core/irc/IRCPendingInteractions.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace velkin::irc {
namespace {

class IRCPendingInteractionsTest : public ::testing::Test {
protected:
    platform::Loop loop{platform::Loop::Time::manual};
    IRCPendingInteractions pending{loop};
    std::map<std::string, Result<model::ChatMessage>> settled;

    void add(const std::string& label, std::int64_t messageId) {
        // A second settling of the same label would overwrite the first in the map, so an action
        // that ended twice shows up as a changed status.
        pending.add(label, {"#velkin", messageId, {}, "actor"})
            .onSettled([this, label](Result<model::ChatMessage> r) { settled.insert_or_assign(label, std::move(r)); });
    }
    // Gives 0 for success and the error's status otherwise. A label that has not settled makes
    // at() throw, so a test cannot mistake it for a success.
    int status(const std::string& label) const {
        const auto& r = settled.at(label);
        return r ? 0 : r.error().status;
    }
};

TEST_F(IRCPendingInteractionsTest, EachActionEndsOnceByItsLabel) {
    add("a", 1);
    // The gap sets the two deadlines apart: the time-out of "a" falls four seconds before that of
    // "b".
    loop.advance(std::chrono::seconds(4));
    add("b", 2);
    ASSERT_NE(pending.find("b"), nullptr);
    EXPECT_EQ(pending.find("b")->messageId, 2);
    EXPECT_EQ(pending.find("c"), nullptr);

    model::ChatMessage echoed;
    echoed.id = 2;
    pending.finish("b", echoed);
    // The action left with finish, so this failure finds nothing to end and cannot turn the
    // success into a 503.
    pending.writeFailed("b");  // too late: it ended
    loop.runReady();
    EXPECT_EQ(status("b"), 0);
    EXPECT_EQ(settled.at("b")->id, 2);

    // "a" times out at its own time; "b"'s time-out went with it.
    loop.advance(IRCPendingInteractions::confirmationTime - std::chrono::seconds(4));
    loop.runReady();
    EXPECT_EQ(status("a"), 504);
    EXPECT_TRUE(pending.empty());
    // This passes the moment "b" would have timed out. Its status must still be 0, not 504.
    loop.advance(IRCPendingInteractions::confirmationTime);
    loop.runReady();
    EXPECT_EQ(status("b"), 0);
}

TEST_F(IRCPendingInteractionsTest, AWriteFailureOrTheConnectionChangingEndsThemUnconfirmed) {
    add("a", 1);
    add("b", 2);
    add("c", 3);
    // Only the action with this label ends; the other two go on waiting until the connection
    // changes.
    pending.writeFailed("a");
    loop.runReady();
    EXPECT_EQ(status("a"), 503);
    EXPECT_EQ(pending.size(), 2u);
    pending.connectionChanged();
    loop.runReady();
    EXPECT_EQ(status("b"), 503);
    EXPECT_EQ(status("c"), 503);
    EXPECT_EQ(settled.at("c").error().description,
              "The connection changed before confirming this message action. Refresh before trying again.");
    EXPECT_TRUE(pending.empty());
}

TEST_F(IRCPendingInteractionsTest, FullAtTheMaximum) {
    for (std::size_t i = 0; i < IRCPendingInteractions::maximum; ++i) {
        // Checked before each add, so the record may report itself full only after the last one,
        // not one too early.
        EXPECT_FALSE(pending.full());
        add("label " + std::to_string(i), std::int64_t(i));
    }
    EXPECT_TRUE(pending.full());
    // An error ends an action just as an echo does, and the place is free at once, before the loop
    // has run.
    pending.finish("label 0", APIError{409, "refused"});
    EXPECT_FALSE(pending.full());
}

}  // namespace
}  // namespace velkin::irc
