/*
 * Checks that SASL credentials survive a trip through JSON, with a fixed key order in the text,
 * and that decoding insists on both keys being strings.
 */
#include "core/model/SASLCredentials.h"

#include <gtest/gtest.h>

#include "core/platform/JSON.h"

namespace velkin::model {
namespace {

namespace json = platform::json;

TEST(SASLCredentialsTest, WritesBothKeysAndReadsThemBack) {
    // An empty password is kept as an empty string and decodes again: lengths are not judged here
    // but in Validation::sasl, which refuses it.
    const SASLCredentials credentials{"maya", ""};
    auto text = json::serialize(credentials.toJSON());
    EXPECT_EQ(text, R"({"username":"maya","password":""})");
    auto decoded = SASLCredentials::fromJSON(*json::parse(text));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, credentials);
}

TEST(SASLCredentialsTest, RequiresBothKeysAsStrings) {
    for (auto text : {R"({"username":"maya"})", R"({"username":"maya","password":null})",
                      R"({"username":1,"password":"pw"})", R"("maya")"})
        EXPECT_FALSE(SASLCredentials::fromJSON(*json::parse(text))) << text;
    // Keys it does not know are passed over, so text carrying extra fields still decodes.
    auto extra = SASLCredentials::fromJSON(*json::parse(R"({"username":"m","password":"p","mechanism":"X"})"));
    ASSERT_TRUE(extra);
    EXPECT_EQ(*extra, (SASLCredentials{"m", "p"}));
}

}  // namespace
}  // namespace velkin::model
