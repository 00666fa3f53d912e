/*
 * Checks the key handling and sealing behind encrypted notification previews. Device keys are
 * tested as text, the bouncer's own key is created, reloaded and refused through a file in a
 * temporary directory, and a sealed preview is opened again the way a device would do it. Opening
 * needs the device's private key, the bouncer's public key and the same binding that was used for
 * sealing.
 */
#include "core/push/PushPreviewEncryption.h"

#include <fstream>

#include <gtest/gtest.h>

#include "core/access/LocalNetworkRegistry.h"
#include "core/platform/Crypto.h"
#include "core/platform/HPKE.h"
#include "core/platform/JSON.h"
#include "support/TempDirectory.h"

namespace velkin::push {
namespace {

namespace hpke = platform::hpke;

// Builds the file callbacks that open() needs on top of LocalNetworkRegistry. A failed write is
// turned into a PushFileWriteError, as the callback's type demands.
PushStateFiles privateFiles() {
    PushStateFiles files;
    files.read = [](const std::filesystem::path& path) { return access::LocalNetworkRegistry::read(path); };
    files.write = [](std::string_view bytes, const std::filesystem::path& path)
        -> std::expected<void, PushFileWriteError> {
        if (access::LocalNetworkRegistry::write(bytes, path)) return {};
        return std::unexpected(PushFileWriteError{APIError{500, "write failed"}, false});
    };
    return files;
}

void writeFile(const std::filesystem::path& path, const std::string& text) {
    // The temporary stream is closed at the end of this statement, so the text is on file before
    // the mode changes and before anyone reads it back.
    std::ofstream(path) << text;
    std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(PushPreviewEncryptionTest, DeviceKeys) {
    // 32 key bytes encode to 44 characters: 43 that carry data and one "=".
    auto valid = platform::base64Encode(*hpke::x25519PublicKey(hpke::x25519GeneratePrivateKey()));
    auto urlSafe = valid;
    for (auto& c : urlSafe) c = c == '+' ? '-' : c == '/' ? '_' : c;
    // The last character before "=" carries two unused bits; setting one is not canonical.
    auto extraBits = valid;
    // Index 42 is the last data character. It becomes 'A', whose unused bits are zero, or 'B' if
    // it was 'A' already.
    extraBits[42] = extraBits[42] == 'A' ? 'B' : 'A';
    // If the text still decodes, the character moves on by one: 'A' (value 0) becomes 'B' (value
    // 1), which sets an unused bit. Either way the final character is not canonical.
    if (platform::base64Decode(extraBits)) extraBits[42] = static_cast<char>(extraBits[42] + 1);
    struct Case {
        std::string name, key;
        bool valid;
    } cases[] = {
        {"valid", valid, true},
        {"43 characters", valid.substr(0, 43), false},
        {"45 characters", valid + "=", false},
        {"without padding", valid.substr(0, 43), false},
        {"url-safe alphabet", urlSafe == valid ? "-" + valid.substr(1) : urlSafe, false},
        {"not canonical", extraBits, false},
        {"all zero", platform::base64Encode(std::string(32, '\0')), false},
        {"order four point", platform::base64Encode(std::string("\x01") + std::string(31, '\0')), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PushPreviewEncryption::validRecipient(c.key), c.valid) << c.name;
        // Small-order points are canonical texts: they have a key id but are no recipient.
        bool canonical = c.valid || c.name == "all zero" || c.name == "order four point";
        EXPECT_EQ(PushPreviewEncryption::keyId(c.key).has_value(), canonical) << c.name;
    }
    auto raw = platform::base64Decode(valid);
    // The key id is the lower-case hex SHA-256 of the 32 raw bytes, not of the base64 text.
    EXPECT_EQ(PushPreviewEncryption::keyId(valid), platform::hexLower(platform::sha256(*raw)));
}

TEST(PushPreviewEncryptionTest, KeyFile) {
    testing::TempDirectory dir;
    auto path = dir / "push-preview-key.json";
    // With false as the second argument a missing key file is an error, and nothing is created.
    EXPECT_FALSE(PushPreviewEncryption::open(dir.path(), false, privateFiles()));
    EXPECT_FALSE(std::filesystem::exists(path));

    auto created = PushPreviewEncryption::open(dir.path(), true, privateFiles());
    ASSERT_TRUE(created);
    auto saved = platform::json::parse(readFile(path));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->at("version").as_int64(), 1);
    EXPECT_EQ(saved->at("privateKey").as_string().size(), 44u);
    // Opening with false can succeed only by loading the saved key, so equal public keys show that
    // the file holds the same key pair.
    auto again = PushPreviewEncryption::open(dir.path(), false, privateFiles());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->capability().publicKey, created->capability().publicKey);

    // The first text has a good key but an unknown version, the second a good version but a key of
    // 31 bytes.
    for (std::string bad : {R"({"version":2,"privateKey":")" + std::string(saved->at("privateKey").as_string()) + R"("})",
                            R"({"version":1,"privateKey":")" + platform::base64Encode(std::string(31, 'k')) + R"("})"}) {
        writeFile(path, bad);
        auto refused = PushPreviewEncryption::open(dir.path(), true, privateFiles());
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().description, PushPreviewEncryption::unavailable);
        // Even when creation is allowed, an unusable file is refused and left as it was. Replacing
        // it would silently change the bouncer's key pair.
        EXPECT_EQ(readFile(path), bad);
    }
}

TEST(PushPreviewEncryptionTest, SealedPreviewOpensOnlyWithItsBinding) {
    testing::TempDirectory dir;
    auto bouncer = PushPreviewEncryption::open(dir.path(), true, privateFiles());
    ASSERT_TRUE(bouncer);
    auto devicePrivate = hpke::x25519GeneratePrivateKey();
    auto devicePublic = platform::base64Encode(*hpke::x25519PublicKey(devicePrivate));
    PushPreviewContent content{"alice in #chat", "Example", "hello", 1'700'000'120};
    PushPreviewBinding binding{"installation", "device", "notification", "network", "conversation", 42};

    auto envelope = bouncer->seal(content, devicePublic, binding);
    ASSERT_TRUE(envelope);
    EXPECT_EQ(envelope->keyId, *PushPreviewEncryption::keyId(devicePublic));
    // Opens the envelope as the device would. The associated data is rebuilt from the binding and
    // the key id, so a difference in either makes decryption fail.
    auto open = [&](const PushPreviewBinding& b) {
        return hpke::openAuth(*platform::base64Decode(envelope->encapsulatedKey), devicePrivate,
                              bouncer->publicKeyBytes(), PushPreviewEncryption::info,
                              b.associatedData(envelope->keyId), *platform::base64Decode(envelope->ciphertext));
    };
    auto opened = open(binding);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, *content.encoded());
    // The fields are joined by line feeds in this fixed order, with the number in decimal, the key
    // id last and no line feed at the end. Both sides must build the same bytes.
    EXPECT_EQ(binding.associatedData("k"), "installation\ndevice\nnotification\nnetwork\nconversation\n42\nk");

    auto changed = binding;
    changed.notificationId = "other";
    EXPECT_FALSE(open(changed));

    // HPKE uses a fresh ephemeral key for each sealing, so the same preview sealed twice shares
    // neither the encapsulated key nor the ciphertext.
    auto second = bouncer->seal(content, devicePublic, binding);
    ASSERT_TRUE(second);
    EXPECT_NE(second->encapsulatedKey, envelope->encapsulatedKey);
    EXPECT_NE(second->ciphertext, envelope->ciphertext);

    EXPECT_FALSE(bouncer->seal(content, "not a key", binding));
}

}  // namespace
}  // namespace velkin::push
