#pragma once
// Hybrid public-key encryption (RFC 9180) in its authenticated mode for one suite:
// DHKEM(X25519, HKDF-SHA256), HKDF-SHA256 and ChaCha20-Poly1305, with the primitives it
// stands on. OpenSSL 3.0 has no HPKE of its own, so the key schedule is written here on
// its X25519, HMAC and AEAD. Byte strings travel as std::string, as in Crypto.h.
//
// Only single-shot contexts are offered: one message per setup (sequence number 0), which
// is all a notification preview needs.

#include <optional>
#include <string>
#include <string_view>

namespace velkin::platform::hpke {

constexpr std::size_t keyBytes = 32;

// X25519 (RFC 7748). A private key is its 32 raw bytes, a public key the 32-byte
// u-coordinate. `x25519` refuses a peer key that OpenSSL will not take and an all-zero
// shared secret (a small-order peer point).
std::string x25519GeneratePrivateKey();
std::optional<std::string> x25519PublicKey(std::string_view privateKey);
std::optional<std::string> x25519(std::string_view privateKey, std::string_view peerPublicKey);

// HMAC-SHA256 and HKDF-SHA256 (RFC 5869).
std::string hmacSHA256(std::string_view key, std::string_view data);
std::string hkdfExtract(std::string_view salt, std::string_view inputKeyMaterial);
// At most 255 × 32 bytes.
std::string hkdfExpand(std::string_view pseudorandomKey, std::string_view info, std::size_t length);

// ChaCha20-Poly1305 (RFC 8439): 32-byte key, 12-byte nonce; the sealed form is the
// ciphertext followed by the 16-byte tag. Opening gives nothing when the tag does not match.
std::optional<std::string> chacha20Poly1305Seal(std::string_view key, std::string_view nonce, std::string_view aad,
                                                std::string_view plaintext);
std::optional<std::string> chacha20Poly1305Open(std::string_view key, std::string_view nonce, std::string_view aad,
                                                std::string_view sealed);

// The values a sender context is made of, kept apart so that the key schedule can be
// checked against published vectors.
struct AuthContext {
    std::string encapsulatedKey;
    std::string sharedSecret;
    std::string keyScheduleContext;
    std::string secret;
    std::string key;
    std::string baseNonce;
};

// The sender's own key pair; holding the public half saves one scalar multiplication per
// seal.
struct SenderKey {
    std::string privateKey;
    std::string publicKey;
    static std::optional<SenderKey> of(std::string_view privateKey);
};

// SetupAuthS. `ephemeralPrivateKey` is drawn at random when absent; tests fix it.
std::optional<AuthContext> setupAuthSender(std::string_view recipientPublicKey, const SenderKey& sender,
                                           std::string_view info,
                                           std::optional<std::string> ephemeralPrivateKey = std::nullopt);
// SetupAuthR.
std::optional<AuthContext> setupAuthRecipient(std::string_view encapsulatedKey, std::string_view recipientPrivateKey,
                                              std::string_view senderPublicKey, std::string_view info);

struct Sealed {
    std::string encapsulatedKey;
    std::string ciphertext;
};

// Single-shot SealAuth / OpenAuth.
std::optional<Sealed> sealAuth(std::string_view recipientPublicKey, const SenderKey& sender,
                               std::string_view info, std::string_view aad, std::string_view plaintext,
                               std::optional<std::string> ephemeralPrivateKey = std::nullopt);
std::optional<std::string> openAuth(std::string_view encapsulatedKey, std::string_view recipientPrivateKey,
                                    std::string_view senderPublicKey, std::string_view info, std::string_view aad,
                                    std::string_view ciphertext);

}  // namespace velkin::platform::hpke
