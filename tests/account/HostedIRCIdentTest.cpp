/*
 * Checks HostedIRCIdent::valid against a table of idents, one named test for each row. An accepted
 * ident is lower-case "qor" followed by a plain decimal number below 2^53 - 1; the refused rows
 * each break that form or that bound.
 */
#include "core/account/HostedIRCIdent.h"

#include <gtest/gtest.h>

namespace velkin::account {
namespace {

struct IdentCase {
    // Becomes the suffix of the test's name, so it must be unique in the table and hold only
    // letters, digits and underscores, or GoogleTest rejects the suite.
    const char* name;
    std::string_view ident;
    bool valid;
};

class HostedIRCIdentTest : public ::testing::TestWithParam<IdentCase> {};

TEST_P(HostedIRCIdentTest, ChecksTheAssignedIRCIdent) {
    // The ident is streamed so that a failure shows the input.
    EXPECT_EQ(HostedIRCIdent::valid(GetParam().ident), GetParam().valid) << GetParam().ident;
}

INSTANTIATE_TEST_SUITE_P(Idents, HostedIRCIdentTest,
                         ::testing::Values(IdentCase{"Zero", "qor0", true}, IdentCase{"One", "qor1", true},
                                           IdentCase{"BelowLargestSafe", "qor9007199254740990", true},
                                           IdentCase{"LargestSafe", "qor9007199254740991", false},  // 2^53 - 1
                                           IdentCase{"DoubleZero", "qor00", false},
                                           IdentCase{"LeadingZero", "qor012", false},
                                           IdentCase{"NoNumber", "qor", false},
                                           IdentCase{"CapitalPrefix", "Qor1", false},
                                           IdentCase{"LetterAfterNumber", "qor1a", false},
                                           IdentCase{"NegativeNumber", "qor-1", false},
                                           IdentCase{"SeventeenDigits", "qor12345678901234567", false},
                                           IdentCase{"Empty", "", false}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace velkin::account
