// The user's own nickname change on the manual clock: each way it ends, what is reported, and
// that a change that ended is never ended again by what belonged to it.

#include "core/irc/IRCNicknameChange.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace velkin::irc {
namespace {

class IRCNicknameChangeTest : public ::testing::Test {
protected:
    platform::Loop loop{platform::Loop::Time::manual};
    std::vector<std::string> reported;
    IRCNicknameChange change{loop, [this](const std::string& text) { reported.push_back(text); }};

    std::optional<Status> settled;
    std::uint64_t begin(std::string nickname) {
        auto [future, number] = change.begin(std::move(nickname));
        future.onSettled([this](Status s) { settled = std::move(s); });
        return number;
    }
    static bool foldedSame(std::string_view a, std::string_view b) {
        return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
                   return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
               });
    }
};

TEST_F(IRCNicknameChangeTest, UnansweredChangeFailsAndIsReportedOnceItsTimeIsUp) {
    (void)begin("maya");
    EXPECT_TRUE(change.waiting());
    loop.advance(IRCNicknameChange::confirmationTime - std::chrono::milliseconds(1));
    loop.runReady();
    EXPECT_FALSE(settled);
    loop.advance(std::chrono::milliseconds(1));
    loop.runReady();
    const std::string text = "The server did not confirm the nickname change. Check your current nickname before retrying.";
    ASSERT_TRUE(settled && !*settled);
    EXPECT_EQ(settled->error().status, 504);
    EXPECT_EQ(settled->error().description, text);
    EXPECT_EQ(reported, std::vector<std::string>{text});
    EXPECT_FALSE(change.waiting());
}

// A refusal is reported whether or not a change waits: the user may have typed NICK.
TEST_F(IRCNicknameChangeTest, RefusalEndsTheWaitingChangeAndIsReportedEvenWithoutOne) {
    (void)begin("maya");
    change.refused("447");
    loop.runReady();
    const std::string channelText =
        "The IRC server refused the nickname change (447): a channel you are in does not allow nickname changes.";
    ASSERT_TRUE(settled && !*settled);
    EXPECT_EQ(settled->error().status, 409);
    EXPECT_EQ(settled->error().description, channelText);
    change.refused("433");
    EXPECT_EQ(reported, (std::vector<std::string>{
                            channelText, "The IRC server refused the nickname change (433). Choose another nickname."}));
    // The time-out of the refused change goes with it.
    loop.advance(IRCNicknameChange::confirmationTime);
    loop.runReady();
    EXPECT_EQ(reported.size(), 2u);
}

TEST_F(IRCNicknameChangeTest, OwnNicknameEndsTheChangeAndRunsAcceptedFirstOnlyForTheNicknameAsked) {
    (void)begin("Maya");
    bool acceptedBeforeSettled = false;
    change.ownNicknameChanged("maya", foldedSame, [&] { acceptedBeforeSettled = !settled; });
    loop.runReady();
    EXPECT_TRUE(acceptedBeforeSettled);
    ASSERT_TRUE(settled);
    EXPECT_TRUE(*settled);

    settled.reset();
    (void)begin("nora");
    bool accepted = false;
    change.ownNicknameChanged("nora_", foldedSame, [&] { accepted = true; });
    loop.runReady();
    EXPECT_FALSE(accepted);
    ASSERT_TRUE(settled && !*settled);
    EXPECT_EQ(settled->error().status, 409);
    EXPECT_TRUE(reported.empty());
}

// A write failure of an earlier change does not end a later one; the end of the connection does.
TEST_F(IRCNicknameChangeTest, WriteFailureEndsOnlyItsOwnChangeAndTheConnectionEndsAny) {
    const auto first = begin("maya");
    change.ownNicknameChanged("maya", foldedSame, [] {});
    loop.runReady();
    settled.reset();
    const auto second = begin("nora");
    change.writeFailed(first);
    loop.runReady();
    EXPECT_FALSE(settled);
    EXPECT_TRUE(change.waiting());
    change.connectionEnded();
    loop.runReady();
    ASSERT_TRUE(settled && !*settled);
    EXPECT_EQ(settled->error().status, 503);
    settled.reset();
    (void)begin("ola");
    change.writeFailed(second);
    EXPECT_TRUE(change.waiting());
}

}  // namespace
}  // namespace velkin::irc
