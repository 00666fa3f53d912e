#pragma once
// The records a paired device exchanges about its push settings: its per-conversation
// rules, the push environment of its token, the request that replaces its settings and the
// reply it reads. The request's validating constructor also guards every device entry of
// `push-settings.json` when the engine loads it.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/platform/APIError.h"
#include "core/platform/JSONFwd.h"
#include "core/push/PushPreviewEncryption.h"

namespace velkin::push {

enum class PushPolicy { all, mentions, muted };
std::string_view toString(PushPolicy policy);
std::optional<PushPolicy> pushPolicyFromString(std::string_view text);

enum class PushEnvironment { sandbox, production };
std::string_view toString(PushEnvironment environment);
std::optional<PushEnvironment> pushEnvironmentFromString(std::string_view text);

struct PushConversation {
    std::string networkId;
    std::string conversationId;
    PushPolicy policy = PushPolicy::all;

    boost::json::value toJSON() const;
    static Result<PushConversation> fromJSON(const boost::json::value& value);
    bool operator==(const PushConversation&) const = default;
};

struct PushSettingsRequest {
    static constexpr std::size_t maximumConversations = 1000;

    std::string expectedDeviceId;
    bool enabled = false;
    std::optional<std::string> token;  // lower-case hexadecimal once validated
    std::optional<PushEnvironment> environment;
    std::vector<PushConversation> conversations;
    std::optional<std::string> previewPublicKey;

    // The strict decoder of the PUT body: no key beyond the six, then `make`.
    static Result<PushSettingsRequest> fromJSON(const boost::json::value& value);
    // Checks the rules in their order; 400 "Invalid push settings. Enabling requires a
    // device token and environment." for any of them. Lower-cases the token.
    static Result<PushSettingsRequest> make(std::string expectedDeviceId, bool enabled, std::optional<std::string> token,
                                            std::optional<PushEnvironment> environment,
                                            std::vector<PushConversation> conversations,
                                            std::optional<std::string> previewPublicKey);

    // A 36-byte UUID in its lower-case canonical text.
    static bool uuid(std::string_view text);
    // 32 to 512 hexadecimal digits, an even count.
    static bool validToken(std::string_view token);
};

struct PushSettings {
    bool supported = true;
    bool enabled = false;
    bool registered = false;
    std::optional<std::string> installationId;  // written as null when absent
    std::string deviceId;
    std::vector<PushConversation> conversations;
    std::optional<std::string> error;  // written as null when absent
    std::optional<PushPreviewCapability> previewEncryption;  // left out when absent

    boost::json::value toJSON() const;
};

}  // namespace velkin::push
