/*
 * Checks which email address, if any, MemberAvatars::references finds in a member's real name and
 * how it becomes an avatar reference. The table covers the choice of address and its syntax, and a
 * separate test measures the limit on the whole address. Expected ids are computed here from the
 * plain address, so no digests are written out.
 */
#include "core/ircext/MemberAvatars.h"

#include <gtest/gtest.h>

#include "core/platform/Crypto.h"

using namespace velkin::ircext;

namespace {

// Gravatar identifies an address by the lowercase hex SHA-256 of its lowercase form, so the table
// gives expected addresses in lower case.
std::string idOf(std::string_view address) { return velkin::platform::hexLower(velkin::platform::sha256(address)); }

struct AvatarCase {
    const char* name;
    std::optional<std::string> realname;
    std::optional<std::string> address;  // the address the avatar belongs to; none for no avatar
};

class MemberAvatarsTest : public ::testing::TestWithParam<AvatarCase> {};

TEST_P(MemberAvatarsTest, DerivesOneGravatar) {
    const auto& c = GetParam();
    auto references = MemberAvatars::references(c.realname);
    if (!c.address) {
        EXPECT_EQ(references, std::nullopt) << c.realname.value_or("(none)");
        // Stopping here keeps the checks below from dereferencing an absent address.
        return;
    }
    ASSERT_TRUE(references) << *c.realname;
    EXPECT_EQ(*references, (std::vector<AvatarReference>{{"gravatar", idOf(*c.address)}}));
}

INSTANTIATE_TEST_SUITE_P(Realnames, MemberAvatarsTest, ::testing::Values(
    AvatarCase{"AngleBracketsLowered", "Maya <Maya.Stone@Example.ORG>.", "maya.stone@example.org"},
    AvatarCase{"TrailingDots", "mail:me@example.com...", "me@example.com"},
    AvatarCase{"TwoAddresses", "a@example.com b@example.com", std::nullopt},
    AvatarCase{"SameAddressTwice", "a@example.com (a@example.com)", "a@example.com"},
    AvatarCase{"InvalidThenValid", "x@@y.com a+b.c@example.com", "a+b.c@example.com"},
    AvatarCase{"BangInLocalPart", "a!b@example.com", std::nullopt},
    AvatarCase{"LeadingDotInLocalPart", ".a@example.com", std::nullopt},
    AvatarCase{"DoubleDotInLocalPart", "a..b@example.com", std::nullopt},
    AvatarCase{"LocalPart64Bytes", std::string(64, 'a') + "@example.com", std::string(64, 'a') + "@example.com"},
    AvatarCase{"LocalPart65Bytes", std::string(65, 'a') + "@example.com", std::nullopt},
    AvatarCase{"SingleLabelDomain", "a@localhost", std::nullopt},
    AvatarCase{"OneLetterTopLevel", "a@example.c", std::nullopt},
    AvatarCase{"DigitInTopLevel", "a@example.c0m", std::nullopt},
    AvatarCase{"LeadingHyphenInDomain", "a@-x.com", std::nullopt},
    AvatarCase{"PunycodeTopLevel", "a@example.xn--p1ai", "a@example.xn--p1ai"},
    AvatarCase{"LineBreak", "a@example.com\nsecond line", std::nullopt},
    AvatarCase{"OversizedRealname", "a@example.com " + std::string(8690, 'x'), std::nullopt},
    AvatarCase{"NoRealname", std::nullopt, std::nullopt}),
    [](const auto& info) { return info.param.name; });

TEST(MemberAvatarsLengthTest, AddressLimit) {
    const std::string local(64, 'a');
    auto label = [](std::size_t n) { return std::string(n, 'b'); };
    // 64 + 1 + 189 = 254 bytes passes; one more byte does not.
    const std::string domain254 = label(63) + "." + label(63) + "." + label(57) + ".com";
    ASSERT_EQ(local.size() + 1 + domain254.size(), 254u);
    EXPECT_TRUE(MemberAvatars::references(local + "@" + domain254));
    // The local part is at its own limit of 64 and no label exceeds 63, so only the total of 255
    // bytes can cause this refusal.
    EXPECT_FALSE(MemberAvatars::references(local + "@" + label(63) + "." + label(63) + "." + label(58) + ".com"));
}

}  // namespace
