/*
 * Checks how the channel access-list and channel directory routes refuse a request. A table of
 * requests, with the status and error sentence expected for each, feeds one parameterised test
 * that sends the request through the fixture's harness and compares both. The store behind the
 * service holds one network with one channel, saved as disabled, so a well-formed request gets
 * past parsing and is then refused for the state of the network or for the identifiers it names.
 * Each row runs as a test of its own, so one failing row does not hide the others.
 */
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

constexpr const char* networkId = "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa";
constexpr const char* channelId = "cccccccc-cccc-4ccc-8ccc-cccccccccccc";
// Belongs to no saved channel, so a query that pairs it with the known network tests membership
// and not the form of the UUID.
constexpr const char* otherId = "dddddddd-dddd-4ddd-8ddd-dddddddddddd";

// The access-list and directory routes over a service whose one network is stopped.
class HTTPHandlerChannelListRoutesTest : public testing::ServiceRouteFixture {
protected:
    // The network has to be saved disabled: the rows that expect a "Connect this network before"
    // sentence depend on a network that is known but not connected.
    void fillStore() override {
        auto config = oneChannelNetwork(networkId, channelId);
        config.enabled = false;
        ASSERT_TRUE(store->saveNetworks({config}));
    }
};

// The error is the whole sentence of the reply, so a change of wording in the handler has to be
// made in the table too.
struct ChannelListRouteCase {
    std::string name;
    std::string method;
    std::string target;
    std::string body;
    int status;
    std::string error;
};

class HTTPHandlerChannelListRouteTest : public HTTPHandlerChannelListRoutesTest,
                                        public ::testing::WithParamInterface<ChannelListRouteCase> {};

TEST_P(HTTPHandlerChannelListRouteTest, Answers) {
    const auto& c = GetParam();
    auto reply = harness.answer(c.method, c.target, c.body);
    // The body is printed on a mismatch because the status alone does not tell which check refused
    // the request.
    EXPECT_EQ(reply.status, c.status) << reply.body;
    EXPECT_EQ(HandlerHarness::error(reply), c.error);
}

// This is networkId in upper case. BansStopped expects the connection sentence and not "Unknown
// network.", which holds only if identifiers are matched without regard to case.
const std::string ids = std::string("networkId=") + "AAAAAAAA-AAAA-4AAA-8AAA-AAAAAAAAAAAA" + "&conversationId=";
// Ends right after "requestId=", so a row must append a value before it adds further parameters.
const std::string page = "/v2/channels/directory?networkId=aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa&requestId=";
const std::string someId = "bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb";

// Several rows fix the order of the checks. BansBadMode names a stopped network yet expects 400,
// so the mode is judged first. BansOtherChannel expects the membership sentence, so membership
// comes before the connection. StartForeignKey has both an unknown key and a networkId that is no
// UUID, and expects the complaint about the request's shape.
INSTANTIATE_TEST_SUITE_P(
    Routes, HTTPHandlerChannelListRouteTest,
    ::testing::Values(
        ChannelListRouteCase{"BansWithoutQuery", "GET", "/v2/channels/bans", "", 400,
                  "Specify exact network and channel UUIDs for the channel access list."},
        ChannelListRouteCase{"BansBadMode", "GET", "/v2/channels/bans?" + ids + channelId + "&mode=B", "", 400,
                  "Choose a supported channel access list."},
        ChannelListRouteCase{"BansStopped", "GET", "/v2/channels/bans?" + ids + channelId, "", 409,
                  "Connect this network before viewing channel bans."},
        ChannelListRouteCase{"BansOtherChannel", "GET", "/v2/channels/bans?" + ids + otherId, "", 409,
                  "This channel does not belong to that network."},
        ChannelListRouteCase{"BansUnknownNetwork", "GET", "/v2/channels/bans?networkId=" + someId + "&conversationId=" + channelId,
                  "", 409, "Unknown network."},
        ChannelListRouteCase{"StartWithQuery", "POST", "/v2/channels/directory?x", R"({"networkId":"aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa"})",
                  400, "Channel directory start does not accept query parameters."},
        ChannelListRouteCase{"StartForeignKey", "POST", "/v2/channels/directory", R"({"networkId":"x","page":2})", 400,
                  "Invalid channel directory request."},
        ChannelListRouteCase{"StartNotUUID", "POST", "/v2/channels/directory", R"({"networkId":"x"})", 400,
                  "Directory networkId and requestId must be UUIDs."},
        ChannelListRouteCase{"StartMissing", "POST", "/v2/channels/directory", R"({"refresh":true})", 400,
                  "Invalid JSON request or missing fields."},
        ChannelListRouteCase{"StartMistyped", "POST", "/v2/channels/directory",
                  R"({"networkId":"aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa","refresh":1})", 400,
                  "Invalid JSON request or missing fields."},
        ChannelListRouteCase{"StartStopped", "POST", "/v2/channels/directory",
                  R"({"networkId":"AAAAAAAA-AAAA-4AAA-8AAA-AAAAAAAAAAAA"})", 503,
                  "Connect this network before browsing channels."},
        ChannelListRouteCase{"StartUnknown", "POST", "/v2/channels/directory", R"({"networkId":")" + someId + R"("})", 409,
                  "Unknown network."},
        ChannelListRouteCase{"PageBadQuery", "GET", page + someId + "&sort=size", "", 400, "Invalid channel directory query."},
        ChannelListRouteCase{"PageBeforeStart", "GET", page + someId, "", 409,
                  "This channel list is no longer current. Refresh the channel browser."},
        ChannelListRouteCase{"PageUnknownNetwork", "GET", "/v2/channels/directory?networkId=" + someId + "&requestId=" + someId, "",
                  409, "Unknown network."},
        ChannelListRouteCase{"PageLongTarget", "GET", page + someId + "&q=" + std::string(4000, 'a'), "", 400,
                  "Invalid channel directory query."}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace velkin::api
