/*
 * Checks how a JSON request to set or clear SASL credentials is read: a null `sasl` clears them,
 * whereas leaving the key out is an error, so that a forgotten key cannot switch authentication
 * off.
 */
#include "core/irc/NetworkSASLRequest.h"

#include <gtest/gtest.h>

#include "core/platform/JSON.h"

namespace velkin::irc {
namespace {

Result<NetworkSASLRequest> read(std::string_view text) {
    auto value = platform::json::parse(text);
    EXPECT_TRUE(value) << text;
    return NetworkSASLRequest::fromJSON(*value);
}

TEST(NetworkSASLRequestTest, RequiresTheSASLKeyButAcceptsNull) {
    auto missing = read(R"({"networkId":"n"})");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().description, "Specify SASL credentials or explicit null to disable authentication.");

    auto cleared = read(R"({"networkId":"n","sasl":null,"reconnect":null})");
    ASSERT_TRUE(cleared);
    EXPECT_FALSE(cleared->sasl);
    // A null `reconnect` leaves the choice unset, which differs from the explicit false below.
    EXPECT_FALSE(cleared->reconnect);

    auto set = read(R"({"networkId":"n","sasl":{"username":"alice","password":"pw","x":1},"reconnect":false})");
    ASSERT_TRUE(set);
    // The unknown key "x" is ignored.
    EXPECT_EQ(set->sasl, (model::SASLCredentials{"alice", "pw"}));
    EXPECT_EQ(set->reconnect, false);
}

TEST(NetworkSASLRequestTest, RefusesIncompleteCredentials) {
    EXPECT_FALSE(read(R"({"networkId":"n","sasl":{"username":"alice"}})"));
    // Here networkId is missing; below, reconnect is not a boolean.
    EXPECT_FALSE(read(R"({"sasl":null})"));
    EXPECT_FALSE(read(R"({"networkId":"n","sasl":null,"reconnect":"yes"})"));
}

}  // namespace
}  // namespace velkin::irc
