/*
 * Keeps an X25519 private key in a small JSON file and uses it to seal preview texts for one
 * device at a time. `open` yields the object that holds the key; `seal` then decodes the device's
 * key, derives its id, serializes the content and passes them to HPKE with the binding as
 * associated data. The envelope repeats the key id, which is one part of that associated data. Key
 * texts from the file and from devices pass through the same strict decoder.
 */
#include "core/push/PushPreviewEncryption.h"

#include "core/platform/Crypto.h"
#include "core/platform/HPKE.h"
#include "core/platform/JSON.h"

namespace velkin::push {

namespace {

namespace hpke = platform::hpke;

// The 32 key bytes of a canonical standard-Base64 text of exactly 44 characters.
std::optional<std::string> previewKeyBytes(std::string_view text) {
    if (text.size() != 44) return std::nullopt;
    auto bytes = platform::base64Decode(text);
    // 43 Base64 digits carry 258 bits for a 256-bit key, so the last digit has two spare bits and
    // several texts could stand for the same bytes. Encoding again and comparing leaves one
    // accepted text for each key.
    if (!bytes || bytes->size() != hpke::keyBytes || platform::base64Encode(*bytes) != text) return std::nullopt;
    return bytes;
}

APIError previewKeyUnavailable() { return {500, std::string(PushPreviewEncryption::unavailable)}; }

}  // namespace

boost::json::value PushPreviewCapability::toJSON() const {
    boost::json::object object;
    object["version"] = version;
    object["publicKey"] = publicKey;
    return object;
}

boost::json::value PushPreviewEnvelope::toJSON() const {
    boost::json::object object;
    object["version"] = version;
    object["keyId"] = keyId;
    object["encapsulatedKey"] = encapsulatedKey;
    object["ciphertext"] = ciphertext;
    return object;
}

Result<PushPreviewEnvelope> PushPreviewEnvelope::fromJSON(const boost::json::value& value) {
    auto reader = TRY(platform::json::Reader::of(value));
    auto version = TRY(reader.int64("version"));
    auto keyId = TRY(reader.string("keyId"));
    auto encapsulatedKey = TRY(reader.string("encapsulatedKey"));
    auto ciphertext = TRY(reader.string("ciphertext"));
    return PushPreviewEnvelope{static_cast<int>(version), std::move(keyId), std::move(encapsulatedKey),
                               std::move(ciphertext)};
}

// Whoever opens the preview has to rebuild these bytes exactly, or authentication fails. An empty
// field still leaves its line feed, so later parts keep their place. With messageId 42 the text
// ends in `42`, a line feed and the key id, with nothing after it.
std::string PushPreviewBinding::associatedData(std::string_view keyId) const {
    std::string out;
    for (std::string_view part : {std::string_view(installationId), std::string_view(deviceId),
                                  std::string_view(notificationId), std::string_view(networkId),
                                  std::string_view(conversationId)}) {
        out.append(part);
        out += '\n';
    }
    out += std::to_string(messageId);
    out += '\n';
    out.append(keyId);
    return out;
}

Result<PushPreviewEncryption> PushPreviewEncryption::open(const std::filesystem::path& directory, bool mayCreate,
                                                          const PushStateFiles& files) {
    auto path = directory / fileName;
    // A read error returns here, so only a file that does not exist can reach the creation below.
    // A file that exists but fails a check ends in an error even when `mayCreate` is set, so its
    // content is not overwritten.
    auto bytes = TRY(files.read(path));
    if (bytes) {
        if (bytes->size() > maximumFileBytes) return previewKeyUnavailable();
        auto parsed = TRY(platform::json::parse(*bytes));
        auto reader = TRY(platform::json::Reader::of(parsed));
        auto version = TRY(reader.int64("version"));
        auto text = TRY(reader.string("privateKey"));
        auto raw = previewKeyBytes(text);
        if (version != 1 || !raw) return previewKeyUnavailable();
        auto key = hpke::SenderKey::of(*raw);
        if (!key) return previewKeyUnavailable();
        return PushPreviewEncryption(std::move(*key));
    }
    if (!mayCreate) return previewKeyUnavailable();
    auto raw = hpke::x25519GeneratePrivateKey();
    auto key = hpke::SenderKey::of(raw);
    if (!key) return previewKeyUnavailable();
    boost::json::object saved;
    saved["version"] = 1;
    saved["privateKey"] = platform::base64Encode(raw);
    // Saved before the object is handed out, so no caller can publish a public key whose private
    // half failed to be written.
    auto written = files.write(platform::json::serialize(saved), path);
    if (!written) return written.error().error;
    return PushPreviewEncryption(std::move(*key));
}

bool PushPreviewEncryption::validRecipient(std::string_view key) {
    auto raw = previewKeyBytes(key);
    return raw && hpke::x25519(hpke::x25519GeneratePrivateKey(), *raw).has_value();
}

std::optional<std::string> PushPreviewEncryption::keyId(std::string_view key) {
    auto raw = previewKeyBytes(key);
    if (!raw) return std::nullopt;
    return platform::hexLower(platform::sha256(*raw));
}

PushPreviewCapability PushPreviewEncryption::capability() const {
    return {1, platform::base64Encode(key.publicKey)};
}

Result<PushPreviewEnvelope> PushPreviewEncryption::seal(const PushPreviewContent& content,
                                                        std::string_view devicePublicKey,
                                                        const PushPreviewBinding& binding,
                                                        std::optional<std::string> ephemeralKey) const {
    APIError failed{500, "The notification preview could not be encrypted. A generic notification will be used."};
    auto raw = previewKeyBytes(devicePublicKey);
    auto id = keyId(devicePublicKey);
    if (!raw || !id) return failed;
    auto plaintext = TRY(content.encoded());
    // Authenticated mode mixes in this side's private key, so the device needs the public key from
    // `capability` to open the result.
    auto sealed = hpke::sealAuth(*raw, key, info, binding.associatedData(*id), plaintext, std::move(ephemeralKey));
    if (!sealed) return failed;
    return PushPreviewEnvelope{1, *id, platform::base64Encode(sealed->encapsulatedKey),
                               platform::base64Encode(sealed->ciphertext)};
}

}  // namespace velkin::push
