/*
 * Checks how a request target is split into a decoded path and query items, and how headers are
 * looked up by name. Each table row gives a target and either its expected parts or a refusal,
 * which always has the same status and sentence.
 */
#include "core/api/HTTPRequest.h"

#include <gtest/gtest.h>

namespace velkin::api {
namespace {

struct URLCase {
    const char* name;
    std::string_view target;
    // When false, the path and items are ignored and the 400 error is checked instead.
    bool valid;
    std::string path;
    std::vector<QueryItem> items;
};

class RequestURLTest : public ::testing::TestWithParam<URLCase> {};

TEST_P(RequestURLTest, SplitsDecodedPathAndQuery) {
    const auto& c = GetParam();
    auto url = RequestURL::parse(c.target);
    if (!c.valid) {
        ASSERT_FALSE(url) << c.target;
        EXPECT_EQ(url.error().status, 400);
        EXPECT_EQ(url.error().description, "Invalid request URL.");
        return;
    }
    ASSERT_TRUE(url) << c.target;
    EXPECT_EQ(url->path, c.path);
    EXPECT_EQ(url->queryItems, c.items);
}

// An item without "=" has no value, while "=" alone gives an empty name and an empty value:
// "a=1&b" ends with b unset. Escapes are decoded in both parts, so "%41%20b" becomes "A b", and a
// fragment is dropped. A colon is fine after a leading slash, but "a:b" is refused, as are
// absolute and "//" targets, broken escapes and raw spaces, quotes or non-ASCII bytes.
INSTANTIATE_TEST_SUITE_P(
    Targets, RequestURLTest,
    ::testing::Values(
        URLCase{"Plain", "/v2/state", true, "/v2/state", {}},
        URLCase{"PercentEncodedPath", "/v2/%73tate", true, "/v2/state", {}},
        URLCase{"EmptyQuery", "/v2/host?", true, "/v2/host", {}},
        URLCase{"QueryItems", "/v2/host?a=1&b", true, "/v2/host", {{"a", "1"}, {"b", std::nullopt}}},
        URLCase{"PercentEncodedQuery", "/v2/x?name=%41%20b&=", true, "/v2/x", {{"name", "A b"}, {"", ""}}},
        URLCase{"Fragment", "/v2/state#part", true, "/v2/state", {}},
        URLCase{"ColonInPath", "/a:b/c", true, "/a:b/c", {}},
        URLCase{"Asterisk", "*", true, "*", {}},
        URLCase{"AbsoluteURL", "http://example.com/v2/state", false, "", {}},
        URLCase{"SchemeWithoutAuthority", "HTTP:/v2/state", false, "", {}},
        URLCase{"NetworkPath", "//example.com/v2/state", false, "", {}},
        URLCase{"NoLeadingSlash", "a:b", false, "", {}},
        URLCase{"BadPercentDigits", "/v2/%zz", false, "", {}},
        URLCase{"ShortPercentEscape", "/v2/%4", false, "", {}},
        URLCase{"SpaceInPath", "/v2/sta te", false, "", {}},
        URLCase{"QuoteInQuery", "/v2/state?x=\"", false, "", {}},
        URLCase{"NonASCIIPath", "/v2/\xc3\xa9", false, "", {}}),
    [](const auto& info) { return info.param.name; });

// Repeated headers are returned in arrival order whatever their spelling, and first() gives the
// earliest one, or nothing if the name is absent.
TEST(HTTPRequestHeadTest, FindsHeadersWithoutRegardToCase) {
    HTTPRequestHead head;
    head.headers = {{"authorization", "one"}, {"Host", "h"}, {"AUTHORIZATION", "two"}};
    EXPECT_EQ(head.values("Authorization"), (std::vector<std::string_view>{"one", "two"}));
    EXPECT_EQ(head.first("authorization"), "one");
    EXPECT_FALSE(head.first("Content-Type"));
}

}  // namespace
}  // namespace velkin::api
