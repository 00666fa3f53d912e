/*
 * Pins the JSON written for the network settings structs and what the two request readers accept.
 * Writer tests compare whole strings, so a change in key names, key order or which parts are left
 * out fails them. Reader tests go through two helpers that first parse the text and then build the
 * request from the parsed value. For the settings request, absent and null keys both read as not
 * given, while an empty string or list counts as given.
 */
#include "core/model/NetworkSettings.h"

#include <gtest/gtest.h>

#include "core/platform/JSON.h"
#include "core/platform/JSONWriter.h"

using namespace velkin;
using namespace velkin::model;
namespace json = velkin::platform::json;

TEST(NetworkSettingsTest, CapabilitiesWithoutManagedIdentityHaveTwoKeys) {
    EXPECT_EQ(json::written(NetworkSettingsCapabilities{}), R"({"supported":true,"identSupported":true})");
}

TEST(NetworkSettingsTest, ManagedIdentityWithoutIdentIsNull) {
    NetworkSettingsCapabilities capabilities;
    // A ManagedIdentity without an ident is a third state besides absent and filled: the key is
    // written with a null ident, where the test above expects no key at all.
    capabilities.managedIdentity = ManagedIdentity{};
    EXPECT_EQ(json::written(capabilities),
              R"({"supported":true,"identSupported":true,"managedIdentity":{"ident":null}})");
    capabilities.managedIdentity = ManagedIdentity{"u1234"};
    EXPECT_EQ(json::written(capabilities),
              R"({"supported":true,"identSupported":true,"managedIdentity":{"ident":"u1234"}})");
}

TEST(NetworkSettingsTest, WritesEveryKeyInOrder) {
    NetworkSettings settings;
    // The empty nick and realName must still come out as "", so an identity object has all three
    // keys whenever it is written.
    settings.identityOverrides = IdentityDefaults{"", "own", ""};
    settings.identityDefaults = IdentityDefaults{"maya", "", "Maya"};
    settings.managedIdentity = ManagedIdentity{"u1"};
    settings.networkId = "n1";
    settings.nick = "maya";
    settings.ident = "u1";
    settings.realName = "Maya";
    settings.displayName = "Example";
    settings.hasServerPassword = true;
    settings.connectCommands = {"MODE maya +i"};
    settings.highlightWords = {"velkin"};
    EXPECT_EQ(json::written(settings),
              R"({"identSupported":true,"supportsDeferredReconnect":true,)"
              R"("identityOverrides":{"nick":"","ident":"own","realName":""},)"
              R"("identityDefaults":{"nick":"maya","ident":"","realName":"Maya"},)"
              R"("managedIdentity":{"ident":"u1"},"networkId":"n1","nick":"maya","ident":"u1","realName":"Maya",)"
              R"("displayName":"Example","hasServerPassword":true,"connectCommands":["MODE maya +i"],)"
              R"("highlightWords":["velkin"]})");
}

TEST(NetworkSettingsTest, LeavesOutAbsentPartsButAlwaysWritesLists) {
    // ident is not set here yet is written as "", like the two empty lists and the false password
    // flag. displayName and the three identity objects drop out completely when unset.
    NetworkSettings settings;
    settings.networkId = "n1";
    settings.nick = "elvane";
    settings.realName = "IRC client";
    EXPECT_EQ(json::written(settings),
              R"({"identSupported":true,"supportsDeferredReconnect":true,"networkId":"n1","nick":"elvane",)"
              R"("ident":"","realName":"IRC client","hasServerPassword":false,"connectCommands":[],)"
              R"("highlightWords":[]})");
}

namespace {

// A parse error is handed on, and *value is reached only after the check. Both kinds of failure
// look alike to a test that asks only for success, so texts meant to exercise fromJSON have to be
// valid JSON.
Result<NetworkSettingsRequest> readSettings(std::string_view text) {
    auto value = json::parse(text);
    if (!value) return value.error();
    return NetworkSettingsRequest::fromJSON(*value);
}

Result<IdentityDefaultsRequest> readIdentity(std::string_view text) {
    auto value = json::parse(text);
    if (!value) return value.error();
    return IdentityDefaultsRequest::fromJSON(*value);
}

}  // namespace

TEST(NetworkSettingsRequestTest, AbsentAndNullKeysLeaveSettingsUnchanged) {
    // The second text also holds an unknown key, "x", which must not make the request fail.
    for (auto text : {R"({"networkId":"n1"})",
                      R"({"networkId":"n1","displayName":null,"serverPassword":null,"connectCommands":null,)"
                      R"("highlightWords":null,"nick":null,"ident":null,"realName":null,"reconnect":null,"x":1})"}) {
        auto request = readSettings(text);
        ASSERT_TRUE(request) << text;
        EXPECT_EQ(request->networkId, "n1");
        EXPECT_FALSE(request->displayName);
        EXPECT_FALSE(request->serverPassword);
        EXPECT_FALSE(request->connectCommands);
        EXPECT_FALSE(request->highlightWords);
        EXPECT_FALSE(request->nick);
        EXPECT_FALSE(request->ident);
        EXPECT_FALSE(request->realName);
        EXPECT_FALSE(request->reconnect);
    }
}

TEST(NetworkSettingsRequestTest, EmptyValuesArePresentSoTheyClear) {
    auto request = readSettings(
        R"({"networkId":"n1","displayName":"","serverPassword":"","connectCommands":[],"highlightWords":["a"],)"
        R"("nick":"","ident":"","realName":" ","reconnect":false})");
    ASSERT_TRUE(request) << request.error().description;
    EXPECT_EQ(request->displayName, "");
    EXPECT_EQ(request->serverPassword, "");
    EXPECT_EQ(request->connectCommands, std::vector<std::string>{});
    EXPECT_EQ(request->highlightWords, std::vector<std::string>{"a"});
    EXPECT_EQ(request->nick, "");
    EXPECT_EQ(request->ident, "");
    EXPECT_EQ(request->realName, " ");
    // Comparing with false demands a value that is present and false.
    // EXPECT_FALSE(request->reconnect), as used above, checks instead that no value was given.
    EXPECT_EQ(request->reconnect, false);
}

TEST(NetworkSettingsRequestTest, RefusesMissingIdOrWrongTypes) {
    // null is refused for networkId though it is fine for the optional keys, and one null element
    // is enough to refuse a whole list.
    for (auto text : {R"({})", R"({"networkId":null})", R"({"networkId":1})",
                      R"({"networkId":"n1","displayName":false})", R"({"networkId":"n1","connectCommands":"JOIN #a"})",
                      R"({"networkId":"n1","highlightWords":[null]})", R"({"networkId":"n1","reconnect":"yes"})"})
        EXPECT_FALSE(readSettings(text)) << text;
}

TEST(IdentityDefaultsRequestTest, ReadsIdentityAndOptionalReconnect) {
    auto request = readIdentity(R"({"identity":{"nick":"maya","ident":"","realName":"Maya"}})");
    ASSERT_TRUE(request) << request.error().description;
    // The extra parentheses keep the preprocessor from splitting the braced initializer at its
    // commas.
    EXPECT_EQ(request->identity, (IdentityDefaults{"maya", "", "Maya"}));
    EXPECT_FALSE(request->reconnect);

    auto reconnecting = readIdentity(R"({"identity":{"nick":"","ident":"","realName":""},"reconnect":true})");
    ASSERT_TRUE(reconnecting);
    EXPECT_EQ(reconnecting->reconnect, true);
}

TEST(IdentityDefaultsRequestTest, RefusesIncompleteIdentity) {
    // The third text lacks only realName: an empty string is accepted in an identity, a missing
    // key is not.
    for (auto text : {R"({})", R"({"identity":null})", R"({"identity":{"nick":"maya","ident":""}})",
                      R"({"identity":"maya"})", R"({"identity":{"nick":"","ident":"","realName":""},"reconnect":1})"})
        EXPECT_FALSE(readIdentity(text)) << text;
}
