#include "support/InspIRCd.h"

#include <gtest/gtest.h>

#include "support/FakeIRCServer.h"

// The real server is what end-to-end runs stand on; make sure it comes up here, plain and TLS.
TEST(InspIRCdFixtureTest, StartsPlainAndTLSAndStops) {
    if (!velkin::testing::InspIRCd::available()) GTEST_SKIP() << "inspircd is not installed";
    velkin::testing::InspIRCd server({.tls = true});
    ASSERT_TRUE(server.start());
    EXPECT_NE(server.port(), 0);
    EXPECT_NE(server.tlsPort(), 0);
    EXPECT_TRUE(std::filesystem::exists(server.caFile()));
    server.kill();
}
