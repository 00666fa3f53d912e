#include "core/service/NetworkState.h"

#include <gtest/gtest.h>

#include "core/model/NetworkConfiguration.h"
#include "core/platform/JSON.h"
#include "core/platform/JSONWriter.h"
#include "core/service/BouncerState.h"
#include "core/service/BouncerSync.h"

namespace velkin::service {
namespace {

namespace bj = boost::json;

model::NetworkConfiguration minimal() {
    model::NetworkConfiguration config;
    config.id = "0c5d4d5e-5b4b-4a5e-9a4e-3b4d5e6f7a8b";
    config.host = "irc.example.net";
    config.port = 6697;
    config.nick = "velkin";
    return config;
}

std::vector<std::string> keysOf(const bj::value& value) {
    std::vector<std::string> keys;
    for (const auto& entry : value.as_object()) keys.emplace_back(entry.key());
    return keys;
}

TEST(NetworkStateTest, MinimalNetworkWritesNullsAndLeavesOptionalsOut) {
    auto json = NetworkState(minimal()).toJSON();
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
    auto text = platform::json::serialize(state.toJSON());
    EXPECT_EQ(text.find("sasl-secret"), std::string::npos);
    EXPECT_EQ(text.find("hunter2"), std::string::npos);
    EXPECT_EQ(text.find("channel-key"), std::string::npos);
    EXPECT_NE(text.find(R"("saslUsername":"maya")"), std::string::npos);
    EXPECT_NE(text.find(R"({"id":"1b7d4d5e-5b4b-4a5e-9a4e-3b4d5e6f7a8b","name":"#keyed","enabled":true,"status":"left","error":null})"),
              std::string::npos);
}

TEST(NetworkStateTest, ChannelTopicAndManagementSitBeforeTheJoinFailure) {
    ChannelState channel{.id = "1b7d4d5e-5b4b-4a5e-9a4e-3b4d5e6f7a8b", .name = "#c"};
    channel.joinFailure = channels::ChannelJoinFailure{"full", true};
    channel.management = channels::ChannelManagement{.modesKnown = true, .hasKey = true};
    EXPECT_EQ(keysOf(channel.toJSON()),
              (std::vector<std::string>{"id", "name", "enabled", "status", "error", "management", "joinFailure"}));
    channel.topic = channels::ChannelTopic{"hi", std::nullopt, std::nullopt};
    EXPECT_EQ(keysOf(channel.toJSON()), (std::vector<std::string>{"id", "name", "enabled", "status", "error", "topic",
                                                                  "management", "joinFailure"}));
}

TEST(NetworkStateTest, IconDigestOnlyForValidPNGDataURLs) {
    auto config = minimal();
    config.profile = model::StoredNetworkProfile{"example.net", "Example", "data:image/png;base64,aGVsbG8="};
    EXPECT_EQ(NetworkState(config).profile->iconDigest,
              "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824");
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
    state.status = "error";
    state.error = "The network connection failed.";
    state.channels[0].status = "error";
    state.channels[0].error = "Denied.";
    state.channels[0].joinFailure = channels::ChannelJoinFailure{"password", true};
    state.directMessages = {{"3d7d4d5e-5b4b-4a5e-9a4e-3b4d5e6f7a8b", "maya", std::nullopt}};
    state.caseMapping = "rfc1459";
    state.channelInvitations = {{"4e7d4d5e-5b4b-4a5e-9a4e-3b4d5e6f7a8b", "#secret", "maya", "2026-12-14T09:00:00Z",
                                 "2026-12-15T09:00:00Z"}};
    state.multiline = ircext::IRCMultilineLimits{4096, 24};
    EXPECT_EQ(platform::json::serialize(state.toJSON()),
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
    state.readStates = {store::ReadState{"c", 0, std::nullopt, 0, 0, 0, std::nullopt, std::nullopt}};
    EXPECT_EQ(platform::json::serialize(state.toJSON()),
              R"({"apiVersion":2,"networks":[],"conversationId":null,"messages":[],"readStates":[{"conversationId":"c",)"
              R"("readThroughMessageId":0,"latestMessageId":null,"unreadCount":0,"mentionCount":0,"revision":0}]})");
    state.createdNetworkId = "n";
    EXPECT_EQ(keysOf(state.toJSON()).back(), "createdNetworkId");
}

// The member list is written ahead and placed between the keys around it: the bytes are
// those of the whole value serialized with the rows as values, for every mix of the keys
// before and after it and for rows with awkward texts.
TEST(BouncerStateTest, MembersWrittenAheadSerializeAsTheRowsDid) {
    channels::ChannelMembers members;
    members.complete = true;
    channels::ChannelMember full{"caf\u00e9\"/", "@+", "acc\\t", true, "out\x01\x1f\t</b>", "u", "h/h", "real",
                                 std::vector<ircext::AvatarReference>{{"gravatar", "ab/cd"}}, false,
                                 std::vector<std::string>{"op", "rank:+h", "kick", "ban"}, "*!u@h/h"};
    members.items = {full, channels::ChannelMember{"cafe\u0301", ""}, channels::ChannelMember{"\U0001F600", "+"}};
    members.items[1].actions = std::vector<std::string>{};

    auto rowsAsValues = [&](bj::object object, const std::optional<channels::ChannelMembers>& list,
                            const bj::object& after) {
        if (list) object["members"] = list->toJSON();
        for (const auto& [key, value] : after) object[key] = value;
        return platform::json::serialize(object, platform::json::Slash::escaped);
    };
    for (const auto& list : {std::optional(members), std::optional(channels::ChannelMembers::unavailable),
                             std::optional<channels::ChannelMembers>()}) {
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
            bj::object before = state.toJSON().as_object();
            bj::object after;
            for (const auto* key : {"members", "profiles", "typing", "historyRevision"}) {
                if (auto* value = before.if_contains(key)) {
                    if (std::string_view(key) != "members") after[key] = *value;
                    before.erase(key);
                }
            }
            EXPECT_EQ(platform::json::escapeSlashes(state.serialized()), rowsAsValues(before, list, after));
            EXPECT_EQ(state.serialized(platform::json::Slash::escaped), rowsAsValues(before, list, after));

            BouncerSync sync;
            sync.conversationId = state.conversationId;
            sync.historyRevision = "r/2";
            if (variant & 2) sync.profiles = state.profiles;
            if (list) sync.members = state.members;
            bj::object syncBefore = sync.toJSON().as_object();
            bj::object syncAfter;
            for (const auto* key : {"members", "profiles", "typing", "historyRevision"}) {
                if (auto* value = syncBefore.if_contains(key)) {
                    if (std::string_view(key) != "members") syncAfter[key] = *value;
                    syncBefore.erase(key);
                }
            }
            EXPECT_EQ(platform::json::escapeSlashes(sync.serialized()), rowsAsValues(syncBefore, list, syncAfter));
            EXPECT_EQ(sync.serialized(platform::json::Slash::escaped), rowsAsValues(syncBefore, list, syncAfter));
        }
    }
    EXPECT_EQ(channels::ChannelMembersJSON::of(members).decoded().value(), members);
}

}  // namespace
}  // namespace velkin::service
