/*
 * Pins down the JSON that network states, whole bouncer states, syncs and command answers are
 * written as, including key order and raw bytes. A configuration becomes a NetworkState, live
 * fields are set on that state, and referenceJSON turns it into a value that is either read key by
 * key or serialized as the expected text. The serialized methods must give those same bytes, with
 * slashes plain or escaped. They are called on named objects and on temporaries, because a
 * temporary may have its member list's buffer taken while a named object must stay usable.
 */
#include "core/service/NetworkState.h"

#include <gtest/gtest.h>

#include "core/model/NetworkConfiguration.h"
#include "core/platform/JSON.h"
#include "core/platform/JSONWriter.h"
#include "core/service/BouncerState.h"
#include "core/service/BouncerSync.h"
#include "core/service/CommandRequest.h"
#include "support/MessageReference.h"
#include "support/StateReference.h"

namespace velkin::service {
namespace {

namespace bj = boost::json;
using velkin::testing::referenceJSON;

// Sets little beyond what identifies and reaches the server; tests read the defaults of the other
// fields off the result, such as "IRC client" for the real name.
model::NetworkConfiguration minimal() {
    model::NetworkConfiguration config;
    config.id = "0c5d4d5e-5b4b-4a5e-9a4e-3b4d5e6f7a8b";
    config.host = "irc.example.net";
    config.port = 6697;
    config.nick = "velkin";
    return config;
}

// boost::json objects iterate in insertion order, so the list shows the order in which the keys
// were written.
std::vector<std::string> keysOf(const bj::value& value) {
    std::vector<std::string> keys;
    for (const auto& entry : value.as_object()) keys.emplace_back(entry.key());
    return keys;
}

// Absence takes two forms: error and saslUsername are written as null, while displayName,
// caseMapping, profile and multiline disappear from the object. The key list is compared whole, so
// a new key has to be added here at its place.
TEST(NetworkStateTest, MinimalNetworkWritesNullsAndLeavesOptionalsOut) {
    auto json = referenceJSON(NetworkState(minimal()));
    EXPECT_EQ(keysOf(json), (std::vector<std::string>{"id", "statusConversationId", "host", "port", "nick", "ident",
                                                       "realName", "hasServerPassword", "connectCommandCount",
                                                       "highlightWords", "tls", "enabled", "status", "error",
                                                       "channels", "directMessages", "saslUsername", "ignoreRules",
                                                       "channelInvitations"}));
    const auto& object = json.as_object();
    EXPECT_EQ(object.at("statusConversationId"), object.at("id"));
    EXPECT_TRUE(object.at("error").is_null());
    EXPECT_TRUE(object.at("saslUsername").is_null());
    EXPECT_EQ(object.at("ident"), "");
    EXPECT_EQ(object.at("realName"), "IRC client");
    EXPECT_EQ(object.at("status"), "idle");
}

TEST(NetworkStateTest, CarriesNoSecrets) {
    auto config = minimal();
    config.serverPassword = "";
    config.sasl = model::SASLCredentials{"maya", "sasl-secret"};
    config.connectCommands = std::vector<std::string>{"msg NickServ IDENTIFY hunter2"};
    config.channels = {{"1b7d4d5e-5b4b-4a5e-9a4e-3b4d5e6f7a8b", "#keyed", true, "channel-key"}};
    auto state = NetworkState(config);
    EXPECT_TRUE(state.hasServerPassword);
    EXPECT_EQ(state.connectCommandCount, 1);
    auto text = platform::json::serialize(referenceJSON(state));
    EXPECT_EQ(text.find("sasl-secret"), std::string::npos);
    EXPECT_EQ(text.find("hunter2"), std::string::npos);
    EXPECT_EQ(text.find("channel-key"), std::string::npos);
    EXPECT_NE(text.find(R"("saslUsername":"maya")"), std::string::npos);
    // The match runs from the channel's opening brace to its closing one, so a further field in
    // the object, whatever its name, would break it.
    EXPECT_NE(text.find(R"({"id":"1b7d4d5e-5b4b-4a5e-9a4e-3b4d5e6f7a8b","name":"#keyed","enabled":true,"status":"left","error":null})"),
              std::string::npos);
}

TEST(NetworkStateTest, ChannelTopicAndManagementSitBeforeTheJoinFailure) {
    ChannelState channel{.id = "1b7d4d5e-5b4b-4a5e-9a4e-3b4d5e6f7a8b", .name = "#c"};
    // joinFailure is set first and topic last, yet topic and then management are written ahead of
    // it: the order belongs to the writer, not to the assignments.
    channel.joinFailure = channels::ChannelJoinFailure{"full", true};
    channel.management = channels::ChannelManagement{.modesKnown = true, .hasKey = true};
    EXPECT_EQ(keysOf(referenceJSON(channel)),
              (std::vector<std::string>{"id", "name", "enabled", "status", "error", "management", "joinFailure"}));
    channel.topic = channels::ChannelTopic{"hi", std::nullopt, std::nullopt};
    EXPECT_EQ(keysOf(referenceJSON(channel)), (std::vector<std::string>{"id", "name", "enabled", "status", "error", "topic",
                                                                  "management", "joinFailure"}));
}

// The payload is eight base64 characters with one pad, so five bytes, which is shorter than the
// eight-byte PNG signature. The digest therefore depends on the URL's prefix and on valid base64,
// not on the image being a real PNG.
TEST(NetworkStateTest, IconDigestOnlyForValidPNGDataURLs) {
    auto config = minimal();
    config.profile = model::StoredNetworkProfile{"example.net", "Example", "data:image/png;base64,aGVsbG8="};
    EXPECT_EQ(NetworkState(config).profile->iconDigest,
              "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824");
    // Each of these breaks one condition: the media type, the data scheme, and the base64
    // alphabet, which has no asterisk. The profile itself survives without its digest.
    for (auto icon : {"data:image/jpeg;base64,aGVsbG8=", "https://example.net/icon.png", "data:image/png;base64,a*b="}) {
        config.profile->icon = icon;
        auto profile = NetworkState(config).profile;
        ASSERT_TRUE(profile);
        EXPECT_EQ(profile->iconDigest, std::nullopt) << icon;
    }
}

// Every optional field present: the whole document, key order included, byte for byte.
TEST(NetworkStateTest, FullNetworkWritesEveryKeyInItsOrder) {
    auto config = minimal();
    config.ident = "vk";
    config.realName = "Velkin User";
    config.displayName = "Example";
    config.serverPassword = "hunter2";
    config.connectCommands = std::vector<std::string>{"/msg NickServ identify x", "MODE velkin +x"};
    config.highlightWords = std::vector<std::string>{"deploy"};
    config.sasl = model::SASLCredentials{"maya", "sasl-secret"};
    config.channels = {{"1b7d4d5e-5b4b-4a5e-9a4e-3b4d5e6f7a8b", "#keyed", false, "channel-key"}};
    config.profile = model::StoredNetworkProfile{"example.net", "Example", "data:image/png;base64,aGVsbG8="};
    config.ignoreRules = std::vector<model::IgnoreRule>{
        {"2c7d4d5e-5b4b-4a5e-9a4e-3b4d5e6f7a8b", model::IgnoreKind::nickname, "troll", model::IgnoreAction::hide}};
    NetworkState state(config);
    state.status = model::ConnectionStatus::error;
    state.error = "The network connection failed.";
    // The constructor makes a channel state for each configured channel, so index 0 already exists
    // and its live fields can be filled in.
    state.channels[0].status = model::MembershipStatus::error;
    state.channels[0].error = "Denied.";
    state.channels[0].joinFailure = channels::ChannelJoinFailure{"password", true};
    state.directMessages = {{"3d7d4d5e-5b4b-4a5e-9a4e-3b4d5e6f7a8b", "maya", std::nullopt}};
    state.caseMapping = "rfc1459";
    state.channelInvitations = {{"4e7d4d5e-5b4b-4a5e-9a4e-3b4d5e6f7a8b", "#secret", "maya", "2026-12-14T09:00:00Z",
                                 "2026-12-15T09:00:00Z"}};
    state.multiline = ircext::IRCMultilineLimits{4096, 24};
    // The adjacent raw strings join into one text with no line breaks in it. Passwords, command
    // text and the channel key are in the configuration but absent here; two commands become
    // connectCommandCount 2, and the multiline limits 4096 and 24 become maxBytes and maxLines.
    EXPECT_EQ(platform::json::serialize(referenceJSON(state)),
              R"({"id":"0c5d4d5e-5b4b-4a5e-9a4e-3b4d5e6f7a8b","statusConversationId":"0c5d4d5e-5b4b-4a5e-9a4e-3b4d5e6f7a8b",)"
              R"("host":"irc.example.net","port":6697,"nick":"velkin","ident":"vk","realName":"Velkin User",)"
              R"("displayName":"Example","hasServerPassword":true,"connectCommandCount":2,"highlightWords":["deploy"],)"
              R"("tls":true,"enabled":true,"status":"error","error":"The network connection failed.",)"
              R"("channels":[{"id":"1b7d4d5e-5b4b-4a5e-9a4e-3b4d5e6f7a8b","name":"#keyed","enabled":false,)"
              R"("status":"error","error":"Denied.","joinFailure":{"code":"password","canRetry":true}}],)"
              R"("directMessages":[{"id":"3d7d4d5e-5b4b-4a5e-9a4e-3b4d5e6f7a8b","nickname":"maya","error":null}],)"
              R"("saslUsername":"maya","caseMapping":"rfc1459","profile":{"domain":"example.net","name":"Example",)"
              R"("iconDigest":"2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824"},)"
              R"("ignoreRules":[{"id":"2c7d4d5e-5b4b-4a5e-9a4e-3b4d5e6f7a8b","kind":"nickname","pattern":"troll",)"
              R"("action":"hide"}],"channelInvitations":[{"id":"4e7d4d5e-5b4b-4a5e-9a4e-3b4d5e6f7a8b",)"
              R"("channel":"#secret","invitedBy":"maya","receivedAt":"2026-12-14T09:00:00Z",)"
              R"("expiresAt":"2026-12-15T09:00:00Z"}],"multiline":{"maxBytes":4096,"maxLines":24}})");
}

TEST(BouncerStateTest, WithoutSelectionWritesNullConversationAndNoSelectionKeys) {
    BouncerState state;
    // Three optionals are empty here but treated differently: latestMessageId is written as null,
    // and the last two fields are left out of the object.
    state.readStates = {store::ReadState{"c", 0, std::nullopt, 0, 0, 0, std::nullopt, std::nullopt}};
    EXPECT_EQ(platform::json::serialize(referenceJSON(state)),
              R"({"apiVersion":2,"networks":[],"conversationId":null,"messages":[],"readStates":[{"conversationId":"c",)"
              R"("readThroughMessageId":0,"latestMessageId":null,"unreadCount":0,"mentionCount":0,"revision":0}]})");
    state.createdNetworkId = "n";
    EXPECT_EQ(keysOf(referenceJSON(state)).back(), "createdNetworkId");
}

// The member list is written ahead and placed between the keys around it: the bytes are
// those of the whole value serialized with the rows as values, for every mix of the keys
// before and after it and for rows with awkward texts.
TEST(BouncerStateTest, MembersWrittenAheadSerializeAsTheRowsDid) {
    channels::ChannelMembers members;
    members.complete = true;
    // This row mixes quotes, slashes, a backslash, control characters and markup, with its
    // optional fields filled; the next rows are made without theirs. The composed accent here and
    // the decomposed one in the next row must keep their own bytes.
    channels::ChannelMember full{"caf\u00e9\"/", "@+", "acc\\t", true, "out\x01\x1f\t</b>", "u", "h/h", "real",
                                 std::vector<ircext::AvatarReference>{{"gravatar", "ab/cd"}}, false,
                                 std::vector<std::string>{"op", "rank:+h", "kick", "ban"}, "*!u@h/h"};
    members.items = {full, channels::ChannelMember{"cafe\u0301", ""}, channels::ChannelMember{"\U0001F600", "+"}};
    members.items[1].actions = std::vector<std::string>{};

    // Builds the expected text. New keys go to the end of a boost::json object, so adding members
    // and then the after keys puts the list between the two groups. object is taken by value,
    // which leaves the caller's copy unchanged for the next comparison.
    auto rowsAsValues = [&](bj::object object, const std::optional<channels::ChannelMembers>& list,
                            const bj::object& after) {
        if (list) object["members"] = referenceJSON(*list);
        for (const auto& [key, value] : after) object[key] = value;
        return platform::json::serialize(object, platform::json::Slash::escaped);
    };
    for (const auto& list : {std::optional(members), std::optional(channels::ChannelMembers::unavailable),
                             std::optional<channels::ChannelMembers>()}) {
        // The bit worth 1 adds a key ahead of members and the bit worth 2 adds keys behind it, so
        // variants 0 to 3 give neither, the first, the second and both. The commas around the
        // inserted list have to be right in each.
        for (int variant = 0; variant < 4; ++variant) {
            BouncerState state;
            state.conversationId = "c/1";
            if (variant & 1) state.createdNetworkId = "n";
            if (variant & 2) {
                state.profiles = std::vector<ircext::UserProfile>{ircext::UserProfile{"p/q"}};
                state.typing = ircext::ConversationTyping{true, {}};
                state.historyRevision = "r";
            }
            if (list) state.members = channels::ChannelMembersJSON::of(*list);
            bj::object before = referenceJSON(state).as_object();
            bj::object after;
            // Splits the reference into the keys before members and those after it. The value is
            // copied before erase, since the pointer leads into the object. boost::json fills an
            // erased slot with the last entry, so the order of the remaining keys holds because
            // these four sit at the end.
            for (const auto* key : {"members", "profiles", "typing", "historyRevision"}) {
                if (auto* value = before.if_contains(key)) {
                    if (std::string_view(key) != "members") after[key] = *value;
                    before.erase(key);
                }
            }
            // Escaping the plain output afterwards gives the same bytes as writing it escaped,
            // since in JSON a slash cannot occur outside the strings.
            EXPECT_EQ(platform::json::escapeSlashes(state.serialized()), rowsAsValues(before, list, after));
            EXPECT_EQ(state.serialized(platform::json::Slash::escaped), rowsAsValues(before, list, after));
            // A reply written from a state given up takes the member list's buffer over.
            EXPECT_EQ(BouncerState(state).serialized(platform::json::Slash::escaped), rowsAsValues(before, list, after));
            // Temporaries have given up their buffers by now, yet the state they were copied from
            // still has to write its full reply.
            EXPECT_EQ(BouncerState(state).serialized(), state.serialized());

            BouncerSync sync;
            sync.conversationId = state.conversationId;
            // In a sync the history revision is a plain string that is set in all four variants,
            // so something follows the members each time. Of the two bits, the one worth 2 alone
            // matters here, adding the profiles.
            sync.historyRevision = "r/2";
            if (variant & 2) sync.profiles = state.profiles;
            if (list) sync.members = state.members;
            bj::object syncBefore = referenceJSON(sync).as_object();
            bj::object syncAfter;
            for (const auto* key : {"members", "profiles", "typing", "historyRevision"}) {
                if (auto* value = syncBefore.if_contains(key)) {
                    if (std::string_view(key) != "members") syncAfter[key] = *value;
                    syncBefore.erase(key);
                }
            }
            EXPECT_EQ(platform::json::escapeSlashes(sync.serialized()), rowsAsValues(syncBefore, list, syncAfter));
            EXPECT_EQ(sync.serialized(platform::json::Slash::escaped), rowsAsValues(syncBefore, list, syncAfter));
            EXPECT_EQ(BouncerSync(sync).serialized(platform::json::Slash::escaped),
                      rowsAsValues(syncBefore, list, syncAfter));
            EXPECT_EQ(BouncerSync(sync).serialized(), sync.serialized());
        }
    }
    // The prepared text can also be read back into rows equal to the ones it was made from.
    EXPECT_EQ(channels::ChannelMembersJSON::of(members).decoded().value(), members);
}

// A state or sync reply is written straight from its fields: its bytes are those of the
// whole reply built as one value and serialized, with slashes plain or escaped, for texts
// that need escaping, absent and present optionals, empty lists and many records.
TEST(BouncerStateTest, WrittenRepliesMatchTheSerializedValueByteForByte) {
    // The NUL text needs its length of 10 spelled out, or it would end at the zero byte. The last
    // text is split in two places so that \x02 and \x03 do not swallow the hex digits b and 4
    // behind them. The bytes \xff and \xfe are invalid UTF-8, and both ways of writing must treat
    // them alike.
    const std::vector<std::string> awkward = {"",           "\"quoted\"", "back\\slash", "a/b//c</script>",
                                              std::string("nul\0ctl\x01\x1f\x7f", 10), "tab\tnew\nline\r\f\b",
                                              "\U0001F600 caf\u00e9", "\xff\xfe bad \xc3", "\x02" "bold\x03" "4,5red\x0f"};
    // Indexes wrap over the nine texts, so text(10) is the quoted one again.
    auto text = [&](std::size_t i) { return awkward[i % awkward.size()]; };
    // Every third index, from 0, gives no value: optionalText(3) is absent and optionalText(4) is
    // the text with the NUL.
    auto optionalText = [&](std::size_t i) { return i % 3 == 0 ? std::nullopt : std::optional(text(i)); };

    // The number n decides which fields a network has: odd ones fill the optional fields, and the
    // divisors 3, 4 and 5 vary tls, enabled and status, so neighbours in a list differ.
    auto network = [&](std::size_t n, std::size_t channelCount, std::size_t directCount) {
        auto config = minimal();
        config.id = "net/" + std::to_string(n) + text(n);
        config.host = text(n + 1);
        config.port = std::int64_t(n) * 1000 + 1;
        config.nick = text(n + 2);
        if (n % 2) {
            config.ident = text(n + 3);
            config.realName = text(n + 4);
            config.displayName = text(n + 5);
            config.serverPassword = "secret";
            config.connectCommands = std::vector<std::string>{"/a", "/b", "/c"};
            config.highlightWords = std::vector<std::string>{text(n), text(n + 6), ""};
            config.sasl = model::SASLCredentials{text(n + 7), "x"};
            config.profile = model::StoredNetworkProfile{text(n + 8), text(n), std::nullopt};
            config.ignoreRules = std::vector<model::IgnoreRule>{
                {text(n), model::IgnoreKind::account, text(n + 1), model::IgnoreAction::silence},
                {"r/2", model::IgnoreKind::hostmask, "*!*@h/h", model::IgnoreAction::hide}};
        }
        config.tls = n % 3 != 0;
        config.enabled = n % 4 != 0;
        for (std::size_t c = 0; c < channelCount; ++c)
            config.channels.push_back({"ch/" + std::to_string(c), "#" + text(c), c % 2 == 0, std::nullopt});
        NetworkState state(config);
        state.status = static_cast<model::ConnectionStatus>(n % 5);
        state.error = optionalText(n);
        // Topic, management and join failure recur at different intervals so that their
        // combinations vary. Channel 1 has a topic and management with a user limit, channel 7 a
        // topic and a join failure, and channel 37 is the first with all three.
        for (std::size_t c = 0; c < channelCount; ++c) {
            auto& channel = state.channels[c];
            channel.status = c % 2 ? model::MembershipStatus::joined : model::MembershipStatus::error;
            channel.error = optionalText(c + 1);
            if (c % 3 == 1) channel.topic = channels::ChannelTopic{text(c + 2), optionalText(c), optionalText(c + 1)};
            if (c % 4 == 1) {
                channel.management = channels::ChannelManagement{};
                channel.management->supportedModes = "imt/";
                if (c % 8 == 1) channel.management->userLimit = std::int64_t(c);
            }
            if (c % 5 == 2) channel.joinFailure = channels::ChannelJoinFailure{text(c), c % 2 == 0};
        }
        for (std::size_t d = 0; d < directCount; ++d)
            state.directMessages.push_back({"dm/" + std::to_string(d), text(d + n), optionalText(d)});
        if (n % 2) {
            state.caseMapping = text(n + 1);
            state.channelInvitations = {{"i/1", text(n), text(n + 2), "2026-12-14T09:00:00Z", text(n + 4)}};
            state.multiline = ircext::IRCMultilineLimits{4096, std::int64_t(n)};
        }
        // A remainder of 3 means n is odd, so the profile was configured above and can be
        // dereferenced. It was given no icon, so the digest has to be set by hand.
        if (n % 4 == 3) state.profile->iconDigest = text(n);
        return state;
    };

    channels::ChannelMembers members;
    members.complete = true;
    members.items = {channels::ChannelMember{text(1), "@"}, channels::ChannelMember{"a/b", ""}};

    struct Case {
        std::string name;
        std::size_t networks, channels, directs, messages, readStates;
        bool selection;
    };
    // Nine networks take the nine texts once round, and 18 read states twice. The large cases put
    // the volume in turn in networks, in channels (1500 in each of two) and in private
    // conversations.
    const std::vector<Case> cases = {
        {"empty", 0, 0, 0, 0, 0, false},
        {"one bare network", 1, 0, 0, 0, 1, false},
        {"awkward networks and a selection", 9, 11, 7, 9, 18, true},
        {"many networks", 200, 2, 2, 0, 30, false},
        {"many channels", 2, 1500, 0, 3, 40, true},
        {"many private conversations", 1, 1, 3000, 0, 3000, true},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        BouncerState state;
        for (std::size_t n = 0; n < test.networks; ++n) state.networks.push_back(network(n, test.channels, test.directs));
        for (std::size_t m = 0; m < test.messages; ++m) {
            model::ChatMessage message;
            message.id = std::int64_t(m) + 1;
            message.clientId = optionalText(m);
            message.sender = text(m);
            message.text = text(m + 1);
            message.time = "2026-12-14T09:00:00.000Z";
            message.delivery = model::Delivery::submitted;
            message.mention = m % 2;
            message.kind = static_cast<model::MessageKind>((m + 2) % 3);
            state.messages.push_back(message);
        }
        for (std::size_t r = 0; r < test.readStates; ++r) {
            // Odd numbers give seven times the number and even ones nothing. As the calls
            // alternate r and r + 1, read state 1 has 7, absent, 7 and read state 2 has absent,
            // 21, absent.
            auto optionalCount = [&](std::size_t i) { return i % 2 ? std::optional(std::int64_t(i) * 7) : std::nullopt; };
            // The negative count and the shift, 1099511627776 for r = 1, cover signs and numbers
            // wider than 32 bits.
            state.readStates.push_back(store::ReadState{text(r) + "/" + std::to_string(r), std::int64_t(r),
                                                        optionalCount(r), -std::int64_t(r), std::int64_t(r) << 40,
                                                        std::int64_t(r) + 3, optionalCount(r + 1), optionalCount(r)});
        }
        if (test.selection) {
            state.conversationId = text(4);
            state.createdNetworkId = text(2);
            state.members = channels::ChannelMembersJSON::of(members);
            ircext::UserProfile peer{text(1)};
            peer.account = text(2);
            peer.away = true;
            peer.avatars = std::vector<ircext::AvatarReference>{{"gravatar", "ab/cd"}};
            state.profiles = std::vector<ircext::UserProfile>{peer, ircext::UserProfile{"own/nick"}};
            state.typing = ircext::ConversationTyping{true, {{text(3), ircext::TypingStatus::paused, 3000}}};
            state.historyRevision = text(5);
        }
        for (auto slash : {platform::json::Slash::plain, platform::json::Slash::escaped}) {
            EXPECT_EQ(state.serialized(slash), platform::json::serialize(referenceJSON(state), slash));
            EXPECT_EQ(BouncerState(state).serialized(slash), platform::json::serialize(referenceJSON(state), slash));
        }

        BouncerSync sync;
        sync.cursor = text(3) + "/cursor";
        sync.reset = test.selection;
        sync.conversationId = state.conversationId;
        // Networks and read states are assigned only when there are some, so the empty case leaves
        // these fields unset, whereas a state holds them as empty lists.
        if (test.networks) sync.networks = state.networks;
        sync.messages = state.messages;
        if (test.readStates) sync.readStates = state.readStates;
        sync.members = state.members;
        sync.profiles = state.profiles;
        sync.typing = state.typing;
        sync.historyRevision = state.historyRevision.value_or("");
        for (auto slash : {platform::json::Slash::plain, platform::json::Slash::escaped}) {
            EXPECT_EQ(sync.serialized(slash), platform::json::serialize(referenceJSON(sync), slash));
            EXPECT_EQ(BouncerSync(sync).serialized(slash), platform::json::serialize(referenceJSON(sync), slash));
        }

        // A command's answer carries the state as it is written on its own.
        CommandResult command;
        if (test.networks) command.state = state;
        if (!state.messages.empty()) command.message = state.messages.front();
        if (test.selection) command.notice = text(6) + "/notice";
        if (test.readStates) command.whois = ircext::WhoisResult{text(1), "nick/x", std::nullopt, {}, {"#a/b"}, true, text(2)};
        // The expected answer is put together by hand in the order state, message, notice, whois,
        // and a part that was not set adds no key. The empty case sets none, so its answer must be
        // {}.
        boost::json::object reference;
        if (command.state) reference["state"] = referenceJSON(*command.state);
        if (command.message) reference["message"] = referenceJSON(*command.message);
        if (command.notice) reference["notice"] = *command.notice;
        if (command.whois) reference["whois"] = referenceJSON(*command.whois);
        // Each round writes from a fresh temporary, so command keeps its state for the second
        // slash form.
        for (auto slash : {platform::json::Slash::plain, platform::json::Slash::escaped})
            EXPECT_EQ(CommandResult(command).serialized(slash), platform::json::serialize(reference, slash));
    }
}

}  // namespace
}  // namespace velkin::service
