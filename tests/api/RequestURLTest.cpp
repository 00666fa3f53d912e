#include "core/api/HTTPRequest.h"

#include <gtest/gtest.h>

namespace velkin::api {
namespace {

struct URLCase {
    std::string_view target;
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

INSTANTIATE_TEST_SUITE_P(
    Targets, RequestURLTest,
    ::testing::Values(
        URLCase{"/v2/state", true, "/v2/state", {}},
        URLCase{"/v2/%73tate", true, "/v2/state", {}},
        URLCase{"/v2/host?", true, "/v2/host", {}},
        URLCase{"/v2/host?a=1&b", true, "/v2/host", {{"a", "1"}, {"b", std::nullopt}}},
        URLCase{"/v2/x?name=%41%20b&=", true, "/v2/x", {{"name", "A b"}, {"", ""}}},
        URLCase{"/v2/state#part", true, "/v2/state", {}},
        URLCase{"/a:b/c", true, "/a:b/c", {}},
        URLCase{"*", true, "*", {}},
        URLCase{"http://example.com/v2/state", false, "", {}},
        URLCase{"HTTP:/v2/state", false, "", {}},
        URLCase{"//example.com/v2/state", false, "", {}},
        URLCase{"a:b", false, "", {}},
        URLCase{"/v2/%zz", false, "", {}},
        URLCase{"/v2/%4", false, "", {}},
        URLCase{"/v2/sta te", false, "", {}},
        URLCase{"/v2/state?x=\"", false, "", {}},
        URLCase{"/v2/\xc3\xa9", false, "", {}}));

TEST(HTTPRequestHeadTest, FindsHeadersWithoutRegardToCase) {
    HTTPRequestHead head;
    head.headers = {{"authorization", "one"}, {"Host", "h"}, {"AUTHORIZATION", "two"}};
    EXPECT_EQ(head.values("Authorization"), (std::vector<std::string_view>{"one", "two"}));
    EXPECT_EQ(head.first("authorization"), "one");
    EXPECT_FALSE(head.first("Content-Type"));
}

}  // namespace
}  // namespace velkin::api
