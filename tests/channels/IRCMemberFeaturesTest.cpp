/*
 * Exercises IRCMemberFeatures, which learns from server tokens such as PREFIX and CHANMODES how to
 * read mode strings and message targets. Tokens go in through receive(), and each changes the
 * state the earlier ones left; a malformed token leaves that state alone, and one with a leading
 * minus takes the feature back to its default. The later tests use the learned state: changes(),
 * memberChanges() and channelModeSnapshot() pair mode letters with arguments, and messageTarget()
 * strips status prefixes. An object that has received nothing works with built-in defaults.
 */
#include "core/channels/IRCMemberFeatures.h"

#include <gtest/gtest.h>

using velkin::channels::IRCMemberFeatures;
using Change = IRCMemberFeatures::Change;
using ModeChange = IRCMemberFeatures::ModeChange;

namespace {

// Order matters: a test gives a valid token first and a doubtful one second, to see whether the
// second replaces, clears or leaves what the first set.
IRCMemberFeatures after(std::initializer_list<std::string_view> tokens) {
    IRCMemberFeatures features;
    for (auto token : tokens) features.receive(token);
    return features;
}

std::vector<std::string> args(std::initializer_list<const char*> list) { return {list.begin(), list.end()}; }

TEST(IRCMemberFeaturesTest, WhoxAndBotTokens) {
    EXPECT_TRUE(after({"WHOX"}).whox);
    EXPECT_TRUE(after({"WHOX=anything"}).whox);
    EXPECT_FALSE(after({"whox"}).whox);
    EXPECT_FALSE(after({"WHOX", "-WHOX"}).whox);

    EXPECT_EQ(after({"BOT=B"}).botFlag, "B");
    // The flag must be exactly one character, so neither an empty value nor a longer one displaces
    // the B already held.
    EXPECT_EQ(after({"BOT=B", "BOT="}).botFlag, "B");
    EXPECT_EQ(after({"BOT=B", "BOT=BX"}).botFlag, "B");
    EXPECT_EQ(after({"BOT=\u00E9"}).botFlag, "\u00E9");  // one character, two bytes
    EXPECT_EQ(after({"BOT=B", "-BOT"}).botFlag, std::nullopt);
}

TEST(IRCMemberFeaturesTest, StatusMessagePrefixes) {
    EXPECT_EQ(after({"STATUSMSG=@+"}).statusMessagePrefixes, (std::set<std::string>{"@", "+"}));
    EXPECT_TRUE(after({"STATUSMSG=@+", "STATUSMSG="}).statusMessagePrefixes.empty());
    EXPECT_TRUE(after({"STATUSMSG=@+", "-STATUSMSG"}).statusMessagePrefixes.empty());
    // Refused values keep the previous set.
    for (auto refused : {"STATUSMSG=@+!#$%^&*()-_=[]{", "STATUSMSG=@ +", "STATUSMSG=@\u00E9"})
        EXPECT_EQ(after({"STATUSMSG=@", refused}).statusMessagePrefixes, std::set<std::string>{"@"}) << refused;
    // This is the refused 17-byte value from above without its final brace, so the pair pins the
    // limit from both sides.
    EXPECT_EQ(after({"STATUSMSG=@+!#$%^&*()-_=[]"}).statusMessagePrefixes.size(), 16u);  // exactly 16 bytes
}

// The expected modes and symbols are parallel lists, highest rank first: the mode at an index is
// shown by the symbol at the same index.
struct PrefixCase {
    const char* name;
    std::string_view token;
    std::vector<std::string> modes;
    std::vector<std::string> symbols;
};

class IRCMemberFeaturesPrefixTest : public ::testing::TestWithParam<PrefixCase> {};

TEST_P(IRCMemberFeaturesPrefixTest, ReplacesOrIgnores) {
    const auto& c = GetParam();
    // Start from a non-default value so that "ignored" and "reset to defaults" differ.
    auto features = after({"PREFIX=(qo)~@", c.token});
    EXPECT_EQ(features.prefixModes, c.modes) << c.token;
    EXPECT_EQ(features.prefixSymbols, c.symbols) << c.token;
}

// Rows that expect q, o with ~, @ are the ignored tokens, since that is the starting value.
// Removed expects o, v with @, +, the defaults, and Empty is a valid token that leaves no ranks at
// all. The name field becomes part of the test's name, so it must be unique and free of
// punctuation.
INSTANTIATE_TEST_SUITE_P(Tokens, IRCMemberFeaturesPrefixTest, ::testing::Values(
    PrefixCase{"FiveRanks", "PREFIX=(qaohv)~&@%+", {"q", "a", "o", "h", "v"}, {"~", "&", "@", "%", "+"}},
    PrefixCase{"Empty", "PREFIX=()", {}, {}},
    PrefixCase{"Removed", "-PREFIX", {"o", "v"}, {"@", "+"}},
    PrefixCase{"MoreModesThanSymbols", "PREFIX=(ohv)@+", {"q", "o"}, {"~", "@"}},  // more modes than symbols
    PrefixCase{"RepeatedMode", "PREFIX=(oo)@+", {"q", "o"}, {"~", "@"}},           // repeated mode
    PrefixCase{"RepeatedSymbol", "PREFIX=(ov)@@", {"q", "o"}, {"~", "@"}},         // repeated symbol
    PrefixCase{"NoValue", "PREFIX=", {"q", "o"}, {"~", "@"}},
    PrefixCase{"NoParentheses", "PREFIX=ov@+", {"q", "o"}, {"~", "@"}},
    PrefixCase{"Unclosed", "PREFIX=(ov@+", {"q", "o"}, {"~", "@"}},
    PrefixCase{"LowerCaseName", "prefix=(ov)@+", {"q", "o"}, {"~", "@"}}),
    [](const auto& info) { return info.param.name; });

TEST(IRCMemberFeaturesTest, ChannelModeGroupsNeedExactlyFour) {
    // The commas split this into beI, k, fl and an empty fourth group; the trailing comma is
    // needed to make the count four.
    auto features = after({"CHANMODES=beI,k,fl,"});
    EXPECT_EQ(features.channelModeGroups[0], (std::set<std::string>{"b", "e", "I"}));
    EXPECT_EQ(features.channelModeGroups[2], (std::set<std::string>{"f", "l"}));
    EXPECT_TRUE(features.channelModeGroups[3].empty());

    for (auto refused : {"CHANMODES=b,k,l", "CHANMODES=b,k,l,i,x"})
        EXPECT_EQ(after({"CHANMODES=beI,k,fl,", refused}).channelModeGroups, features.channelModeGroups) << refused;
    EXPECT_EQ(after({"CHANMODES=beI,k,fl,", "-CHANMODES"}).channelModeGroups, IRCMemberFeatures().channelModeGroups);
}

// The expected changes stand in the order of the mode string; an empty optional means the mode
// took no argument.
struct ModeCase {
    const char* name;
    std::string_view modes;
    std::vector<std::string> arguments;
    std::vector<Change> changes;
};

class IRCMemberFeaturesModeTest : public ::testing::TestWithParam<ModeCase> {};

TEST_P(IRCMemberFeaturesModeTest, ParsesWithDefaults) {
    const auto& c = GetParam();
    EXPECT_EQ(IRCMemberFeatures().changes(c.modes, c.arguments), c.changes) << c.modes;
}

// A sign holds until the next one, and arguments are used up from left to right. In KeyAndLimit,
// -l takes no argument, so "key" is still there for +k. Where parsing stops, the changes found
// before that point are kept: +nl without an argument still gives n.
INSTANTIATE_TEST_SUITE_P(Strings, IRCMemberFeaturesModeTest, ::testing::Values(
    ModeCase{"PrefixModes", "+ov-v", args({"alice", "bob", "carol"}),
             {{"o", true, "alice"}, {"v", true, "bob"}, {"v", false, "carol"}}},
    ModeCase{"KeyAndLimit", "-l+k", args({"key"}), {{"l", false, std::nullopt}, {"k", true, "key"}}},
    ModeCase{"LimitWithoutArgument", "+nl", args({}), {{"n", true, std::nullopt}}},  // +l without argument stops
    ModeCase{"UnknownMode", "+Xo", args({"alice"}), {}},                             // unknown mode stops
    ModeCase{"ListModeBothWays", "+b-b", args({"a!*@*"}), {{"b", true, "a!*@*"}}},   // list mode takes one either way
    ModeCase{"LeftOverArgument", "+t", args({"extra"}), {{"t", true, std::nullopt}}}),  // left-over arguments ignored
    [](const auto& info) { return info.param.name; });

TEST(IRCMemberFeaturesTest, MemberChangesFollowPrefix) {
    auto features = after({"PREFIX=(qaohv)~&@%+"});
    // The b is no member mode and yields no change, yet it uses up x!*@*; otherwise q would be
    // paired with the mask and not with bob.
    EXPECT_EQ(features.memberChanges("+hb-q", args({"alice", "x!*@*", "bob"})),
              (std::vector<ModeChange>{{"alice", "h", true}, {"bob", "q", false}}));
    // The default prefixes know only o and v, so h is an unknown mode here.
    EXPECT_TRUE(IRCMemberFeatures().memberChanges("+h", args({"alice"})).empty());
}

// A snapshot reads a reply that states the channel's current modes. The complete field turns false
// when a mode that should carry a value has none that is usable.
struct SnapshotCase {
    const char* name;
    std::string_view modes;
    std::vector<std::string> arguments;
    std::vector<Change> changes;
    bool complete;
};

class IRCMemberFeaturesSnapshotTest : public ::testing::TestWithParam<SnapshotCase> {};

TEST_P(IRCMemberFeaturesSnapshotTest, ReportsSimpleModes) {
    const auto& c = GetParam();
    // The third group, fl, takes an argument only when set, and the fourth takes none, which
    // decides how the rows below line up.
    auto snapshot = after({"CHANMODES=beI,k,fl,imnpstCR"}).channelModeSnapshot(c.modes, c.arguments);
    EXPECT_EQ(snapshot.changes, c.changes) << c.modes;
    EXPECT_EQ(snapshot.complete, c.complete) << c.modes;
}

// A bad or missing limit still reports l, but without a value and with complete false. In
// UnreportedModeArgument, f uses up 5:10 and is not listed, so k gets "secret" and l gets "+7",
// kept as written. In RemovalAmongModes, -k needs no argument, so the snapshot stays complete.
INSTANTIATE_TEST_SUITE_P(Replies, IRCMemberFeaturesSnapshotTest, ::testing::Values(
    SnapshotCase{"KeyAndLimit", "+ntkl", args({"secret", "25"}),
                 {{"n", true, {}}, {"t", true, {}}, {"k", true, "secret"}, {"l", true, "25"}}, true},
    // A mode we do not report still lines up the arguments after it.
    SnapshotCase{"UnreportedModeArgument", "+fkl", args({"5:10", "secret", "+7"}),
                 {{"k", true, "secret"}, {"l", true, "+7"}}, true},
    SnapshotCase{"ZeroLimit", "+l", args({"0"}), {{"l", true, {}}}, false},
    SnapshotCase{"WordLimit", "+l", args({"many"}), {{"l", true, {}}}, false},
    SnapshotCase{"HugeLimit", "+l", args({"99999999999999999999"}), {{"l", true, {}}}, false},
    SnapshotCase{"LimitWithoutArgument", "+l", args({}), {{"l", true, {}}}, false},
    SnapshotCase{"KeyWithoutArgument", "+sk", args({}), {{"s", true, {}}, {"k", true, {}}}, false},
    SnapshotCase{"RemovalAmongModes", "+C-k", args({}), {{"k", false, {}}}, true}),
    [](const auto& info) { return info.param.name; });

TEST(IRCMemberFeaturesTest, MessageTargetStripsStatusPrefixes) {
    IRCMemberFeatures plain;
    // Without a STATUSMSG token no character counts as a prefix, so the target comes back whole.
    EXPECT_EQ(plain.messageTarget("@#chan"), "@#chan");

    auto features = after({"STATUSMSG=@+"});
    EXPECT_EQ(features.messageTarget("@#chan"), "#chan");
    EXPECT_EQ(features.messageTarget("@+&local"), "&local");
    EXPECT_EQ(features.messageTarget("#chan"), "#chan");
    // Prefixes come off only when a channel name is left behind them. "alice", an empty rest and
    // "!#chan" are not accepted as one, so these three targets come back unchanged.
    EXPECT_EQ(features.messageTarget("@alice"), "@alice");
    EXPECT_EQ(features.messageTarget("@"), "@");
    EXPECT_EQ(features.messageTarget("@!#chan"), "@!#chan");
}

}  // namespace
