/*
 * Checks the rules that decide whether a message may be edited, reacted to or redacted, and the
 * keys that identify who reacted and what was asked. The validators are tried at their limits, one
 * step inside and one step outside. Actor keys and fingerprints are compared with fixed strings,
 * so a change in folding, escaping or the fields that go in shows up here. The permission test
 * starts from a case that is allowed and spoils one condition at a time.
 */
#include "core/model/MessageInteractions.h"

#include <gtest/gtest.h>

namespace velkin::model {
namespace {

namespace rules = MessageInteractions;

TEST(MessageInteractions, EditTextRule) {
    EXPECT_TRUE(rules::validateEdit(std::string(4000, 'x')));
    EXPECT_TRUE(rules::validateEdit("a\tb"));
    // The limit is inclusive: 4000 passes and 4001 fails, with a message of its own rather than
    // the general one below.
    EXPECT_EQ(rules::validateEdit(std::string(4001, 'x')).error().description, "The edited message is too long.");
    // The length 3 is needed for the text with NUL: built from the pointer alone, the view would
    // end at the NUL and hold just "a".
    for (std::string_view bad : {std::string_view(""), std::string_view("a\r\nb"), std::string_view("a\0b", 3)})
        EXPECT_EQ(rules::validateEdit(bad).error().description,
                  "Message must contain text without NUL or line breaks.");
}

TEST(MessageInteractions, ReactionRule) {
    // Length is not simply counted in bytes: the joined family emoji takes 18 bytes (4+3+4+3+4)
    // and passes, while 17 letters fail. Sixteen emoji of 4 bytes give exactly 64 bytes and pass;
    // one more letter makes 17 characters and 65 bytes. U+200D is accepted inside a sequence but
    // not as the whole reaction.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"👍", true},
        {"\u2764\uFE0F", true},
        {"👨\u200D👩\u200D👧", true},
        {std::string(16, 'a'), true},
        {std::string(17, 'a'), false},
        {"\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600"
         "\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600", true},  // 64 bytes
        {"\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600"
         "\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600a", false},
        {"", false},
        {"   ", false},
        {"\u200D", false},
        {"a\u202Eb", false},
        {"a\u2028", false},
        {"a\x01", false},
    };
    for (const auto& [value, accepted] : cases) EXPECT_EQ(bool(rules::validateReaction(value)), accepted) << value;
}

TEST(MessageInteractions, ReasonAndIdentityParts) {
    EXPECT_TRUE(MessageRedactions::validateReason(std::nullopt));
    EXPECT_TRUE(MessageRedactions::validateReason(""));
    EXPECT_TRUE(MessageRedactions::validateReason(std::string(300, 'r')));
    // Up to 300 is allowed, and both no reason and an empty one pass. A tab is refused here,
    // though the edit rule accepts it.
    EXPECT_FALSE(MessageRedactions::validateReason(std::string(301, 'r')));
    EXPECT_FALSE(MessageRedactions::validateReason("a\tb"));
    EXPECT_FALSE(rules::identityPart("", 10));
    EXPECT_FALSE(rules::identityPart("a b", 10));
    // The second argument is an inclusive maximum: ten letters fit a limit of 10, eleven don't.
    EXPECT_TRUE(rules::identityPart(std::string(10, 'a'), 10));
    EXPECT_FALSE(rules::identityPart(std::string(11, 'a'), 10));
}

TEST(MessageInteractions, ActorKeys) {
    // Reduces the actor to its key, so that an identity without a usable actor can be compared
    // with nullopt.
    const auto key = [](IRCUserIdentity identity, IRCCaseMapping mapping = IRCCaseMapping::rfc1459) {
        auto actor = MessageReactionActor::of(identity, mapping);
        return actor ? std::optional<std::string>(actor->key) : std::nullopt;
    };
    EXPECT_EQ(key({"Alice", "u", "h", "alice"}), R"(["account","alice"])");
    // The account alone decides when there is one: another nick with no user or host still gives
    // the same key as the line above.
    EXPECT_EQ(key({"Other", std::nullopt, std::nullopt, "alice"}), R"(["account","alice"])");
    // Without an account the key comes from nick, user and host. Under the rfc1459 mapping "[" and
    // "]" fold to "{" and "}", and the host is lowered, but the user keeps its case. The next line
    // shows that an account of "*" counts as none.
    EXPECT_EQ(key({"Al[ice]", "User", "Host.Example/x", std::nullopt}), R"(["prefix","al{ice}","User","host.example\/x"])");
    EXPECT_EQ(key({"AL{ICE}", "User", "host.example/x", "*"}), R"(["prefix","al{ice}","User","host.example\/x"])");
    EXPECT_NE(key({"a", "User", "h", std::nullopt}), key({"a", "user", "h", std::nullopt}));
    // The fallback needs all three parts. With the user or the host missing there is no key,
    // rather than a partial one that could match someone else.
    EXPECT_EQ(key({"a", std::nullopt, "h", std::nullopt}), std::nullopt);
    EXPECT_EQ(key({"a", "u", std::nullopt, std::nullopt}), std::nullopt);
    EXPECT_EQ(key({"bad nick", "u", "h", std::nullopt}), std::nullopt);
    EXPECT_EQ(key({"é", "ü", "h", std::nullopt}), R"(["prefix","é","ü","h"])");
}

TEST(MessageInteractions, FingerprintsAreGolden) {
    MessageInteractionIntent reactionIntent{"c1", "#c", 42, MessageInteractionIntent::Kind::reaction, "👍", true,
                                            R"(["account","alice"])"};
    // The fixed value guards the fields and their encoding: a change to either would make new
    // fingerprints differ from those computed before.
    EXPECT_EQ(reactionIntent.fingerprint(), "rPbrV9qjs6skVs+SsERaQInK3SNtm7HGBReJVgbK9xk=");
    auto otherClient = reactionIntent;
    otherClient.clientId = "c2";
    // The clientId stays out of the fingerprint, while active is part of it: withdrawing a
    // reaction must not look the same as giving it.
    EXPECT_EQ(otherClient.fingerprint(), reactionIntent.fingerprint());
    auto withdrawal = reactionIntent;
    withdrawal.active = false;
    EXPECT_NE(withdrawal.fingerprint(), reactionIntent.fingerprint());

    MessageInteractionIntent redaction{"c3", "#c", 42, MessageInteractionIntent::Kind::redaction, "", std::nullopt,
                                       "server-authorized"};
    EXPECT_EQ(redaction.fingerprint(), "vrLkwiwQu9LXLx2Pcb8GSie/JtjQX2oXjyrLLxFBg+g=");
}

TEST(MessageInteractions, StatesKindsAndTimes) {
    EXPECT_EQ(receiptStateFromString("applied"), MessageInteractionReceiptState::applied);
    // Names are matched exactly, including case.
    EXPECT_EQ(receiptStateFromString("Applied"), std::nullopt);
    EXPECT_EQ(intentKindFromString("redaction"), MessageInteractionIntent::Kind::redaction);
    EXPECT_EQ(intentKindFromString("delete"), std::nullopt);
    EXPECT_TRUE(rules::date("2026-12-14T05:51:54.123Z"));
    // Fractions of a second are optional. The text refused below has a space in place of "T" and
    // no "Z".
    EXPECT_TRUE(rules::date("2026-12-14T05:51:54Z"));
    EXPECT_FALSE(rules::date("2026-12-14 05:51:54"));
}

TEST(MessageInteractions, EditPermission) {
    MessageInteractionTarget target;
    target.message.text = "hello";
    target.serverAccount = "alice";
    MessageInteractionContext context;
    context.account = "alice";
    context.isChannel = true;
    context.canEdit = true;
    // This is the allowed baseline; the variants below are copies of it with one thing changed.
    EXPECT_TRUE(rules::canEdit(target, context));

    auto privateContext = context;
    privateContext.isChannel = false;
    EXPECT_FALSE(rules::canEdit(target, privateContext));
    auto multiLine = target;
    multiLine.message.text = "a\nb";
    EXPECT_FALSE(rules::canEdit(multiLine, context));
    auto noAccount = target;
    noAccount.serverAccount.reset();
    EXPECT_FALSE(rules::canEdit(noAccount, context));
    auto otherCase = target;
    // Accounts are compared letter for letter here, so a mere difference in case denies the edit.
    otherCase.serverAccount = "Alice";
    EXPECT_FALSE(rules::canEdit(otherCase, context));
}

}  // namespace
}  // namespace velkin::model
