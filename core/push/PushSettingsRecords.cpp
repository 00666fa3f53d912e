/*
 * Converts push settings between JSON and records and decides which values a settings request may
 * carry. A request body is first decoded for field names, types and enum spellings, then handed to
 * `make`, which holds the rules on ids, token, preview key and their combinations. Each enum has a
 * pair of conversions that must stay mirror images, since a policy written into a reply uses the
 * same words a request is read with. The settings reply is only written here, not read.
 */
#include "core/push/PushSettingsRecords.h"

#include <algorithm>
#include <unordered_set>

#include "core/platform/ASCII.h"
#include "core/platform/Crypto.h"
#include "core/platform/JSON.h"

namespace velkin::push {

namespace {

namespace json = platform::json;

APIError invalidPushSettings() {
    return {400, "Invalid push settings. Enabling requires a device token and environment."};
}

bool pushHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::string pushLowerHex(std::string text) {
    for (auto& c : text)
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

}  // namespace

std::string_view toString(PushPolicy policy) {
    switch (policy) {
        case PushPolicy::all: return "all";
        case PushPolicy::mentions: return "mentions";
        case PushPolicy::muted: return "muted";
    }
    // Reached only by a value outside the enum. The switch has no default, so a compiler can warn
    // when a new policy lacks its case; `pushPolicyFromString` needs the same addition but gets no
    // such warning.
    return "all";
}

std::optional<PushPolicy> pushPolicyFromString(std::string_view text) {
    if (text == "all") return PushPolicy::all;
    if (text == "mentions") return PushPolicy::mentions;
    if (text == "muted") return PushPolicy::muted;
    return std::nullopt;
}

std::string_view toString(PushEnvironment environment) {
    return environment == PushEnvironment::sandbox ? "sandbox" : "production";
}

std::optional<PushEnvironment> pushEnvironmentFromString(std::string_view text) {
    if (text == "sandbox") return PushEnvironment::sandbox;
    if (text == "production") return PushEnvironment::production;
    return std::nullopt;
}

boost::json::value PushConversation::toJSON() const {
    boost::json::object object;
    object["networkId"] = networkId;
    object["conversationId"] = conversationId;
    object["policy"] = toString(policy);
    return object;
}

// Decodes the shape of one rule and its policy word. Whether the two ids are canonical UUIDs is
// left to `make`, which sees the whole list.
Result<PushConversation> PushConversation::fromJSON(const boost::json::value& value) {
    PushConversation conversation;
    json::Fields fields(value);
    fields.required("networkId", conversation.networkId)
        .required("conversationId", conversation.conversationId)
        .required("policy", conversation.policy, pushPolicyFromString, "is not a push policy");
    return fields.finish(std::move(conversation));
}

bool PushSettingsRequest::uuid(std::string_view text) {
    if (text.size() != 36) return false;
    auto parsed = platform::UUID::parse(text);
    // Upper-case text is refused rather than converted, because ids are compared as plain strings,
    // as in the duplicate check in `make`. An id containing `AB` fails where the same id with `ab`
    // passes.
    return parsed && parsed->lowercase() == text;
}

bool PushSettingsRequest::validToken(std::string_view token) {
    // Two digits make one byte, so the limits mean 16 to 256 whole bytes: 64 digits pass as 32
    // bytes, while 65 fail on the odd count.
    return token.size() >= 32 && token.size() <= 512 && token.size() % 2 == 0 &&
           std::all_of(token.begin(), token.end(), pushHexDigit);
}

Result<PushSettingsRequest> PushSettingsRequest::make(std::string expectedDeviceId, bool enabled,
                                                      std::optional<std::string> token,
                                                      std::optional<PushEnvironment> environment,
                                                      std::vector<PushConversation> conversations,
                                                      std::optional<std::string> previewPublicKey) {
    if (!uuid(expectedDeviceId)) return invalidPushSettings();
    if (conversations.size() > maximumConversations) return invalidPushSettings();
    std::unordered_set<std::string_view> seen;
    // Uniqueness rests on the conversation id alone, so the same conversation listed under two
    // networks is refused at the second insert. The set holds views into `conversations`, which
    // must therefore stay unchanged until the moves in the return statement.
    for (const auto& rule : conversations)
        if (!seen.insert(rule.conversationId).second) return invalidPushSettings();
    for (const auto& rule : conversations)
        if (!uuid(rule.networkId) || !uuid(rule.conversationId)) return invalidPushSettings();
    if (token && !validToken(*token)) return invalidPushSettings();
    // This check runs a real key agreement, so it comes after the cheaper ones.
    if (previewPublicKey && !PushPreviewEncryption::validRecipient(*previewPublicKey)) return invalidPushSettings();
    // A disabled request may leave out both, but a token or key it does carry has already been
    // checked above. Enabled with a token and no environment is refused.
    if (enabled && (!token || !environment)) return invalidPushSettings();
    // Done after validation, so every character is known to be a hex digit and `AB12` and `ab12`
    // end up as the same token.
    if (token) token = pushLowerHex(std::move(*token));
    return PushSettingsRequest{std::move(expectedDeviceId), enabled, std::move(token), environment,
                               std::move(conversations), std::move(previewPublicKey)};
}

Result<PushSettingsRequest> PushSettingsRequest::fromJSON(const boost::json::value& value) {
    auto reader = TRY(json::Reader::of(value));
    static constexpr std::string_view known[] = {"expectedDeviceId", "enabled",      "token",
                                                 "environment",      "conversations", "previewPublicKey"};
    // Checked before any field is read, so a misspelt optional key gives an error instead of
    // passing as an absent value.
    for (const auto& field : reader.raw())
        if (std::find(std::begin(known), std::end(known), std::string_view(field.key())) == std::end(known))
            return APIError{400, "Invalid push settings fields."};
    auto expectedDeviceId = TRY(reader.string("expectedDeviceId"));
    auto enabled = TRY(reader.boolean("enabled"));
    auto list = TRY(reader.array("conversations"));
    auto token = TRY(reader.optionalString("token"));
    auto environmentText = TRY(reader.optionalString("environment"));
    std::optional<PushEnvironment> environment;
    // An absent environment stays empty and is judged by `make` together with `enabled`; an
    // unknown word fails here, where the error can still name the field.
    if (environmentText) {
        environment = pushEnvironmentFromString(*environmentText);
        if (!environment) return json::decodeError("environment", "is not a push environment");
    }
    auto previewPublicKey = TRY(reader.optionalString("previewPublicKey"));
    std::vector<PushConversation> conversations;
    conversations.reserve(list->size());
    for (const auto& element : *list) {
        auto rule = TRY(PushConversation::fromJSON(element));
        conversations.push_back(std::move(rule));
    }
    return make(std::move(expectedDeviceId), enabled, std::move(token), environment, std::move(conversations),
                std::move(previewPublicKey));
}

boost::json::value PushSettings::toJSON() const {
    boost::json::object object;
    object["supported"] = supported;
    object["enabled"] = enabled;
    object["registered"] = registered;
    object["installationId"] = installationId ? boost::json::value(*installationId) : boost::json::value(nullptr);
    object["deviceId"] = deviceId;
    // With no rules this stays an empty array, so `conversations` is present in every reply.
    boost::json::array rules;
    for (const auto& rule : conversations) rules.push_back(rule.toJSON());
    object["conversations"] = std::move(rules);
    object["error"] = error ? boost::json::value(*error) : boost::json::value(nullptr);
    if (previewEncryption) object["previewEncryption"] = previewEncryption->toJSON();
    return object;
}

}  // namespace velkin::push
