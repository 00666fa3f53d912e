/*
 * Exercises parsing, strict key lookup, record reading and serialization of JSON, down to the
 * wording of failures. Text goes through `json::parse` first; the value is then read either key by
 * key with a `Reader`, or by a `Fields` chain that fills a struct and hands it out from `finish`.
 * Status codes keep the two stages apart: 400 for text that does not parse, 500 for a value of the
 * wrong shape. `Sample`, `Part` and `Shade` give the chain fields of different kinds, and the
 * order of the chain decides which failure is reported.
 */
#include "core/platform/JSON.h"

#include <gtest/gtest.h>

using namespace velkin::platform;

namespace {

// For values expected to be objects; the tests of refusal call `Reader::of` directly instead.
json::Reader readerOf(const json::bj::value& value) {
    auto reader = json::Reader::of(value);
    EXPECT_TRUE(reader);
    return *reader;
}

// For well-formed text. A failed parse marks the test as failed and prints the text, but does not
// stop it: the caller goes on with a null value.
json::bj::value parsedJSON(std::string_view text) {
    auto value = json::parse(text);
    EXPECT_TRUE(value) << text;
    return value ? *value : json::bj::value();
}

TEST(JSONTest, ReaderIsStrictAboutRequiredKeysAndTypes) {
    auto value = parsedJSON(R"({"name":"libera","port":6697,"tls":true,"nick":null,"extra":{"x":1},"tags":["a","b"]})");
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

    // An optional read has three outcomes: a value, a success holding nothing when the key is null
    // or missing, and an error when the type is wrong, as `port` shows below.
    auto absent = reader.optionalString("nick");
    ASSERT_TRUE(absent);
    EXPECT_FALSE(absent->has_value());
    ASSERT_TRUE(reader.optionalInt64("missing"));
    EXPECT_FALSE(reader.optionalInt64("missing")->has_value());
    EXPECT_EQ(reader.optionalObject("nick"), nullptr);

    // Nothing is converted: 6697 does not become text and `true` does not become 1. Being optional
    // excuses an absent value, not one of the wrong type.
    EXPECT_FALSE(reader.string("port"));
    EXPECT_FALSE(reader.optionalString("port"));
    EXPECT_FALSE(reader.boolean("name"));
    EXPECT_FALSE(reader.int64("tls"));
    EXPECT_FALSE(reader.array("name"));
}

TEST(JSONTest, ReaderIgnoresUnknownKeysAndRefusesNonObjects) {
    auto value = parsedJSON(R"({"id":"x","future":[1,2,{"deep":null}]})");
    EXPECT_EQ(readerOf(value).string("id"), "x");
    EXPECT_FALSE(json::Reader::of(parsedJSON("[1]")));
    EXPECT_FALSE(json::Reader::of(parsedJSON("\"text\"")));
}

// `text` is the bare JSON for one value, and an empty `expected` means that `int64` must refuse
// it. `name` becomes part of the test's name, so GoogleTest accepts only letters, digits and
// underscores there.
struct IntegerCase {
    const char* name;
    std::string_view text;
    std::optional<std::int64_t> expected;
};

class JSONIntegerTest : public ::testing::TestWithParam<IntegerCase> {};

TEST_P(JSONIntegerTest, AcceptsOnlyWholeNumbersInRange) {
    const auto& c = GetParam();
    // The text is pasted in without quotes, so the String case brings its own and yields
    // {"n":"3"}. Each text must also be valid JSON by itself, because the refusal under test is
    // that of `int64`, not of the parser.
    auto value = parsedJSON(std::string(R"({"n":)") + std::string(c.text) + "}");
    auto n = readerOf(value).int64("n");
    if (c.expected)
        EXPECT_EQ(n, *c.expected) << c.text;
    else
        EXPECT_FALSE(n) << c.text;
}

// What counts is the numeric value, not the spelling: 3.0 and 3e2 are whole and pass, 3.5 does
// not. The largest accepted value is 9223372036854775807; one more still parses, but has no signed
// 64-bit form. 1e19 is whole too, yet lies beyond that limit of about 9.22e18.
INSTANTIATE_TEST_SUITE_P(Numbers, JSONIntegerTest, ::testing::Values(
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
    // In order: a word after the value, a trailing comma, single quotes, no text at all, and a
    // string cut off inside a UTF-8 sequence, where the lead byte C3 is followed by the closing
    // quote instead of a continuation byte.
    for (std::string_view text : {R"({"a":1} x)", R"({"a":1,})", "{'a':1}", "", "{\"a\":\"\xC3\"}"}) {
        auto value = json::parse(text);
        ASSERT_FALSE(value) << text;
        EXPECT_EQ(value.error().status, 400);
    }
}

TEST(JSONTest, SerializeCanEscapeSlashes) {
    json::bj::object object;
    object["url"] = "https://example.org/a";
    // In memory this is back\/slash, one backslash and one slash. The plain form doubles the
    // backslash only, giving back\\/slash; the escaped form gives the slash a backslash of its own
    // as well, hence three in a row.
    object["path"] = "back\\/slash";
    // An empty optional adds no key at all, rather than a null, so "absent" appears in neither
    // expected text.
    json::putOptional(object, "absent", std::optional<std::string>());
    json::putOptional(object, "present", std::optional<std::int64_t>(7));
    json::bj::value value = object;

    EXPECT_EQ(json::serialize(value), R"({"url":"https://example.org/a","path":"back\\/slash","present":7})");
    auto escaped = json::serialize(value, json::Slash::escaped);
    EXPECT_EQ(escaped, R"({"url":"https:\/\/example.org\/a","path":"back\\\/slash","present":7})");
    // Escaping slashes changes the spelling only: parsing the escaped text gives back an equal
    // value.
    EXPECT_EQ(json::parse(escaped), value);

    // Slashes side by side, at a string's ends and in a key; and none at all.
    json::bj::object edges;
    edges["/"] = "//";
    edges["end"] = "a/";
    EXPECT_EQ(json::serialize(edges, json::Slash::escaped), R"({"\/":"\/\/","end":"a\/"})");
    EXPECT_EQ(json::serialize(json::bj::value(json::bj::array{1, "a"}), json::Slash::escaped), R"([1,"a"])");
}

}  // namespace

namespace {

struct Part {
    std::string word;
    // Fills a local `Part` that leaves through `finish`, so a failed read gives the caller the
    // error and no half-filled record. Errors found here know nothing of the enclosing key: a
    // value that is not an object is called "value" in the sentence.
    static velkin::Result<Part> fromJSON(const json::bj::value& value) {
        Part part;
        json::Fields fields(value);
        fields.required("word", part.word);
        return fields.finish(std::move(part));
    }
    bool operator==(const Part&) const = default;
};

enum class Shade { light, dark };

// Matches exact lower-case words. An empty result is no error by itself; the `Fields` call that
// was given this function turns it into a failure worded with the text passed beside it.
std::optional<Shade> shadeOf(std::string_view word) {
    if (word == "light") return Shade::light;
    if (word == "dark") return Shade::dark;
    return std::nullopt;
}

struct Sample {
    std::string name;
    std::int64_t count = 0;
    bool enabled = true;  // left as it is when absent
    double ratio = 0;
    // Starts with a value so that a null in the JSON can be seen to clear it; an empty start would
    // look the same whether or not the field was touched.
    std::optional<std::string> note = "stale";
    std::vector<std::string> tags;
    std::optional<Part> part;
    std::vector<Part> parts;
    Shade shade = Shade::light;
    std::optional<Shade> tint;
    std::optional<Part> loose;  // read as it is, whatever its kind
};

// The chain below runs in order and keeps its first failure. For {"count":"x"} both `name` and
// `count` are wrong, and the answer speaks of `name` alone. Moving a line therefore changes which
// sentence the failure cases get.
velkin::Result<Sample> sampleOf(std::string_view text) {
    Sample sample;
    auto value = parsedJSON(text);
    json::Fields fields(value);
    fields.required("name", sample.name)
        .required("count", sample.count)
        .optional("enabled", sample.enabled)
        .optional("ratio", sample.ratio)
        .optional("note", sample.note)
        .optional("tags", sample.tags)
        .optional("part", sample.part)
        .optional("parts", sample.parts)
        .required("shade", sample.shade, shadeOf, "is not one of \"light\" or \"dark\"")
        .optional("tint", sample.tint, shadeOf, "is not one of \"light\" or \"dark\"")
        .optional("loose", sample.loose, Part::fromJSON);
    return fields.finish(std::move(sample));
}

TEST(JSONFieldsTest, ReadsEachKindOfField) {
    // Two numbers are spelled unlike their fields on purpose: 3.0 must land in the integer
    // `count`, and 2 in the floating-point `ratio`.
    auto sample = sampleOf(R"({"name":"n","count":3.0,"enabled":false,"ratio":2,"note":"x","tags":["a"],)"
                           R"("part":{"word":"p"},"loose":{"word":"l"},"parts":[{"word":"q"},{"word":"r"}],"shade":"dark","tint":"light"})");
    ASSERT_TRUE(sample) << sample.error().description;
    EXPECT_EQ(sample->name, "n");
    EXPECT_EQ(sample->count, 3);
    EXPECT_FALSE(sample->enabled);
    EXPECT_EQ(sample->ratio, 2.0);
    EXPECT_EQ(sample->note, "x");
    EXPECT_EQ(sample->tags, std::vector<std::string>{"a"});
    EXPECT_EQ(sample->part, Part{"p"});
    EXPECT_EQ(sample->parts, (std::vector<Part>{{"q"}, {"r"}}));
    EXPECT_EQ(sample->shade, Shade::dark);
    EXPECT_EQ(sample->tint, Shade::light);
    EXPECT_EQ(sample->loose, Part{"l"});
}

TEST(JSONFieldsTest, AbsentOrNullOptionalsAreEmptyOrKeepTheirDefault) {
    // A null acts by the field's type: the plain `enabled` keeps its default of true, while the
    // optional `note` is emptied and loses "stale".
    auto sample = sampleOf(R"({"name":"n","count":1,"enabled":null,"note":null,"shade":"light"})");
    ASSERT_TRUE(sample) << sample.error().description;
    EXPECT_TRUE(sample->enabled);
    EXPECT_EQ(sample->note, std::nullopt);
    EXPECT_EQ(sample->part, std::nullopt);
    EXPECT_TRUE(sample->parts.empty());
    EXPECT_EQ(sample->tint, std::nullopt);
}

struct FieldsFailure {
    std::string name;
    std::string text;
    std::string sentence;
};

class JSONFieldsFailureTest : public ::testing::TestWithParam<FieldsFailure> {};

// The sentence is the first failing field's, in the order the fields are read, worded as
// `Reader` words it.
TEST_P(JSONFieldsFailureTest, GivesTheFirstFailingFieldsSentence) {
    auto sample = sampleOf(GetParam().text);
    ASSERT_FALSE(sample);
    EXPECT_EQ(sample.error().status, 500);
    EXPECT_EQ(sample.error().description, GetParam().sentence);
}

// Reading stops at the first failure, so cases that fail before `shade` may leave that required
// key out, while those aimed at `tint` or `loose` must supply a valid one. The name in the
// sentence depends on where the check sits: a bad item in `tags` is reported under the list's key,
// a non-object in `parts` as "value", and a key missing inside an item under its own name, "word".
INSTANTIATE_TEST_SUITE_P(Fields, JSONFieldsFailureTest, ::testing::Values(
    FieldsFailure{"NotAnObject", R"(["name"])", R"(The JSON data could not be read: "value" is an array, not an object.)"},
    FieldsFailure{"MissingFirst", R"({"count":"x"})", R"(The JSON data could not be read: "name" is missing.)"},
    FieldsFailure{"NullRequired", R"({"name":null})", R"(The JSON data could not be read: "name" is missing.)"},
    FieldsFailure{"WrongInteger", R"({"name":"n","count":1.5,"enabled":1})",
                  R"(The JSON data could not be read: "count" is a number, not an integer.)"},
    FieldsFailure{"WrongBoolean", R"({"name":"n","count":1,"enabled":"yes"})",
                  R"(The JSON data could not be read: "enabled" is a string, not a Boolean.)"},
    FieldsFailure{"WrongNumber", R"({"name":"n","count":1,"ratio":"1"})",
                  R"(The JSON data could not be read: "ratio" is a string, not a number.)"},
    FieldsFailure{"WrongListItem", R"({"name":"n","count":1,"tags":["a",2]})",
                  R"(The JSON data could not be read: "tags" is a number, not a string.)"},
    FieldsFailure{"NotAList", R"({"name":"n","count":1,"parts":{}})",
                  R"(The JSON data could not be read: "parts" is an object, not an array.)"},
    FieldsFailure{"RecordNotAnObject", R"({"name":"n","count":1,"part":[]})",
                  R"(The JSON data could not be read: "part" is not an object.)"},
    FieldsFailure{"ListItemNotAnObject", R"({"name":"n","count":1,"parts":["q"]})",
                  R"(The JSON data could not be read: "value" is a string, not an object.)"},
    FieldsFailure{"RecordReadAsItIs", R"({"name":"n","count":1,"shade":"dark","loose":[]})",
                  R"(The JSON data could not be read: "value" is an array, not an object.)"},
    FieldsFailure{"NestedRecord", R"({"name":"n","count":1,"parts":[{"word":"q"},{}]})",
                  R"(The JSON data could not be read: "word" is missing.)"},
    FieldsFailure{"UnknownWord", R"({"name":"n","count":1,"shade":"grey"})",
                  R"(The JSON data could not be read: "shade" is not one of "light" or "dark".)"},
    FieldsFailure{"UnknownOptionalWord", R"({"name":"n","count":1,"shade":"dark","tint":7})",
                  R"(The JSON data could not be read: "tint" is a number, not a string.)"}),
    [](const auto& info) { return info.param.name; });

TEST(JSONFieldsTest, ACheckRunsOnlyAfterTheFieldsBeforeItRead) {
    int checks = 0;
    // Counts its calls and always fails, so the test can tell a check that was skipped from one
    // that ran and had its error kept.
    auto count = [&] {
        ++checks;
        return velkin::Status(APIError{500, "checked"});
    };
    std::string name;
    auto empty = parsedJSON(R"({})");
    json::Fields failed(empty);
    failed.required("name", name).check(count);
    EXPECT_EQ(checks, 0);
    // The error is still that of the missing field, not "checked", and no reader is offered once
    // the chain has failed.
    EXPECT_EQ(failed.status().error().description, R"(The JSON data could not be read: "name" is missing.)");
    EXPECT_EQ(failed.reader(), nullptr);

    auto named = parsedJSON(R"({"name":"n"})");
    json::Fields read(named);
    read.required("name", name).check(count);
    // With `name` read, the check runs once and its own error becomes the status of the chain.
    EXPECT_EQ(checks, 1);
    EXPECT_EQ(read.status().error().description, "checked");
}

}  // namespace
