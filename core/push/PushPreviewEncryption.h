#pragma once
// The bouncer's X25519 key for notification previews, kept in `push-preview-key.json`,
// and the sealing of one preview for one device with HPKE in authenticated mode, bound to
// the notification's identifiers. The account service carries the envelope but cannot
// read it. The private key never leaves this object and the file.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/platform/APIError.h"
#include "core/platform/HPKE.h"
#include "core/platform/JSONFwd.h"
#include "core/push/PushPreviewContent.h"
#include "core/push/PushStateFiles.h"

namespace velkin::push {

// What a device shows of the bouncer's preview key.
struct PushPreviewCapability {
    int version = 1;
    std::string publicKey;  // standard Base64 of the 32 raw bytes
    boost::json::value toJSON() const;
};

struct PushPreviewEnvelope {
    int version = 1;
    std::string keyId;
    std::string encapsulatedKey;  // standard Base64
    std::string ciphertext;       // standard Base64, tag included
    boost::json::value toJSON() const;
    static Result<PushPreviewEnvelope> fromJSON(const boost::json::value& value);
    bool operator==(const PushPreviewEnvelope&) const = default;
};

// The seven texts the sealed preview is bound to, in their order in the associated data.
struct PushPreviewBinding {
    std::string installationId;
    std::string deviceId;
    std::string notificationId;
    std::string networkId;
    std::string conversationId;
    std::int64_t messageId = 0;

    // Joined by line feeds, the device key's id last.
    std::string associatedData(std::string_view keyId) const;
};

class PushPreviewEncryption {
public:
    static constexpr std::string_view fileName = "push-preview-key.json";
    static constexpr std::size_t maximumFileBytes = 4096;
    static constexpr std::string_view info = "Elvane push preview v1";
    static constexpr std::string_view unavailable =
        "Encrypted notification previews are unavailable. Restore push-preview-key.json and restart the bouncer; "
        "generic notifications remain enabled.";

    // Loads the key, or makes and saves a new one when the file is missing and `mayCreate`.
    // A missing file is never replaced while devices may hold the old public key.
    static Result<PushPreviewEncryption> open(const std::filesystem::path& directory, bool mayCreate,
                                              const PushStateFiles& files);

    // A canonical 44-character Base64 X25519 key that agrees with a fresh key to a
    // non-zero secret (no small-order point).
    static bool validRecipient(std::string_view key);
    // Lower-case hex SHA-256 of the raw key bytes; none unless the text is canonical.
    static std::optional<std::string> keyId(std::string_view key);

    PushPreviewCapability capability() const;

    // Serializes and seals the content for the device key. Any failure is 500 and means a
    // generic notification. `ephemeralKey` is for tests only.
    Result<PushPreviewEnvelope> seal(const PushPreviewContent& content, std::string_view devicePublicKey,
                                     const PushPreviewBinding& binding,
                                     std::optional<std::string> ephemeralKey = std::nullopt) const;

    // For tests that open what was sealed.
    const std::string& publicKeyBytes() const { return key.publicKey; }

private:
    explicit PushPreviewEncryption(platform::hpke::SenderKey key) : key(std::move(key)) {}

    platform::hpke::SenderKey key;
};

}  // namespace velkin::push
