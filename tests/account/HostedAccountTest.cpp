/*
 * Runs a table of idents through HostedAccount::validIRCIdent and compares each verdict with the
 * expected one. Together the cases pin the form: lower-case "qor", then a decimal number with no
 * sign, leading zero or trailing letter.
 */
#include "core/account/HostedAccount.h"

#include <gtest/gtest.h>

namespace velkin::account {
namespace {

struct IdentCase {
    std::string_view ident;
    bool valid;
};

class HostedAccountTest : public ::testing::TestWithParam<IdentCase> {};

TEST_P(HostedAccountTest, ChecksTheAssignedIRCIdent) {
    EXPECT_EQ(HostedAccount::validIRCIdent(GetParam().ident), GetParam().valid) << GetParam().ident;
}

// The pair ending in 990 and 991 makes the upper bound exclusive: 2^53 - 2 is the largest number
// accepted.
INSTANTIATE_TEST_SUITE_P(Idents, HostedAccountTest,
                         ::testing::Values(IdentCase{"qor0", true}, IdentCase{"qor1", true},
                                           IdentCase{"qor9007199254740990", true},
                                           IdentCase{"qor9007199254740991", false},  // 2^53 - 1
                                           IdentCase{"qor00", false}, IdentCase{"qor012", false},
                                           IdentCase{"qor", false}, IdentCase{"Qor1", false},
                                           IdentCase{"qor1a", false}, IdentCase{"qor-1", false},
                                           IdentCase{"qor12345678901234567", false}, IdentCase{"", false}));

}  // namespace
}  // namespace velkin::account
