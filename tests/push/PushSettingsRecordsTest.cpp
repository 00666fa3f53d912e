/*
 * Checks how push settings requests are decoded from JSON and how the settings reply is written.
 * Small helpers build the request as raw text, so a test can add unknown keys, repeat rules or
 * leave fields out. The text then goes through the JSON parser and PushSettingsRequest::fromJSON,
 * and a table compares the outcome with the expected error description.
 */
#include "core/push/PushSettingsRecords.h"

#include <gtest/gtest.h>

#include "core/platform/Crypto.h"
#include "core/platform/HPKE.h"
#include "core/platform/JSON.h"

namespace velkin::push {
namespace {

const std::string deviceId = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string networkId = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

std::string rule(const std::string& conversationId, std::string_view policy = "all") {
    return R"({"networkId":")" + networkId + R"(","conversationId":")" + conversationId + R"(","policy":")" +
           std::string(policy) + R"("})";
}

// A parse error and a refused request come back through the same Result, so callers handle a
// single kind of failure.
Result<PushSettingsRequest> decode(const std::string& text) {
    auto parsed = platform::json::parse(text);
    if (!parsed) return parsed.error();
    return PushSettingsRequest::fromJSON(*parsed);
}

// Extra is pasted in right after the conversations array, so it must start with a comma unless it
// is empty. Rules holds rule() texts joined by commas.
std::string body(const std::string& extra, const std::string& rules = "") {
    return R"({"expectedDeviceId":")" + deviceId + R"(","enabled":true,"environment":"sandbox","conversations":[)" +
           rules + "]" + extra + "}";
}

TEST(PushSettingsRecordsTest, Tokens) {
    // The cases pin both ends of the length range, 32 and 512 characters, with 30 and 514 just
    // outside. An odd length such as 33 fails, and so does a character that is no hex digit.
    struct Case {
        std::string token;
        bool valid;
    } cases[] = {
        {std::string(32, 'a'), true},       {std::string(512, 'F'), true},  {std::string(30, 'a'), false},
        {std::string(514, 'a'), false},     {std::string(33, 'a'), false},  {std::string(31, 'a') + "g", false},
        {std::string(32, '0'), true},
    };
    for (const auto& c : cases) EXPECT_EQ(PushSettingsRequest::validToken(c.token), c.valid) << c.token;

    auto request = decode(body(R"(,"token":")" + std::string(32, 'A') + R"(")"));
    ASSERT_TRUE(request);
    // Upper-case digits are accepted, but the request stores the token in lower case.
    EXPECT_EQ(request->token, std::string(32, 'a'));
}

TEST(PushSettingsRecordsTest, DecodingRules) {
    const std::string token = R"(,"token":")" + std::string(64, 'b') + R"(")";
    const std::string a = "11111111-1111-4111-8111-111111111111";
    std::string thousand, thousandOne;
    for (int i = 0; i < 1001; ++i) {
        // The fixed prefix has 24 characters and the number is padded to 12, which makes 36 plus
        // the terminating null.
        char id[37];
        std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i);
        (i < 1000 ? thousand : thousandOne) += std::string(i ? "," : "") + rule(id);
    }
    thousandOne = thousand + thousandOne;
    // An empty error means that decoding must succeed. "*" means that it must fail, whatever the
    // description says.
    struct Case {
        std::string name, text, error;
    } cases[] = {
        {"plain", body(token), ""},
        {"extra key", body(token + R"(,"deviceId":"x")"), "Invalid push settings fields."},
        {"upper-case device id",
         R"({"expectedDeviceId":"0F8FAD5B-D9CB-469F-A165-70867728950E","enabled":false,"conversations":[]})",
         "Invalid push settings. Enabling requires a device token and environment."},
        {"duplicate rule", body(token, rule(a) + "," + rule(a, "muted")),
         "Invalid push settings. Enabling requires a device token and environment."},
        {"1000 rules", body(token, thousand), ""},
        {"1001 rules", body(token, thousandOne),
         "Invalid push settings. Enabling requires a device token and environment."},
        {"enabled without environment",
         R"({"expectedDeviceId":")" + deviceId + R"(","enabled":true,"conversations":[])" + token + "}",
         "Invalid push settings. Enabling requires a device token and environment."},
        {"disabled without token", R"({"expectedDeviceId":")" + deviceId + R"(","enabled":false,"conversations":[]})",
         ""},
        {"upper-case conversation id", body(token, rule("11111111-1111-4111-8111-11111111111A")),
         "Invalid push settings. Enabling requires a device token and environment."},
        {"unknown policy", body(token, rule(a, "loud")), "*"},
        {"enabled as text", R"({"expectedDeviceId":")" + deviceId + R"(","enabled":"yes","conversations":[]})", "*"},
        {"invalid preview key", body(token + R"(,"previewPublicKey":"AAAA")"),
         "Invalid push settings. Enabling requires a device token and environment."},
    };
    for (const auto& c : cases) {
        auto decoded = decode(c.text);
        if (c.error.empty()) {
            // The message is built only when the check fails, so error() is not called on a
            // successful result.
            EXPECT_TRUE(decoded) << c.name << ": " << decoded.error().description;
        } else {
            // ASSERT leaves the test here, because error() below needs a failed result.
            ASSERT_FALSE(decoded) << c.name;
            if (c.error != "*") {
                EXPECT_EQ(decoded.error().description, c.error) << c.name;
            }
        }
    }
}

TEST(PushSettingsRecordsTest, ReplyWritesNullsAndLeavesOutPreview) {
    PushSettings settings;
    settings.deviceId = deviceId;
    // Comparing the whole text also pins the order of the keys, the explicit nulls and the absence
    // of a preview key.
    EXPECT_EQ(platform::json::serialize(settings.toJSON()),
              R"({"supported":true,"enabled":false,"registered":false,"installationId":null,"deviceId":")" + deviceId +
                  R"(","conversations":[],"error":null})");
}

}  // namespace
}  // namespace velkin::push
