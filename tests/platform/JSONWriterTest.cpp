/*
 * Holds `json::Writer`, which appends JSON piece by piece to a caller's string, to the output of
 * the value-based serializers, byte for byte. The plain form is compared with Boost.JSON's own
 * serializer or `json::serialize`, and the escaped form with `json::serialize` under the same
 * `Slash` setting. Inputs range from single bytes and random texts to nested containers and
 * ready-made JSON passed through `raw` or `adopt`. Callers give only the structure, as begin, key,
 * value and end calls in document order; the commas and colons come from the writer.
 */
#include "core/platform/JSONWriter.h"

#include <gtest/gtest.h>

#include <random>

#include "core/platform/JSON.h"

namespace json = velkin::platform::json;
namespace bj = boost::json;

namespace {

// The writer works straight on `out`, so the text is complete as soon as the call returns, with no
// closing step.
std::string written(std::string_view text) {
    std::string out;
    json::Writer(out).string(text);
    return out;
}

TEST(JSONWriterTest, StringsMatchTheSerializerForEveryByte) {
    for (int c = 0; c < 256; ++c) {
        // Joined as a `char`, so the zero byte stays inside the text instead of ending it. The
        // counter is an `int` because a `char` could not reach 256 to end the loop.
        const std::string text = std::string("a") + char(c) + "b";
        EXPECT_EQ(written(text), bj::serialize(bj::value(bj::string(text)))) << "byte " << c;
    }
}

TEST(JSONWriterTest, StringsMatchTheSerializerForAwkwardTexts) {
    std::vector<std::string> texts = {"", "\"", "\\", "/", "</script>", "caf\u00e9", "cafe\u0301", "\U0001F600",
                                      std::string("\0\x01\x1f\x7f", 4), "\xff\xfe invalid \xc3", "tab\tnew\nline\r"};
    // A fixed seed makes the same 200 texts on each run, so a mismatch can be repeated. Lengths
    // run from 0 to 39 and the bytes are arbitrary, so many of the texts are not valid UTF-8.
    std::mt19937 random(7);
    for (int i = 0; i < 200; ++i) {
        std::string text;
        for (auto n = random() % 40; n > 0; --n) text += char(random() % 256);
        texts.push_back(text);
    }
    for (const auto& text : texts) EXPECT_EQ(written(text), bj::serialize(bj::value(bj::string(text))));
}

std::string nestedValues(json::Slash slash) {
    std::string out;
    json::Writer writer(out, slash);
    writer.beginObject();
    writer.key("items");
    writer.beginArray();
    writer.beginObject();
    writer.key("nick\"name");
    writer.string("a/b");
    writer.key("away");
    writer.boolean(false);
    writer.key("n");
    // The smallest 64-bit integer, written as a subtraction because 9223372036854775808 does not
    // fit a signed literal.
    writer.integer(-9223372036854775807 - 1);
    writer.key("list");
    writer.beginArray();
    writer.endArray();
    writer.key("none");
    writer.null();
    writer.endObject();
    writer.beginObject();
    writer.endObject();
    // Ready-made JSON as the third array item: it needs a comma before it like any other value,
    // and its slashes must be escaped too in the escaped form.
    writer.raw(R"({"x":[1,true,"//"]})");
    writer.endArray();
    writer.key("complete");
    writer.boolean(true);
    writer.endObject();
    return out;
}

TEST(JSONWriterTest, NestedValuesMatchTheSerializer) {
    // Boost.JSON objects serialize their keys in insertion order, so these must be filled in the
    // order in which `nestedValues` writes them.
    bj::object first;
    first["nick\"name"] = "a/b";
    first["away"] = false;
    first["n"] = std::int64_t(-9223372036854775807 - 1);
    first["list"] = bj::array();
    first["none"] = nullptr;
    bj::object raw;
    raw["x"] = bj::array{1, true, "//"};
    bj::object whole;
    whole["items"] = bj::array{first, bj::object(), raw};
    whole["complete"] = true;
    EXPECT_EQ(nestedValues(json::Slash::plain), bj::serialize(whole));
    EXPECT_EQ(nestedValues(json::Slash::escaped), json::serialize(whole, json::Slash::escaped));
}

TEST(JSONWriterTest, EscapedSlashesInStringsMatchTheEscapedSerializer) {
    for (std::string text : {"/", "a/b", "//", "</script>", "\\/", "\"/\"", "\x01/\x1f"}) {
        std::string out;
        json::Writer(out, json::Slash::escaped).string(text);
        EXPECT_EQ(out, json::serialize(bj::value(bj::string(text)), json::Slash::escaped)) << text;
    }
}

// Plain text is taken eight bytes at a time: each byte at each place of a longer text, in a
// key and in a value, in both forms.
TEST(JSONWriterTest, EveryByteAtEveryPlaceOfALongerTextMatchesTheSerializer) {
    for (auto slash : {json::Slash::plain, json::Slash::escaped}) {
        for (int c = 0; c < 256; ++c) {
            for (std::size_t at = 0; at < 18; ++at) {
                // Eighteen bytes make two full groups of eight and a rest of two, so the odd byte
                // falls at each place of a group (0 to 7, 8 to 15) and in the tail (16 and 17).
                std::string text(18, 'x');
                text[at] = char(c);
                std::string out;
                json::Writer writer(out, slash);
                writer.beginObject();
                writer.key(text);
                writer.string(text);
                writer.key("next");
                writer.string(text);
                writer.endObject();
                bj::object object;
                object[text] = text;
                object["next"] = text;
                ASSERT_EQ(out, json::serialize(object, slash)) << "byte " << c << " at " << at;
            }
        }
    }
}

// A value taken over with its buffer reads as the same value copied in: after what was
// written before it, with every slash escaped in the escaped form, and followed by more.
TEST(JSONWriterTest, AdoptedValuesReadAsRawOnes) {
    // The last text grows most: its 11 slashes take it from 25 characters to 36 in the escaped
    // form.
    const std::vector<std::string> values = {"{}", "[]", R"("/")", R"({"a":"/x//y/","b":["/"]})", R"(["no slashes"])",
                                             R"("a/b/c/d/e/f/g/h/i/j/k/l")"};
    for (auto slash : {json::Slash::plain, json::Slash::escaped}) {
        for (const auto& value : values) {
            auto write = [&](bool adopt) {
                std::string out;
                json::Writer writer(out, slash);
                writer.beginObject();
                writer.key("before");
                writer.string("/");
                writer.key("value");
                if (adopt) {
                    // A copy, since `adopt` is handed the string to take over and `value` is
                    // needed again for the `raw` run. Shrinking asks for the spare capacity to be
                    // dropped, so that escaping has to cope with a buffer without room to grow.
                    std::string taken = value;
                    taken.shrink_to_fit();
                    writer.adopt(std::move(taken));
                } else {
                    writer.raw(value);
                }
                writer.key("after");
                writer.integer(1);
                writer.endObject();
                return out;
            };
            EXPECT_EQ(write(true), write(false)) << value;
        }
    }
    std::string out;
    // With nothing written before it, an adopted value is the whole output.
    json::Writer(out).adopt("[1]");
    EXPECT_EQ(out, "[1]");
}

}  // namespace
