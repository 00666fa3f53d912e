/*
 * Tests the record of a channel's modes and what is derived from it. IRCMemberFeatures takes the
 * server's tokens first, since they decide which modes carry parameters, and then splits a mode
 * line into changes. ChannelModeState::receive applies those either as live changes or as a
 * snapshot of the whole state. From the state, our own prefixes and the same features,
 * presentation works out settings and rights. The last tests cover the ban mask suggested for a
 * member and the rule a requested mask must pass.
 */
#include "core/channels/ChannelModeState.h"

#include <gtest/gtest.h>

#include "core/channels/ChannelMember.h"
#include "core/model/ChannelManagementRequest.h"
#include "core/platform/JSON.h"
#include "core/platform/JSONWriter.h"

using velkin::channels::ChannelManagement;
using velkin::model::ChannelManagementRequest;
using velkin::channels::ChannelMember;
using velkin::channels::ChannelModeState;
using velkin::channels::IRCMemberFeatures;

namespace {

IRCMemberFeatures features(std::initializer_list<std::string_view> tokens) {
    IRCMemberFeatures result;
    for (auto token : tokens) result.receive(token);
    return result;
}

// A mode line read the way the dispatcher reads it, then applied live.
void live(ChannelModeState& state, const IRCMemberFeatures& f, std::string_view modes,
          std::vector<std::string> arguments = {}) {
    // false marks these as changes rather than a snapshot. The line is passed as complete even
    // when an unknown mode cut the parse short, so the changes read before it still apply.
    state.receive(f.changes(modes, arguments), false, true);
}

void snapshot(ChannelModeState& state, const IRCMemberFeatures& f, std::string_view modes,
              std::vector<std::string> arguments = {}) {
    // The parser decides whether the snapshot is complete: +l without its number is not, and the
    // state then stays not known.
    auto parsed = f.channelModeSnapshot(modes, arguments);
    state.receive(parsed.changes, true, parsed.complete);
}

// The flags come out in character order, so expected strings are sorted: +ntlk reads back as klnt.
std::string flagsOf(const ChannelModeState& state) { return {state.flags.begin(), state.flags.end()}; }

// One mode line and the full state expected after it. A nullopt key or limit means the value must
// be gone, not that it goes unchecked.
struct LiveCase {
    const char* name;
    std::string modes;
    std::vector<std::string> arguments;
    std::string flags;
    std::optional<std::string> key;
    std::optional<std::int64_t> limit;
};

class ChannelModeStateLiveTest : public ::testing::TestWithParam<LiveCase> {};

// Starting from a channel joined with key "joined" and a known +ntl 5.
TEST_P(ChannelModeStateLiveTest, AppliesOneModeLine) {
    const auto& c = GetParam();
    const auto f = features({"PREFIX=(qaohv)~&@%+", "CHANMODES=beI,k,l,imnpst"});
    auto state = ChannelModeState::fresh("joined");
    // Parameters follow the order of the modes that take them: l gets 5 and k gets joined, while n
    // and t take none.
    snapshot(state, f, "+ntlk", {"5", "joined"});
    ASSERT_TRUE(state.known);
    live(state, f, c.modes, c.arguments);
    EXPECT_EQ(flagsOf(state), c.flags) << c.modes;
    EXPECT_EQ(state.key, c.key) << c.modes;
    EXPECT_EQ(state.limit, c.limit) << c.modes;
}

INSTANTIATE_TEST_SUITE_P(
    ModeLines, ChannelModeStateLiveTest,
    ::testing::Values(LiveCase{"NewKey", "+k", {"newkey"}, "klnt", "newkey", 5},
                    // A hidden key keeps the one we know.
                    LiveCase{"HiddenKey", "+k", {"*"}, "klnt", "joined", 5},
                    LiveCase{"KeyRemoved", "-k", {"*"}, "lnt", std::nullopt, 5},
                    LiveCase{"NewLimit", "+l", {"10"}, "klnt", "joined", 10},
                    LiveCase{"LimitRemoved", "-l", {}, "knt", "joined", std::nullopt},
                    // The flag follows the line even when the limit is unusable.
                    LiveCase{"ZeroLimit", "+l", {"0"}, "klnt", "joined", std::nullopt},
                    LiveCase{"WordLimit", "+l", {"ten"}, "klnt", "joined", std::nullopt},
                    LiveCase{"FlagsAdded", "+imnst", {}, "iklmnst", "joined", 5},
                    LiveCase{"FlagsMixed", "-nt+m", {}, "klm", "joined", 5},
                    // List and prefix modes take their parameters without moving the key's.
                    LiveCase{"ListAndPrefixModes", "+bok", {"x!*@*", "alice", "k2"}, "klnt", "k2", 5},
                    LiveCase{"ListModesAroundKey", "+eIqk-v", {"e!*@*", "i!*@*", "alice", "k3", "bob"}, "klnt", "k3",
                             5},
                    // Unknown modes end the parse; what came before still counts.
                    LiveCase{"UnknownModeStops", "+mZk", {"k4"}, "klmnt", "joined", 5}),
    [](const auto& info) { return info.param.name; });

TEST(ChannelModeStateTest, SnapshotYieldsToEarlierLiveChangesAndIsTakenOnce) {
    const IRCMemberFeatures f;
    auto state = ChannelModeState::fresh(std::nullopt);
    // This change arrives before the snapshot and wins over it: +nt would set t again, yet only n
    // remains.
    live(state, f, "-t");
    snapshot(state, f, "+nt");
    EXPECT_TRUE(state.known);
    EXPECT_EQ(flagsOf(state), "n");
    // The modes are known by now, so this second snapshot is ignored as a whole and i, m and s do
    // not appear.
    snapshot(state, f, "+imst");
    EXPECT_EQ(flagsOf(state), "n");
}

TEST(ChannelModeStateTest, SnapshotKeysAndLimits) {
    const IRCMemberFeatures f;
    auto hidden = ChannelModeState::fresh("joined");
    // The * only hides the key, so the one used to join is kept and the snapshot still counts as
    // complete.
    snapshot(hidden, f, "+k", {"*"});
    EXPECT_EQ(hidden.key, "joined");
    EXPECT_TRUE(hidden.known);

    auto none = ChannelModeState::fresh("joined");
    // A snapshot lists what is set, so +n without k means the channel has no key, and the one from
    // joining is dropped.
    snapshot(none, f, "+n");
    EXPECT_EQ(none.key, std::nullopt);

    // A limit without its number leaves the modes not known.
    auto partial = ChannelModeState::fresh(std::nullopt);
    snapshot(partial, f, "+l");
    EXPECT_FALSE(partial.known);
    EXPECT_EQ(flagsOf(partial), "l");
    EXPECT_EQ(partial.limit, std::nullopt);
}

// For ownPrefixes, nullopt means we have no entry in the member list, while an empty string is a
// member without rank. The two differ in the right to edit an open topic.
struct RightsCase {
    const char* name;
    std::vector<std::string_view> tokens;
    std::string snapshotModes;  // none applied when empty
    std::optional<std::string> ownPrefixes;
    bool canManageModes, canManageBans, canEditTopic, canInvite;
    std::string supportedListModes;
};

class ChannelModeStateRightsTest : public ::testing::TestWithParam<RightsCase> {};

TEST_P(ChannelModeStateRightsTest, RightsFollowRankAndModes) {
    const auto& c = GetParam();
    IRCMemberFeatures f;
    for (auto token : c.tokens) f.receive(token);
    auto state = ChannelModeState::fresh(std::nullopt);
    // Skipping the snapshot leaves the modes not known, which is what the ModesUnknown row needs.
    if (!c.snapshotModes.empty()) snapshot(state, f, c.snapshotModes);
    const auto view = state.presentation(true, c.ownPrefixes, f);
    EXPECT_EQ(view.canManageModes, c.canManageModes);
    EXPECT_EQ(view.canManageBans, c.canManageBans);
    EXPECT_EQ(view.canEditTopic, c.canEditTopic);
    EXPECT_EQ(view.canInvite, c.canInvite);
    EXPECT_EQ(view.supportedListModes, c.supportedListModes);
}

// Rank decides the mode and ban rights: @ and & have them, + and % do not. Under +t the voiced
// member cannot edit the topic, while +n alone leaves it open to a plain member. Inviting is
// refused just for % under +i; with the modes unknown it is still allowed. Rows without a
// CHANMODES token expect b as the only list mode.
INSTANTIATE_TEST_SUITE_P(
    Views, ChannelModeStateRightsTest,
    ::testing::Values(RightsCase{"VoicedInTopicLocked", {"PREFIX=(ov)@+"}, "+nt", "+", false, false, false, true, "b"},
                    RightsCase{"OpInTopicLocked", {"PREFIX=(ov)@+"}, "+nt", "@+", true, true, true, true, "b"},
                    RightsCase{"HalfopInInviteOnly", {"PREFIX=(qaohv)~&@%+"}, "+nti", "%", false, false, false, false,
                               "b"},
                    RightsCase{"AdminWithListModes", {"PREFIX=(qaohv)~&@%+", "CHANMODES=beI,k,l,imnpst"}, "+i", "&",
                               true, true, true, true, "beI"},
                    // Without b among the list modes nobody manages bans.
                    RightsCase{"NoBanMode", {"CHANMODES=eI,k,l,imnpst"}, "+n", "@", true, false, true, true, "eI"},
                    // An open topic needs our own entry and known modes.
                    RightsCase{"OpenTopicPlainMember", {}, "+n", "", false, false, true, true, "b"},
                    RightsCase{"OpenTopicNotAMember", {}, "+n", std::nullopt, false, false, false, true, "b"},
                    RightsCase{"ModesUnknown", {}, "", "", false, false, false, true, "b"}),
    [](const auto& info) { return info.param.name; });

TEST(ChannelModeStateTest, ViewOfAChannelNotJoined) {
    const auto f = features({"CHANMODES=b,k,l,imnt"});
    auto state = ChannelModeState::fresh("k");
    snapshot(state, f, "+ntkl", {"k", "7"});
    // The prefix @ would bring every right in a joined channel, but false says we have not joined,
    // so all four rights stay false while the modes are still reported.
    const auto view = state.presentation(false, "@", f);
    // Fields not named here must keep their defaults. s is not in imnt, so supportedModes leaves
    // it out.
    EXPECT_EQ(view, (ChannelManagement{.modesKnown = true,
                                       .supportedModes = "imtnkl",
                                       .topicRestricted = true,
                                       .noExternalMessages = true,
                                       .supportedListModes = "b",
                                       .hasKey = true,
                                       .userLimit = 7}));
    // The key is reported only as hasKey, so its text does not appear in the JSON, while the limit
    // is given as a number.
    EXPECT_EQ(velkin::platform::json::written(view),
              R"({"modesKnown":true,"supportedModes":"imtnkl","inviteOnly":false,"moderated":false,)"
              R"("topicRestricted":true,"secret":false,"noExternalMessages":true,"supportedListModes":"b",)"
              R"("hasKey":true,"userLimit":7,"canEditTopic":false,"canManageModes":false,"canManageBans":false,)"
              R"("canInvite":false})");
}

// The mask uses username and hostname when both are usable and otherwise falls back to the
// nickname. A host with colons, a missing host and a username holding * each give al!*@*; kept as
// it is, that * would widen the ban to other users.
TEST(ChannelModeStateTest, SuggestedBanMasks) {
    EXPECT_EQ(ChannelModeState::banMask({.nickname = "al", .username = "~al", .hostname = "example.org"}),
              "*!~al@example.org");
    EXPECT_EQ(ChannelModeState::banMask({.nickname = "al", .username = "al", .hostname = "2001:db8::1"}), "al!*@*");
    EXPECT_EQ(ChannelModeState::banMask({.nickname = "al", .username = "al"}), "al!*@*");
    EXPECT_EQ(ChannelModeState::banMask({.nickname = "al", .username = "a*", .hostname = "h"}), "al!*@*");
}

TEST(ChannelModeStateTest, BanMaskRule) {
    // Wildcards are accepted as long as something in the mask is specific, here the nickname, or
    // the user and host in the next line.
    EXPECT_TRUE(ChannelManagementRequest::banMask("nick!*@*"));
    EXPECT_TRUE(ChannelManagementRequest::banMask("*!user@host.example"));
    // Besides the mask that matches everyone, these have missing or empty parts, a repeated ! or
    // @, or a space, comma or control character. The last one is about length: n!u@ takes 4 bytes
    // and 197 more make 201, one over the limit.
    for (const std::string& refused : std::vector<std::string>{"*!*@*", "nick!user", "nick!us er@host", "!u@h", "n!@h", "n!u@", "n!u@h@i", "a!b!c@d",
                                "n!u@h,x", "n!u@h\x01", std::string("n!u@") + std::string(197, 'h')}) {
        auto result = ChannelManagementRequest::banMask(refused);
        ASSERT_FALSE(result) << refused;
        EXPECT_EQ(result.error().status, 400);
        EXPECT_EQ(result.error().description,
                  "Use a specific nick!user@host ban mask, up to 200 bytes, without spaces or controls.");
    }
    EXPECT_TRUE(ChannelManagementRequest::banMask(std::string("n!u@") + std::string(196, 'h')));  // 200 bytes
}

}  // namespace
