/*
 * Feeds DCC offer lines to DCCOffer::parse and checks either the record that comes back or the
 * exact refusal sentence. Each row of the table is built by accepts or refuses, and one
 * parameterised test body runs them, choosing its branch by whether the row holds an expected
 * offer. sendLine and offer use the same default address, port and size, so a row spells out
 * little beyond the field under test. A separate test takes one offer through its JSON form and
 * back.
 */
#include "core/dcc/DCCOffer.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <optional>
#include <string>

namespace velkin::dcc {
namespace {

// Expected when the line does not split into SEND, name, address, port and size with single
// spaces, or when the port holds a letter. A sixth field, a doubled space, a lower-case command
// and a trailing line break give it too.
const std::string shapeSentence =
    "Only active DCC SEND downloads are supported; passive DCC and resume are unavailable.";
const std::string nameSentence = "The DCC offer contains an unsafe filename.";
// For text that cannot be read as an IPv4 address, such as 1.2.3, or 4294967296, which is one
// above the largest 32-bit value.
const std::string addressSentence = "DCC requires a public IPv4 address.";
const std::string blockedSentence =
    "DCC downloads require a public IPv4 address; local and reserved addresses are blocked.";
// Port 0 without a token gets this sentence because the line still has the right shape; with a
// token after the size it becomes a shape refusal.
const std::string portSentence = "DCC requires a listening port from 1024 to 65535; passive DCC is unavailable.";
const std::string sizeSentence = "DCC downloads must be 512 MB or smaller.";

struct OfferCase {
    std::string name;
    std::string line;
    bool allowLoopback = false;
    std::optional<DCCOffer> accepted;  // none: refused with `sentence`
    std::string sentence;
};

// The name goes in as given, so a row that wants the quoted form passes the quotation marks
// itself.
std::string sendLine(const std::string& fileName, const std::string& address = "1.2.3.4") {
    return "SEND " + fileName + " " + address + " 5000 10";
}

DCCOffer offer(std::string fileName, std::string address = "1.2.3.4", std::int64_t port = 5000, std::int64_t size = 10) {
    return DCCOffer{std::move(fileName), std::move(address), port, size};
}

OfferCase accepts(std::string name, std::string line, DCCOffer expected, bool allowLoopback = false) {
    return OfferCase{std::move(name), std::move(line), allowLoopback, std::move(expected), {}};
}
OfferCase refuses(std::string name, std::string line, std::string sentence, bool allowLoopback = false) {
    return OfferCase{std::move(name), std::move(line), allowLoopback, std::nullopt, std::move(sentence)};
}

class DCCOfferTest : public ::testing::TestWithParam<OfferCase> {};

TEST_P(DCCOfferTest, ParsesOrRefusesWithItsSentence) {
    const auto& c = GetParam();
    auto parsed = DCCOffer::parse(c.line, c.allowLoopback);
    if (c.accepted) {
        // ASSERT rather than EXPECT, because the next line dereferences the result and must not
        // run after a refusal. The streamed description is evaluated only when the assertion
        // fails.
        ASSERT_TRUE(parsed) << parsed.error().description;
        EXPECT_EQ(*parsed, *c.accepted);
    } else {
        ASSERT_FALSE(parsed) << parsed->fileName;
        // Refusals share one status, so the sentence is what shows which check turned the line
        // down.
        EXPECT_EQ(parsed.error().status, 400);
        EXPECT_EQ(parsed.error().description, c.sentence);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Offers, DCCOfferTest,
    ::testing::Values(
        accepts("DecimalAddress", "SEND a.txt 16909060 5000 10", offer("a.txt")),
        refuses("DecimalAddressInDocumentationRange", "SEND a.txt 3221226219 5000 10", blockedSentence),
        accepts("QuotedNameKeepsSpaces", "SEND \"my file.txt\" 1.2.3.4 5000 10", offer("my file.txt")),
        accepts("BareNameWithQuotationMark", sendLine("my\"file"), offer("my\"file")),
        accepts("QuotedFormFallsBackToBare", sendLine("\"ab\"c"), offer("\"ab\"c")),
        refuses("PassiveTokenField", "SEND a.txt 1.2.3.4 0 10 77", shapeSentence),
        refuses("PassiveWithoutToken", "SEND a.txt 1.2.3.4 0 10", portSentence),
        refuses("TwoSpaces", "SEND a.txt  1.2.3.4 5000 10", shapeSentence),
        refuses("LowerCaseCommand", "send a.txt 1.2.3.4 5000 10", shapeSentence),
        refuses("TrailingLineBreak", "SEND a.txt 1.2.3.4 5000 10\n", shapeSentence),
        refuses("Resume", "RESUME a.txt 5000 0", shapeSentence),
        refuses("Chat", "CHAT chat 16909060 5000", shapeSentence),
        refuses("LettersInPort", "SEND a.txt 1.2.3.4 50x0 10", shapeSentence),
        accepts("Name240Bytes", sendLine(std::string(240, 'n')), offer(std::string(240, 'n'))),
        refuses("Name241Bytes", sendLine(std::string(241, 'n')), nameSentence),
        refuses("FormatCharacter", sendLine("a\u200Eb"), nameSentence),
        refuses("Tab", sendLine("a\tb"), nameSentence),
        refuses("BidiOverride", sendLine("a\u202Eb"), nameSentence),
        refuses("BidiIsolate", sendLine("a\u2068b"), nameSentence),
        refuses("Slash", sendLine("a/b"), nameSentence),
        refuses("Backslash", sendLine("a\\b"), nameSentence),
        refuses("Colon", sendLine("c:b"), nameSentence),
        refuses("Dot", sendLine("."), nameSentence),
        refuses("DotDot", sendLine("\"..\""), nameSentence),
        refuses("InvalidUTF8", sendLine("a\xff"), nameSentence),
        accepts("ThreeDots", sendLine("..."), offer("...")),
        accepts("UnicodeName", sendLine("файл.txt"), offer("файл.txt")),
        refuses("LeadingZeroOctet", sendLine("a", "1.2.3.04"), addressSentence),
        refuses("ThreeOctets", sendLine("a", "1.2.3"), addressSentence),
        refuses("EmptyOctet", sendLine("a", "1..3.4"), addressSentence),
        refuses("OctetAbove255", sendLine("a", "1.2.3.256"), addressSentence),
        refuses("DecimalAbove32Bits", sendLine("a", "4294967296"), addressSentence),
        accepts("DecimalWithLeadingZeros", sendLine("a", "00016909060"), offer("a")),
        refuses("LoopbackWithoutFlag", sendLine("a", "127.0.0.1"), blockedSentence),
        accepts("LoopbackWithFlag", sendLine("a", "127.0.0.1"), offer("a", "127.0.0.1"), true),
        refuses("OtherLoopbackWithFlag", sendLine("a", "127.0.0.2"), blockedSentence, true),
        refuses("PrivateWithFlag", sendLine("a", "10.0.0.1"), blockedSentence, true),
        accepts("BelowSharedSpace", sendLine("a", "100.63.255.255"), offer("a", "100.63.255.255")),
        refuses("SharedSpace", sendLine("a", "100.64.0.0"), blockedSentence),
        accepts("AboveSharedSpace", sendLine("a", "100.128.0.0"), offer("a", "100.128.0.0")),
        accepts("LastUnicast", sendLine("a", "223.255.255.255"), offer("a", "223.255.255.255")),
        refuses("Multicast", sendLine("a", "224.0.0.0"), blockedSentence),
        accepts("Below172Private", sendLine("a", "172.15.255.255"), offer("a", "172.15.255.255")),
        refuses("172Private", sendLine("a", "172.16.0.0"), blockedSentence),
        accepts("Above172Private", sendLine("a", "172.32.0.0"), offer("a", "172.32.0.0")),
        refuses("ZeroNetwork", sendLine("a", "0.1.2.3"), blockedSentence),
        refuses("LinkLocal", sendLine("a", "169.254.1.1"), blockedSentence),
        refuses("Benchmarking", sendLine("a", "198.19.0.1"), blockedSentence),
        refuses("Relay6to4", sendLine("a", "192.88.99.1"), blockedSentence),
        refuses("Port1023", "SEND a 1.2.3.4 1023 10", portSentence),
        accepts("Port1024", "SEND a 1.2.3.4 1024 10", offer("a", "1.2.3.4", 1024)),
        accepts("Port65535", "SEND a 1.2.3.4 65535 10", offer("a", "1.2.3.4", 65535)),
        refuses("Port65536", "SEND a 1.2.3.4 65536 10", portSentence),
        refuses("PortTooLongForInteger", "SEND a 1.2.3.4 99999999999999999999 10", portSentence),
        accepts("SizeZero", "SEND a 1.2.3.4 5000 0", offer("a", "1.2.3.4", 5000, 0)),
        accepts("SizeLimit", "SEND a 1.2.3.4 5000 536870912", offer("a", "1.2.3.4", 5000, 536'870'912)),
        refuses("SizeAboveLimit", "SEND a 1.2.3.4 5000 536870913", sizeSentence),
        refuses("SizeTwentyDigits", "SEND a 1.2.3.4 5000 12345678901234567890", sizeSentence)),
    [](const auto& info) { return info.param.name; });

// The size of 77 differs from the helper's default of 10, and the name holds a space that must
// survive the trip.
TEST(DCCOfferRecordTest, ReadsBackWhatItWrites) {
    auto original = offer("my file.txt", "1.2.3.4", 5000, 77);
    auto read = DCCOffer::fromJSON(original.toJSON());
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, original);
}

}  // namespace
}  // namespace velkin::dcc
