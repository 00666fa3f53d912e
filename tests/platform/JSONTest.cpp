#include "core/platform/JSON.h"

#include <gtest/gtest.h>

using namespace velkin::platform;

namespace {

json::Reader readerOf(const json::bj::value& value) {
    auto reader = json::Reader::of(value);
    EXPECT_TRUE(reader);
    return *reader;
}

json::bj::value parsed(std::string_view text) {
    auto value = json::parse(text);
    EXPECT_TRUE(value) << text;
    return value ? *value : json::bj::value();
}

TEST(JSONTest, ReaderIsStrictAboutRequiredKeysAndTypes) {
    auto value = parsed(R"({"name":"libera","port":6697,"tls":true,"nick":null,"extra":{"x":1},"tags":["a","b"]})");
    auto reader = readerOf(value);

    EXPECT_EQ(reader.string("name"), "libera");
    EXPECT_EQ(reader.int64("port"), 6697);
    EXPECT_EQ(reader.boolean("tls"), true);
    EXPECT_EQ(reader.stringArray("tags"), (std::vector<std::string>{"a", "b"}));

    auto missing = reader.string("host");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().status, 500);
    EXPECT_NE(missing.error().description.find("\"host\""), std::string::npos);
    EXPECT_FALSE(reader.string("nick"));  // null does not satisfy a required key

    auto absent = reader.optionalString("nick");
    ASSERT_TRUE(absent);
    EXPECT_FALSE(absent->has_value());
    ASSERT_TRUE(reader.optionalInt64("missing"));
    EXPECT_FALSE(reader.optionalInt64("missing")->has_value());
    EXPECT_EQ(reader.optionalObject("nick"), nullptr);

    EXPECT_FALSE(reader.string("port"));
    EXPECT_FALSE(reader.optionalString("port"));
    EXPECT_FALSE(reader.boolean("name"));
    EXPECT_FALSE(reader.int64("tls"));
    EXPECT_FALSE(reader.optionalStringArray("extra"));
    EXPECT_FALSE(reader.array("name"));
}

TEST(JSONTest, ReaderIgnoresUnknownKeysAndRefusesNonObjects) {
    auto value = parsed(R"({"id":"x","future":[1,2,{"deep":null}]})");
    EXPECT_EQ(readerOf(value).string("id"), "x");
    EXPECT_FALSE(json::Reader::of(parsed("[1]")));
    EXPECT_FALSE(json::Reader::of(parsed("\"text\"")));
}

struct IntegerCase {
    const char* name;
    std::string_view text;
    std::optional<std::int64_t> expected;
};

class JSONIntegerTest : public testing::TestWithParam<IntegerCase> {};

TEST_P(JSONIntegerTest, AcceptsOnlyWholeNumbersInRange) {
    const auto& c = GetParam();
    auto value = parsed(std::string(R"({"n":)") + std::string(c.text) + "}");
    auto n = readerOf(value).int64("n");
    if (c.expected)
        EXPECT_EQ(n, *c.expected) << c.text;
    else
        EXPECT_FALSE(n) << c.text;
}

INSTANTIATE_TEST_SUITE_P(Numbers, JSONIntegerTest, testing::Values(
    IntegerCase{"Integer", "3", 3},
    IntegerCase{"WholeDecimal", "3.0", 3},
    IntegerCase{"NegativeWholeDecimal", "-3.0", -3},
    IntegerCase{"Exponent", "3e2", 300},
    IntegerCase{"Int64Max", "9223372036854775807", INT64_MAX},
    IntegerCase{"Int64Min", "-9223372036854775808", INT64_MIN},
    IntegerCase{"Fraction", "3.5", std::nullopt},
    IntegerCase{"SmallFraction", "0.1", std::nullopt},
    IntegerCase{"PastInt64Max", "9223372036854775808", std::nullopt},   // past the signed range
    IntegerCase{"ExponentPastRange", "1e19", std::nullopt},
    IntegerCase{"NegativeExponentPastRange", "-1e19", std::nullopt},
    IntegerCase{"HugeExponent", "1e400", std::nullopt},
    IntegerCase{"String", "\"3\"", std::nullopt},
    IntegerCase{"Boolean", "true", std::nullopt}),
    [](const auto& info) { return info.param.name; });

TEST(JSONTest, ParseRefusesTrailingAndMalformedText) {
    EXPECT_TRUE(json::parse(R"({"a":1})"));
    for (std::string_view text : {R"({"a":1} x)", R"({"a":1,})", "{'a':1}", "", "{\"a\":\"\xC3\"}"}) {
        auto value = json::parse(text);
        ASSERT_FALSE(value) << text;
        EXPECT_EQ(value.error().status, 400);
    }
}

TEST(JSONTest, SerializeCanEscapeSlashes) {
    json::bj::object object;
    object["url"] = "https://example.org/a";
    object["path"] = "back\\/slash";
    json::putOptional(object, "absent", std::optional<std::string>());
    json::putOptional(object, "present", std::optional<std::int64_t>(7));
    json::bj::value value = object;

    EXPECT_EQ(json::serialize(value), R"({"url":"https://example.org/a","path":"back\\/slash","present":7})");
    auto escaped = json::serialize(value, json::Slash::escaped);
    EXPECT_EQ(escaped, R"({"url":"https:\/\/example.org\/a","path":"back\\\/slash","present":7})");
    EXPECT_EQ(json::parse(escaped), value);

    // Slashes side by side, at a string's ends and in a key; and none at all.
    json::bj::object edges;
    edges["/"] = "//";
    edges["end"] = "a/";
    EXPECT_EQ(json::serialize(edges, json::Slash::escaped), R"({"\/":"\/\/","end":"a\/"})");
    EXPECT_EQ(json::serialize(json::bj::value(json::bj::array{1, "a"}), json::Slash::escaped), R"([1,"a"])");
}

}  // namespace
