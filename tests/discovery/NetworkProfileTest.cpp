#include "core/discovery/NetworkProfile.h"

#include <gtest/gtest.h>

#include "core/platform/JSONWriter.h"

namespace velkin::discovery {
namespace {

namespace json = platform::json;

// A discovery's preview, its profile and a saved icon as devices read them: keys in order, the
// icon and its digest left out when absent.
TEST(NetworkProfileTest, WritersGiveTheRepliesBytes) {
    NetworkDiscoveryResult result{"r1", "irc.example.org", 6697, true, {"example.org", "Example", std::nullopt},
                                  std::nullopt};
    EXPECT_EQ(json::written(result),
              R"({"id":"r1","host":"irc.example.org","port":6697,"tls":true,)"
              R"("profile":{"domain":"example.org","name":"Example"}})");
    result.tls = false;
    result.port = 6667;
    result.profile.iconDigest = "2cf2";
    result.icon = "data:image/png;base64,aGVs/G8=";
    EXPECT_EQ(json::written(result, json::Slash::escaped),
              R"({"id":"r1","host":"irc.example.org","port":6667,"tls":false,)"
              R"("profile":{"domain":"example.org","name":"Example","iconDigest":"2cf2"},)"
              R"("icon":"data:image\/png;base64,aGVs\/G8="})");
    EXPECT_EQ(json::written(NetworkIcon{"2cf2", "data:image/png;base64,aGVsbG8="}),
              R"({"digest":"2cf2","dataURL":"data:image/png;base64,aGVsbG8="})");
}

}  // namespace
}  // namespace velkin::discovery
