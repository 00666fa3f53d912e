/*
 * Checks how names are folded for comparison under the three IRC case mappings, and that a mapping
 * is recognised only by its exact name.
 */
#include "core/model/IRCCaseMapping.h"

#include <gtest/gtest.h>

namespace velkin::model {
namespace {

TEST(IRCCaseMapping, FoldsUnderEachMapping) {
    EXPECT_EQ(ircFold("Nick[1]^\\", IRCCaseMapping::rfc1459), "nick{1}~|");
    EXPECT_EQ(ircFold("Nick[1]^\\", IRCCaseMapping::strictRFC1459), "nick{1}^|");
    EXPECT_EQ(ircFold("Nick[1]^\\", IRCCaseMapping::ascii), "nick[1]^\\");
    for (auto mapping : {IRCCaseMapping::ascii, IRCCaseMapping::strictRFC1459, IRCCaseMapping::rfc1459})
        EXPECT_EQ(ircFold("ÄB", mapping), "Äb");
}

TEST(IRCCaseMapping, ReadsOnlyExactNames) {
    EXPECT_EQ(caseMappingFromString("strict-rfc1459"), IRCCaseMapping::strictRFC1459);
    EXPECT_EQ(caseMappingFromString("RFC1459"), std::nullopt);
    EXPECT_EQ(caseMappingFromString("rfc-1459"), std::nullopt);
    EXPECT_EQ(toString(IRCCaseMapping::ascii), "ascii");
}

}  // namespace
}  // namespace velkin::model
