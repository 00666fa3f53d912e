// The routes of identity defaults, network settings, SASL, ignore rules, closing and
// invitations: their query rules, statuses and reply shapes.

#include "core/api/HTTPHandler.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "core/model/NetworkConfiguration.h"
#include "core/platform/Crypto.h"
#include "core/service/BouncerService.h"
#include "core/store/Store.h"
#include "api/ServiceRouteFixture.h"

namespace velkin::api {
namespace {

using testing::HandlerHarness;

// Every test builds a new fixture object, so the two ids are fresh random UUIDs each time and a
// test can't depend on state left by another. They start in lower case, which the upper-case check
// below relies on.
class HTTPHandlerSettingsRoutesTest : public testing::ServiceRouteFixture {
protected:
    std::string networkId = platform::UUID::random().lowercase();
    std::string channelId = platform::UUID::random().lowercase();

    // ASSERT_TRUE leaves only this function when saving fails; it does not end the test by itself.
    void fillStore() override { ASSERT_TRUE(store->saveNetworks({oneChannelNetwork(networkId, channelId)})); }

    // A Boost.JSON object iterates in insertion order, so comparing this list with an expected one
    // checks the order of the keys as well as their presence.
    static std::vector<std::string> keys(const boost::json::object& object) {
        std::vector<std::string> names;
        for (const auto& field : object) names.emplace_back(field.key());
        return names;
    }
};

TEST_F(HTTPHandlerSettingsRoutesTest, IdentityDefaultsReadAndWrite) {
    auto read = answer("GET", "/v2/identity");
    ASSERT_EQ(read.status, 200) << read.body;
    EXPECT_EQ(keys(json(read)), (std::vector<std::string>{"nick", "ident", "realName"}));
    // The empty ident is accepted here, so a blank default is a legal value to write.
    auto written = answer("POST", "/v2/identity", R"({"identity":{"nick":"maya","ident":"","realName":"Maya"}})");
    ASSERT_EQ(written.status, 200) << written.body;
    EXPECT_TRUE(json(written).contains("networks"));
    EXPECT_EQ(bouncer->identityDefaults().nick, "maya");
    // The body is of the form accepted above, which leaves the query as the reason for the refusal
    // with either method.
    for (auto method : {"GET", "POST"}) {
        auto refused = answer(method, "/v2/identity?x=1", R"({"identity":{"nick":"","ident":"","realName":""}})");
        EXPECT_EQ(refused.status, 400);
        EXPECT_EQ(error(refused), "Identity defaults do not accept query parameters.");
    }
}

TEST_F(HTTPHandlerSettingsRoutesTest, NetworkSettingsQueryRules) {
    auto capabilities = answer("GET", "/v2/networks/settings");
    ASSERT_EQ(capabilities.status, 200) << capabilities.body;
    EXPECT_EQ(keys(json(capabilities)), (std::vector<std::string>{"supported", "identSupported"}));

    std::string upper = networkId;
    // The cast is needed because std::toupper is undefined for negative char values; digits and
    // hyphens pass through unchanged.
    for (auto& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
    // The id is passed on as sent, and the service compares it exactly.
    EXPECT_EQ(error(answer("GET", "/v2/networks/settings?networkId=" + upper)), "Unknown network.");
    auto settings = answer("GET", "/v2/networks/settings?networkId=" + networkId);
    ASSERT_EQ(settings.status, 200) << settings.body;
    EXPECT_EQ(keys(json(settings)),
              (std::vector<std::string>{"identSupported", "supportsDeferredReconnect", "identityOverrides",
                                        "identityDefaults", "networkId", "nick", "ident", "realName",
                                        "hasServerPassword", "connectCommands", "highlightWords"}));

    const std::string sentence = "Specify one networkId UUID for its settings.";
    // Four ways to miss the rule: a value that is no UUID, a second item after a good id, a good
    // id under another name, and the right name without a value.
    for (const std::string& query : std::vector<std::string>{"networkId=x", "networkId=" + networkId + "&a=b",
                                                            "id=" + networkId, "networkId"}) {
        auto refused = answer("GET", "/v2/networks/settings?" + query);
        EXPECT_EQ(refused.status, 400) << query;
        EXPECT_EQ(error(refused), sentence) << query;
    }
    std::string longTarget = "/v2/networks/settings?networkId=" + networkId + "&";
    // Pads the whole target to 257 characters: 32 up to the equals sign, 36 for the id, one
    // ampersand, then 188 letters. The prefix must stay shorter than 257, or the unsigned
    // subtraction wraps to a huge length.
    longTarget += std::string(257 - longTarget.size(), 'a');
    EXPECT_EQ(error(answer("GET", longTarget)), sentence);

    auto posted = answer("POST", "/v2/networks/settings?x=1", R"({"networkId":")" + networkId + R"("})");
    EXPECT_EQ(error(posted), "Network settings do not accept query parameters.");
    // A save may name just some of the settings: the nick, ident and highlight words are absent
    // here and the answer is still 200.
    auto saved = answer("POST", "/v2/networks/settings",
                        R"({"networkId":")" + networkId + R"(","displayName":"Home","reconnect":false})");
    ASSERT_EQ(saved.status, 200) << saved.body;
}

TEST_F(HTTPHandlerSettingsRoutesTest, SASLIgnoringRulesClosingAndInvitations) {
    // Unlike the settings routes, this one and the ignore route below answer 200 with a query
    // attached.
    auto sasl = answer("POST", "/v2/networks/sasl?any=1",
                       R"({"networkId":")" + networkId + R"(","sasl":{"username":"maya","password":"pw"}})");
    ASSERT_EQ(sasl.status, 200) << sasl.body;

    auto added = answer("POST", "/v2/ignores?any=1",
                        R"({"networkId":")" + networkId + R"(","kind":"nickname","pattern":"Maya","action":"hide"})");
    ASSERT_EQ(added.status, 200) << added.body;
    // The parsed reply needs a name of its own because rule is a reference into it; taken from a
    // temporary, it would dangle.
    const auto addedJSON = json(added);
    const auto& rule = addedJSON.at("networks").as_array()[0].as_object().at("ignoreRules").as_array()[0].as_object();
    EXPECT_EQ(keys(rule), (std::vector<std::string>{"id", "kind", "pattern", "action"}));
    // The pattern was sent as "Maya" and is reported in lower case.
    EXPECT_EQ(rule.at("pattern"), "maya");
    const std::string ruleId(rule.at("id").as_string());
    // Changing the action keeps the rule's id, since the removal that follows succeeds with the
    // same one.
    auto changed = answer("POST", "/v2/ignores/action",
                          R"({"networkId":")" + networkId + R"(","ruleId":")" + ruleId + R"(","action":"silence"})");
    ASSERT_EQ(changed.status, 200) << changed.body;
    auto removed = answer("POST", "/v2/ignores/remove", R"({"networkId":")" + networkId + R"(","ruleId":")" + ruleId + R"("})");
    ASSERT_EQ(removed.status, 200) << removed.body;
    auto badKind = answer("POST", "/v2/ignores",
                          R"({"networkId":")" + networkId + R"(","kind":"user","pattern":"maya","action":"hide"})");
    EXPECT_EQ(badKind.status, 400);

    auto opened = answer("POST", "/v2/direct-messages/open", R"({"networkId":")" + networkId + R"(","nickname":"maya"})");
    ASSERT_EQ(opened.status, 200) << opened.body;
    auto closed = answer("POST", "/v2/conversations/close",
                         R"({"networkId":")" + networkId + R"(","conversationId":")" + channelId + R"("})");
    ASSERT_EQ(closed.status, 200) << closed.body;
    // Closing the only channel empties the array even though a direct message was just opened, so
    // direct messages are not listed under channels.
    EXPECT_TRUE(json(closed).at("networks").as_array()[0].as_object().at("channels").as_array().empty());

    // The channel id serves as a well-formed UUID that matches no invitation. With a query the
    // request stops at the query rule; without it, the same body gets as far as the lookup and its
    // 409.
    auto invitation = answer("POST", "/v2/channels/invitations/respond?x=1",
                             R"({"networkId":")" + networkId + R"(","invitationId":")" + channelId + R"(","action":"join"})");
    EXPECT_EQ(error(invitation), "Invitation actions do not accept query parameters.");
    auto unknown = answer("POST", "/v2/channels/invitations/respond",
                          R"({"networkId":")" + networkId + R"(","invitationId":")" + channelId + R"(","action":"join"})");
    EXPECT_EQ(unknown.status, 409);
    EXPECT_EQ(error(unknown), "This invitation was already handled or has expired. Refresh your invitations.");
}

}  // namespace
}  // namespace velkin::api
