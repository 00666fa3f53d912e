/*
 * Checks how an IRCMessageReference is drawn from a message: which tags, target and routing
 * nickname it takes, and which values it leaves out. Most tests send raw text through
 * IRCMessage::parse and hand the result to IRCMessageReference::of, while the rule tests call
 * validID, validAccount and validated directly. A value that fails its rule becomes an empty field
 * and the valid fields beside it are kept.
 */
#include "core/model/IRCMessageReference.h"

#include <gtest/gtest.h>

#include "core/model/IRCMessage.h"

namespace velkin::model {
namespace {

using AccountTag = IRCMessageReference::AccountTag;

// A line that does not parse fails the expectation and yields an empty reference, so the calling
// test can go on without dereferencing an empty optional.
IRCMessageReference referenceOf(std::string_view line, AccountTag accountTag = AccountTag::enabled) {
    auto message = IRCMessage::parse(line);
    EXPECT_TRUE(message) << line;
    return message ? IRCMessageReference::of(*message, accountTag) : IRCMessageReference{};
}

TEST(IRCMessageReference, ReadsTagsAndTarget) {
    // Both reply tags are present here, and the plain +reply wins: r1 is kept and r2 ignored.
    auto reference = referenceOf("@msgid=abc;+reply=r1;+draft/reply=r2;account=acct :n!u@h PRIVMSG #chan :hi");
    EXPECT_EQ(reference.serverId, "abc");
    EXPECT_EQ(reference.replyServerId, "r1");
    EXPECT_EQ(reference.serverAccount, "acct");
    EXPECT_EQ(reference.wireTarget, "#chan");
    EXPECT_FALSE(reference.routingNickname);

    EXPECT_EQ(referenceOf("@+draft/reply=r2 :n PRIVMSG #c :hi").replyServerId, "r2");
    EXPECT_FALSE(referenceOf("@account=acct :n PRIVMSG #c :hi", AccountTag::disabled).serverAccount);
    EXPECT_FALSE(referenceOf("PING").wireTarget);
}

TEST(IRCMessageReference, InvalidReplyDoesNotFallBackToDraftName) {
    // 1025 characters is one over the accepted length; substr(1) below cuts it to 1024, which
    // passes.
    const std::string longID(1025, 'a');
    auto reference = referenceOf("@+reply=" + longID + ";+draft/reply=r2 :n PRIVMSG #c :hi");
    EXPECT_FALSE(reference.replyServerId);
    EXPECT_EQ(referenceOf("@+reply=" + longID.substr(1) + " :n PRIVMSG #c :hi").replyServerId, longID.substr(1));
}

TEST(IRCMessageReference, DropsValuesThatFailTheirRules) {
    EXPECT_FALSE(IRCMessageReference::validID(std::string("a\u0007b")));
    EXPECT_FALSE(IRCMessageReference::validID(std::string("a\u200Bb")));
    EXPECT_FALSE(IRCMessageReference::validID(std::string()));
    EXPECT_EQ(IRCMessageReference::validID(std::string("id with space")), "id with space");

    // U+2028 and U+00A0 are refused just as the ASCII space and tab are, and 129 characters is one
    // too many.
    for (const std::string& account : std::vector<std::string>{"*", "", "a b", "a\tb", "a\u2028b", "a\u00A0b", std::string(129, 'a')})
        EXPECT_FALSE(IRCMessageReference::validAccount(account)) << account;
    EXPECT_EQ(IRCMessageReference::validAccount(std::string(128, 'a')), std::string(128, 'a'));
    EXPECT_EQ(IRCMessageReference::validAccount(std::string("Ünïcode")), "Ünïcode");

    // Four of the five values fail: an empty reply ID, the "*" account, a target of 201 characters
    // and a nickname that starts with a digit. The valid "id" survives alone.
    auto reference = IRCMessageReference::validated("id", "", "*", std::string(201, 'c'), "9nick");
    EXPECT_EQ(reference, (IRCMessageReference{"id", std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
    reference = IRCMessageReference::validated(std::nullopt, "r", "acct", std::string(200, 'c'), "nick");
    EXPECT_EQ(reference, (IRCMessageReference{std::nullopt, "r", "acct", std::string(200, 'c'), "nick"}));
}

TEST(IRCMessageReference, KeepsAValidRoutingNickname) {
    auto message = IRCMessage::parse(":n PRIVMSG me :hi");
    ASSERT_TRUE(message);
    // Parsing leaves routingNickname empty, so the test sets it by hand before taking the
    // reference.
    message->routingNickname = "Friend";
    EXPECT_EQ(IRCMessageReference::of(*message, AccountTag::enabled).routingNickname, "Friend");
    message->routingNickname = "bad nick";
    EXPECT_FALSE(IRCMessageReference::of(*message, AccountTag::enabled).routingNickname);
}

}  // namespace
}  // namespace velkin::model
