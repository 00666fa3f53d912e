/*
 * Checks the translation between message actions (edit, reaction, redaction) and IRC lines in both
 * directions. Action::line writes an action for a target and label, or refuses with a status and a
 * sentence; Action::read takes a parsed IRCMessage and gives an action or nothing. Edits and
 * reactions travel in the tags of a TAGMSG, redactions as parameters of REDACT, so they meet
 * different escaping rules and length limits. The tests compare whole lines, exact sentences and
 * sizes on both sides of a limit.
 */
#include "core/model/IRCMessageInteraction.h"

#include <gtest/gtest.h>

#include "core/model/IRCMessage.h"

namespace velkin::model {
namespace {

using Action = IRCMessageInteraction;

// A line that does not parse and a line that carries no action both give nullopt, so the table
// below does not tell them apart.
std::optional<Action> readLine(std::string_view line) {
    auto message = IRCMessage::parse(line);
    if (!message) return std::nullopt;
    return Action::read(*message);
}

Action edit(std::string id, std::string text) { return Action{Action::Edit{std::move(id), std::move(text)}}; }
Action reaction(std::string id, std::string value, bool active) {
    return Action{Action::Reaction{std::move(id), std::move(value), active}};
}
// An absent reason and an empty one are different values. Both are written as a line without a
// reason, but reading a line that ends in a bare colon gives the empty one.
Action redact(std::string id, std::optional<std::string> reason) {
    return Action{Action::Redact{std::move(id), std::move(reason)}};
}

TEST(IRCMessageInteraction, WritesTheDocumentedLines) {
    struct Case {
        Action action;
        std::string target;
        std::string line;
    };
    // Tag values are escaped: a semicolon becomes \: and a space \s, so see; you is sent as
    // see\:\syou. A backslash is doubled, which in the last row turns a\;b into a\\\:b. The label
    // comes after the other tags.
    const std::vector<Case> cases = {
        {edit("abc", "see; you"), "#chan", "@+draft/edit=abc;+draft/edit-text=see\\:\\syou;label=L TAGMSG #chan"},
        {reaction("abc", "ok", false), "#chan", "@+draft/unreact=ok;+reply=abc;label=L TAGMSG #chan"},
        {reaction("abc", "ok", true), "#chan", "@+draft/react=ok;+reply=abc;label=L TAGMSG #chan"},
        {redact("abc", "spam link"), "#chan", "@label=L REDACT #chan abc :spam link"},
        {redact("abc", std::nullopt), "#chan", "@label=L REDACT #chan abc"},
        {redact("abc", ""), "#chan", "@label=L REDACT #chan abc"},
        {edit("a\\;b", "x"), "#c", "@+draft/edit=a\\\\\\:b;+draft/edit-text=x;label=L TAGMSG #c"},
    };
    for (const auto& c : cases) {
        auto line = c.action.line(c.target, "L");
        ASSERT_TRUE(line) << c.line;
        EXPECT_EQ(*line, c.line);
    }
}

TEST(IRCMessageInteraction, RefusesWhatCannotBeSent) {
    struct Case {
        Action action;
        std::string target;
        int status;
        std::string sentence;
    };
    const std::string tagLimit = "This message action exceeds the IRC tag limit.";
    // The first row has both an empty id and a reason over 300 bytes, and its 409 shows that the
    // id is checked first. A space in a redaction id or target is refused because it would split
    // the parameter. The last row makes 513 bytes with TAGMSG and CR LF, and gets the tag limit
    // sentence although its tags are short.
    const std::vector<Case> cases = {
        {redact("", std::string(400, 'x')), "#c", 409, "This message has no usable server identity."},
        {edit(std::string(1025, 'a'), "x"), "#c", 409, "This message has no usable server identity."},
        {reaction("a\x01", "ok", true), "#c", 409, "This message has no usable server identity."},
        {edit("abc", "a\nb"), "#c", 400, "Message must contain text without NUL or line breaks."},
        {reaction("abc", std::string(17, 'a'), true), "#c", 400,
         "Choose a reaction of up to 16 characters and 64 bytes without control characters."},
        {redact("abc", "a\tb"), "#c", 400, "Use a deletion reason of up to 300 bytes without control characters."},
        {redact("a b", std::nullopt), "#c", 400, "Invalid deletion target."},
        {redact("abc", std::nullopt), "", 400, "Invalid deletion target."},
        {redact("abc", std::nullopt), "#a b", 400, "Invalid deletion target."},
        {redact("abc", std::nullopt), "#" + std::string(200, 'c'), 400, "Invalid deletion target."},
        {edit("abc", "x"), std::string(504, 'c'), 400, tagLimit},
    };
    for (const auto& c : cases) {
        auto line = c.action.line(c.target, "L");
        ASSERT_FALSE(line) << c.sentence;
        EXPECT_EQ(line.error().status, c.status);
        EXPECT_EQ(line.error().description, c.sentence);
    }
}

TEST(IRCMessageInteraction, LimitsAreExact) {
    // "+draft/edit=abc;+draft/edit-text=" (34) + text + ";label=L" (8) joined tags.
    const std::string label = "L";
    // The fixed part is 41 bytes, which leaves 4053 for the text. That is 2026 spaces at two bytes
    // each once escaped, plus one x for the odd byte. The text itself is only 2027 bytes long, so
    // the tag limit alone refuses the extra x.
    const std::size_t fixed = std::string("+draft/edit=abc;+draft/edit-text=;label=L").size();
    EXPECT_TRUE(edit("abc", std::string(4000, 'x')).line("#c", label));
    // Escaped spaces double in size: 2047 spaces are 4094 bytes of tags with the rest.
    const std::size_t room = 4094 - fixed;
    std::string text(room / 2, ' ');
    text += std::string(room % 2, 'x');
    EXPECT_TRUE(edit("abc", text).line("#c", label));
    EXPECT_FALSE(edit("abc", text + "x").line("#c", label));

    // "TAGMSG " + target + CR LF of exactly 512 bytes.
    EXPECT_TRUE(reaction("abc", "ok", true).line(std::string(503, 'c'), label));
    EXPECT_FALSE(reaction("abc", "ok", true).line(std::string(504, 'c'), label));

    // "REDACT #c abc :" is 15 bytes; the rest is reason, capped by its own 300 bytes, so the
    // command limit is reached through a long target.
    const std::string target = "#" + std::string(199, 't');
    // With the 200-byte target the base is 208 bytes, so fits has 302 and the command ends at 510,
    // or 512 with CR LF. The filler is the message id, not the reason.
    const std::string base = "REDACT " + target + " ";
    const std::string fits(510 - base.size(), 'i');
    EXPECT_TRUE(redact(fits, std::nullopt).line(target, label));
    auto over = redact(fits + "i", std::nullopt).line(target, label);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().description, "The deletion request exceeds the IRC line limit.");
}

TEST(IRCMessageInteraction, ReadsIncomingLines) {
    struct Case {
        std::string line;
        std::optional<Action> action;
    };
    // Doubtful lines give no action instead of a guess: tags for two actions at once, a surplus
    // parameter, or an empty +reply, which is not replaced by the +draft/reply beside it. Without
    // +reply, +draft/reply is accepted. An id with a space is possible for a reaction, where the
    // tag escapes it, but not for REDACT. Edit text is read up to 4000 bytes.
    const std::vector<Case> cases = {
        {":n!u@h REDACT #c abc", redact("abc", std::nullopt)},
        {":n!u@h REDACT #c abc :", redact("abc", "")},
        {":n!u@h REDACT #c abc :spam link", redact("abc", "spam link")},
        {":n!u@h redact #c abc", redact("abc", std::nullopt)},
        {":n!u@h REDACT #c", std::nullopt},
        {":n!u@h REDACT #c abc why now", std::nullopt},
        {":n!u@h REDACT #c :a b", std::nullopt},
        {":n!u@h REDACT #c :a\tb", std::nullopt},
        {"@+draft/edit=abc;+draft/edit-text=hi\\sthere :n!u@h TAGMSG #c", edit("abc", "hi there")},
        {"@+draft/edit-text=hi :n!u@h TAGMSG #c", std::nullopt},
        {"@+draft/edit=abc;+draft/edit-text=hi;+draft/react=x;+reply=abc :n!u@h TAGMSG #c", std::nullopt},
        {"@+draft/react=x;+draft/unreact=x;+reply=abc :n!u@h TAGMSG #c", std::nullopt},
        {"@+draft/react=x;+reply=abc :n!u@h TAGMSG #c", reaction("abc", "x", true)},
        {"@+draft/unreact=x;+draft/reply=abc :n!u@h TAGMSG #c", reaction("abc", "x", false)},
        {"@+draft/react=x;+reply=a\\sb :n!u@h TAGMSG #c", reaction("a b", "x", true)},
        {"@+draft/react=x;+reply=;+draft/reply=abc :n!u@h TAGMSG #c", std::nullopt},
        {"@+draft/react=x;+reply=abc :n!u@h TAGMSG #c extra", std::nullopt},
        {"@+reply=abc :n!u@h TAGMSG #c", std::nullopt},
        {"@+draft/edit=abc;+draft/edit-text=" + std::string(4000, 'x') + " :n!u@h TAGMSG #c",
         edit("abc", std::string(4000, 'x'))},
        {"@+draft/edit=abc;+draft/edit-text=" + std::string(4001, 'x') + " :n!u@h TAGMSG #c", std::nullopt},
        {":n!u@h PRIVMSG #c :hi", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(readLine(c.line), c.action) << c.line;
}

}  // namespace
}  // namespace velkin::model
