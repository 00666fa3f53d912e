/*
 * Follows one channel management action from request to confirmation.
 * ChannelManagementOperation::of checks a decoded JSON request against our rights, the channel
 * state and the roster, and either refuses with a status and sentence or returns an operation
 * holding one IRC line. Later, confirms compares a parsed server message with that operation to
 * tell whether the change took effect. The helpers supply a fixed view, roster and request ids, so
 * a test varies only the action and, where it matters, the rights or the server's line.
 */
#include <gtest/gtest.h>

#include "core/channels/ChannelManagement.h"
#include "core/channels/ChannelManagementOperation.h"
#include "core/channels/ChannelMember.h"
#include "core/channels/ChannelModeState.h"
#include "core/model/ChannelManagementRequest.h"
#include "core/model/IRCMessage.h"
#include "core/platform/JSON.h"

using velkin::channels::ChannelManagement;
using velkin::channels::ChannelManagementOperation;
using velkin::channels::ChannelMember;
using velkin::channels::ChannelModeState;
using velkin::channels::IRCMemberFeatures;
using velkin::model::ChannelManagementRequest;
using velkin::model::IRCCaseMapping;
using velkin::model::IRCMessage;

namespace {

// Both results are dereferenced, so the text must be valid JSON that decodes. Mistakes in the
// meaning of an action still pass here and are left for ChannelManagementOperation::of to refuse.
ChannelManagementRequest request(std::string_view json) {
    auto value = velkin::platform::json::parse(json);
    auto decoded = ChannelManagementRequest::fromJSON(*value);
    EXPECT_TRUE(decoded) << json;
    return *decoded;
}

// All four rights are granted and the modes are known, so a refusal under this view comes from the
// request, the state or the roster.
ChannelManagement operatorView() {
    ChannelManagement view;
    view.modesKnown = true;
    view.supportedModes = "imtsnkl";
    view.supportedListModes = "beI";
    view.canEditTopic = view.canManageModes = view.canManageBans = view.canInvite = true;
    return view;
}

// Members carry the actions already worked out for them. Bob lacks deop and has no rank change but
// +h, so deop and rank q give 403. The list of quiet is present but empty, so op is refused there.
std::vector<ChannelMember> roster() {
    ChannelMember bob;
    bob.nickname = "Bob";
    bob.actions = std::vector<std::string>{"op", "voice", "rank:+h", "kick", "ban", "kickban"};
    ChannelMember quiet;
    quiet.nickname = "quiet";
    quiet.actions = std::vector<std::string>{};
    return {bob, quiet};
}

// status tells how to read text: a refusal for 400, 403 or 409, the exact line for 0.
struct OperationCase {
    const char* body;
    int status;        // 0: builds
    std::string text;  // the sentence, or the line built
};

// Nicknames match by folding, and the line uses the roster's spelling: a request for bob gives
// MODE #room +o Bob, and inviting BOB gives 409.
TEST(ChannelManagementOperationTest, BuildsOneLineOrRefusesBeforeSending) {
    ChannelModeState state;
    // Removing a key needs the current one. With enabled false and empty text, the line takes it
    // from here: MODE #room -k :known.
    state.key = "known";
    // Turning the limit off while sending limit 5 is refused for the extra field. The limit runs
    // from 1 to 2147483647, so 2147483648 has to decode and then fail the range check. Escapes
    // such as \n sit in raw strings, so it is the JSON decoding that makes them real line breaks.
    // The mask *!*@* would match everyone and is refused. For kickban the line holds just the ban,
    // with no KICK in it.
    const std::vector<OperationCase> cases{
        {R"({"action":"topic","text":"hi","enabled":true})", 400, "Specify only fields belonging to this channel action."},
        {R"({"action":"dance"})", 400, "Unknown channel action."},
        {R"({"action":"topic"})", 400, "Specify topic text; use an empty string to clear it."},
        {R"({"action":"topic","text":"a\nb"})", 400, "The topic must fit one IRC line without NUL or line breaks."},
        {R"({"action":"topic","text":""})", 0, "TOPIC #room :"},
        {R"({"action":"invite"})", 400, "Specify the nickname to invite."},
        {R"({"action":"invite","nickname":"BOB"})", 409, "That nickname is already in this channel."},
        {R"({"action":"invite","nickname":"carol"})", 0, "INVITE carol #room"},
        {R"({"action":"limit","enabled":false,"limit":5})", 400, "Specify only fields belonging to this channel action."},
        {R"({"action":"limit","enabled":true,"limit":0})", 400, "The user limit must be between 1 and 2147483647."},
        {R"({"action":"limit","enabled":true,"limit":2147483648})", 400, "The user limit must be between 1 and 2147483647."},
        {R"({"action":"limit","enabled":true,"limit":2147483647})", 0, "MODE #room +l 2147483647"},
        {R"({"action":"limit","enabled":false})", 0, "MODE #room -l"},
        {R"({"action":"moderated"})", 400, "Specify whether this channel setting should be enabled."},
        {R"({"action":"moderated","enabled":true})", 0, "MODE #room +m"},
        {R"({"action":"key","enabled":true})", 400, "Enter the channel password to change or remove it."},
        {R"({"action":"key","enabled":true,"text":""})", 400,
         "Use a channel password of 1–128 bytes without spaces, controls, commas, or colons."},
        {R"({"action":"key","enabled":true,"text":"a:b"})", 400,
         "Use a channel password of 1–128 bytes without spaces, controls, commas, or colons."},
        {R"({"action":"key","enabled":false,"text":""})", 0, "MODE #room -k :known"},
        {R"({"action":"key","enabled":true,"text":"s3cret"})", 0, "MODE #room +k :s3cret"},
        {R"({"action":"op"})", 400, "Specify a nickname for this action."},
        {R"({"action":"op","nickname":"quiet"})", 403, "This action is unavailable for that channel member."},
        {R"({"action":"deop","nickname":"bob"})", 403, "This action is unavailable for that channel member."},
        {R"({"action":"op","nickname":"bob"})", 0, "MODE #room +o Bob"},
        {R"({"action":"rank","nickname":"bob","mode":"q","enabled":true})", 403,
         "This action is unavailable for that channel member."},
        {R"({"action":"rank","nickname":"bob","mode":"hh","enabled":true})", 403,
         "This action is unavailable for that channel member."},
        {R"({"action":"rank","nickname":"bob","mode":"h","enabled":true})", 0, "MODE #room +h Bob"},
        {R"({"action":"kick","nickname":"bob"})", 0, "KICK #room Bob :"},
        {R"({"action":"kick","nickname":"bob","text":"a\rb"})", 400,
         "Use a kick reason up to 200 bytes without NUL or line breaks."},
        {R"({"action":"ban","nickname":"bob"})", 400, "Review and specify the ban mask."},
        {R"({"action":"ban","nickname":"bob","mask":"*!*@*"})", 400,
         "Use a specific nick!user@host ban mask, up to 200 bytes, without spaces or controls."},
        {R"({"action":"kickban","nickname":"bob","mask":"*!*@bob.example","text":"bye"})", 0,
         "MODE #room +b *!*@bob.example"},
        {R"({"action":"removeBan"})", 400, "Specify an existing access-list mask."},
        {R"({"action":"removeInviteException","mask":"*!*@x"})", 0, "MODE #room -I :*!*@x"},
    };
    for (const auto& c : cases) {
        // Adding 1 skips the opening brace so that two ids can go in front: {"action":"dance"}
        // becomes {"networkId":"n","conversationId":"c","action":"dance"}. A body must therefore
        // start with a brace and hold at least one field, or the comma would break the JSON.
        auto body = std::string(R"({"networkId":"n","conversationId":"c",)") + (c.body + 1);
        auto built = ChannelManagementOperation::of(request(body), "#room", state, operatorView(), roster(), IRCCaseMapping::rfc1459);
        if (c.status == 0) {
            ASSERT_TRUE(built) << c.body << ": " << built.error().description;
            EXPECT_EQ(built->line, c.text) << c.body;
        } else {
            ASSERT_FALSE(built) << c.body;
            EXPECT_EQ(built.error().status, c.status) << c.body;
            EXPECT_EQ(built.error().description, c.text) << c.body;
        }
    }
}

TEST(ChannelManagementOperationTest, RightsAndServerSupportComeFirst) {
    ChannelManagement none;
    none.supportedModes = "imtsn";
    none.supportedListModes = "b";
    // Gives the refusal sentence, or the word built if nothing refused, so one comparison covers
    // both outcomes. The state is a default one, without the key that the first test supplies.
    auto refused = [&](std::string_view body, const ChannelManagement& view) {
        auto full = std::string(R"({"networkId":"n","conversationId":"c",)") + std::string(body.substr(1));
        auto built = ChannelManagementOperation::of(request(full), "#room", ChannelModeState{}, view, roster(), IRCCaseMapping::ascii);
        return built ? std::string("built") : built.error().description;
    };
    EXPECT_EQ(refused(R"({"action":"topic","text":"x"})", none),
              "You cannot edit this channel's topic with your current privileges.");
    EXPECT_EQ(refused(R"({"action":"invite","nickname":"x"})", none),
              "You need channel operator privileges to invite someone to this invite-only channel.");
    // s is among the supported modes, so only the missing right can refuse this.
    EXPECT_EQ(refused(R"({"action":"secret","enabled":true})", none), "Channel operator privileges are required for this action.");
    // With this right granted, the next two refusals come from server support: k is not in imtsn
    // and e is not in b. canManageBans is still false, yet the answer is about the list.
    none.canManageModes = true;
    EXPECT_EQ(refused(R"({"action":"key","enabled":true,"text":"k"})", none), "This channel mode is not supported by the server.");
    EXPECT_EQ(refused(R"({"action":"removeException","mask":"a!b@c"})", none),
              "This channel access list is not supported by the server.");
    // Neither the request nor the state offers a key to put after -k.
    EXPECT_EQ(refused(R"({"action":"key","enabled":false})", operatorView()),
              "Enter the channel password to change or remove it.");
    // The start of the line, TOPIC #room :, takes 13 bytes, and 498 more make 511. An IRC line
    // holds 512 bytes with its CR LF, which leaves 510, so this topic is one byte too long.
    auto topic = std::string(R"({"action":"topic","text":")") + std::string(498, 'x') + "\"}";
    EXPECT_EQ(refused(topic, operatorView()), "The topic must fit one IRC line without NUL or line breaks.");
}

// The result is dereferenced at once, so the body must be one that operatorView and roster allow.
ChannelManagementOperation operationOf(std::string_view body) {
    auto full = std::string(R"({"networkId":"n","conversationId":"c",)") + std::string(body.substr(1));
    ChannelModeState state;
    return *ChannelManagementOperation::of(request(full), "#room", state, operatorView(), roster(), IRCCaseMapping::rfc1459);
}

// #Room and Me differ in case from the lines in the test, so a match depends on folding. The
// PREFIX token tells the parser that q, o, h and v take a nickname. Without a length given,
// shortened text does not confirm.
bool confirmedBy(const ChannelManagementOperation& operation, std::string_view line,
                 std::optional<std::size_t> topicLength = std::nullopt, std::optional<std::size_t> keyLength = std::nullopt) {
    IRCMemberFeatures features;
    features.receive("PREFIX=(qohv)~@%+");
    auto message = IRCMessage::parse(line);
    EXPECT_TRUE(message) << line;
    return operation.confirms(*message, "#Room", "Me", IRCCaseMapping::rfc1459, features, topicLength, keyLength);
}

TEST(ChannelManagementOperationTest, OnlyTheServersEchoOfTheSameChangeConfirms) {
    auto topic = operationOf(R"({"action":"topic","text":"hello"})");
    EXPECT_TRUE(confirmedBy(topic, ":me!u@h TOPIC #ROOM :hello"));
    EXPECT_FALSE(confirmedBy(topic, ":me!u@h TOPIC #room :hello there"));
    // The same text set by someone else is not our change, so the sender has to be us.
    EXPECT_FALSE(confirmedBy(topic, ":other!u@h TOPIC #room :hello"));

    // A server may shorten a topic. With a limit of 5, abcdefgh must come back as exactly abcde; a
    // single a is too short to be that cut.
    auto cut = operationOf(R"({"action":"topic","text":"abcdefgh"})");
    EXPECT_TRUE(confirmedBy(cut, ":me!u@h TOPIC #room :abcde", 5));
    EXPECT_FALSE(confirmedBy(cut, ":me!u@h TOPIC #room :abcde"));
    EXPECT_FALSE(confirmedBy(cut, ":me!u@h TOPIC #room :a", 5));

    // A key may come back whole, hidden as *, or cut to the key length, here abc for 3. A
    // different key or the opposite sign does not confirm.
    auto key = operationOf(R"({"action":"key","enabled":true,"text":"abcdef"})");
    EXPECT_EQ(key.secret, std::optional<std::string>("abcdef"));
    EXPECT_TRUE(confirmedBy(key, ":me!u@h MODE #room +k abcdef"));
    EXPECT_TRUE(confirmedBy(key, ":me!u@h MODE #room +k *"));
    EXPECT_TRUE(confirmedBy(key, ":me!u@h MODE #room +k abc", std::nullopt, 3));
    EXPECT_FALSE(confirmedBy(key, ":me!u@h MODE #room +k other"));
    EXPECT_FALSE(confirmedBy(key, ":me!u@h MODE #room -k abcdef"));

    // Parameters pair with modes in order: in +vo x BOB, v takes x and o takes BOB, which folds to
    // Bob. Looking at the first parameter alone would miss it.
    auto op = operationOf(R"({"action":"op","nickname":"bob"})");
    EXPECT_TRUE(confirmedBy(op, ":me!u@h MODE #room +vo x BOB"));
    EXPECT_FALSE(confirmedBy(op, ":me!u@h MODE #room +o x"));
    auto ban = operationOf(R"({"action":"ban","nickname":"bob","mask":"*!*@b"})");
    EXPECT_TRUE(confirmedBy(ban, ":me!u@h MODE #room +b *!*@b"));
    // Masks compare by exact case, unlike nicknames, so *!*@B is a different ban.
    EXPECT_FALSE(confirmedBy(ban, ":me!u@h MODE #room +b *!*@B"));
    auto kick = operationOf(R"({"action":"kick","nickname":"bob"})");
    EXPECT_TRUE(confirmedBy(kick, ":me!u@h KICK #room bob :"));

    // Numeric 341 confirms an invitation, with our nickname, the invited one and the channel as
    // its three parameters. It must come from a server: the user prefix x!y@z is refused, and so
    // is a fourth parameter.
    auto invite = operationOf(R"({"action":"invite","nickname":"carol"})");
    EXPECT_TRUE(confirmedBy(invite, ":irc.test 341 me Carol #room"));
    EXPECT_FALSE(confirmedBy(invite, ":x!y@z 341 me carol #room"));
    EXPECT_FALSE(confirmedBy(invite, ":irc.test 341 me carol #room extra"));
}

}  // namespace
