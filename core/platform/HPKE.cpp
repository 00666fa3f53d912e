/*
 * Seals a message to a recipient's X25519 key in a way that also proves the sender's key, and
 * opens it again on the other side. Both directions take the same path: two X25519 results are
 * joined, extractAndExpand turns them into a shared secret, authKeySchedule derives a key and
 * nonce, and the AEAD seals or opens with these. Sender and recipient must feed identical bytes in
 * the same order at each step, or the tag does not match at the end. Failures travel up as empty
 * optionals with no reason attached.
 */
#include "core/platform/HPKE.h"

#include <memory>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "core/platform/Crypto.h"

namespace velkin::platform::hpke {

namespace {

// Deleters for the unique_ptr aliases below, so that an early return after a failed OpenSSL call
// still frees its key or context.
struct HPKEKeyFree {
    void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};
struct HPKEKeyContextFree {
    void operator()(EVP_PKEY_CTX* context) const noexcept { EVP_PKEY_CTX_free(context); }
};
struct HPKECipherContextFree {
    void operator()(EVP_CIPHER_CTX* context) const noexcept { EVP_CIPHER_CTX_free(context); }
};
using HPKEKey = std::unique_ptr<EVP_PKEY, HPKEKeyFree>;
using HPKEKeyContext = std::unique_ptr<EVP_PKEY_CTX, HPKEKeyContextFree>;
using HPKECipherContext = std::unique_ptr<EVP_CIPHER_CTX, HPKECipherContextFree>;

constexpr std::size_t hpkeTagBytes = 16;
constexpr std::size_t hpkeNonceBytes = 12;
// Becomes the first byte of the key schedule context, so keys derived in this mode differ from
// those of another mode even for equal secrets.
constexpr char hpkeModeAuth = 0x02;

const unsigned char* hpkeBytes(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }

// Null stands both for a wrong length and for a refusal by OpenSSL, so callers need a single test.
HPKEKey hpkePrivateKey(std::string_view raw) {
    if (raw.size() != keyBytes) return nullptr;
    return HPKEKey(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, hpkeBytes(raw), raw.size()));
}

HPKEKey hpkePublicKey(std::string_view raw) {
    if (raw.size() != keyBytes) return nullptr;
    return HPKEKey(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, hpkeBytes(raw), raw.size()));
}

// Big-endian, keeping the low 16 bits: 32 becomes the bytes 00 20.
std::string hpkeTwoBytes(std::size_t value) {
    return {static_cast<char>((value >> 8) & 0xFF), static_cast<char>(value & 0xFF)};
}

// The suite ids of RFC 9180 §4.1 and §5.1 for kem 0x0020, kdf 0x0001, aead 0x0003.
const std::string& kemSuiteID() {
    static const std::string id = std::string("KEM") + hpkeTwoBytes(0x0020);
    return id;
}
const std::string& hpkeSuiteID() {
    // Ten bytes: four letters and three two-byte ids. The KEM steps use the shorter id above,
    // which keeps their hash inputs apart from those of the key schedule.
    static const std::string id = std::string("HPKE") + hpkeTwoBytes(0x0020) + hpkeTwoBytes(0x0001) + hpkeTwoBytes(0x0003);
    return id;
}

std::string labeledExtract(const std::string& suite, std::string_view salt, std::string_view label,
                           std::string_view ikm) {
    // The version, suite and label go in front of the key material so that each extraction has its
    // own domain: the same ikm under "secret" and "info_hash" gives unrelated results.
    std::string labeled = "HPKE-v1" + suite;
    labeled.append(label);
    labeled.append(ikm);
    return hkdfExtract(salt, labeled);
}

std::string labeledExpand(const std::string& suite, std::string_view prk, std::string_view label,
                          std::string_view info, std::size_t length) {
    // The wanted length is part of the hashed input, so a 12-byte output is not just the start of
    // a 32-byte one under the same label. The nonce's input begins 00 0C, the key's 00 20.
    std::string labeled = hpkeTwoBytes(length) + "HPKE-v1" + suite;
    labeled.append(label);
    labeled.append(info);
    return hkdfExpand(prk, labeled, length);
}

// dh is the two 32-byte exchange results end to end. kemContext carries the three public keys,
// which ties the secret to these parties and not just to the exchange results.
std::string extractAndExpand(std::string_view dh, std::string_view kemContext) {
    auto prk = labeledExtract(kemSuiteID(), "", "eae_prk", dh);
    return labeledExpand(kemSuiteID(), prk, "shared_secret", kemContext, keyBytes);
}

// KeySchedule of RFC 9180 §5.1 for mode_auth (no pre-shared key).
void authKeySchedule(AuthContext& context, std::string_view info) {
    // With no pre-shared key its id is empty but still hashed, because the context has a fixed
    // layout: 1 mode byte, 32 bytes of pskIDHash and 32 of infoHash, 65 in all.
    auto pskIDHash = labeledExtract(hpkeSuiteID(), "", "psk_id_hash", "");
    auto infoHash = labeledExtract(hpkeSuiteID(), "", "info_hash", info);
    context.keyScheduleContext = std::string(1, hpkeModeAuth) + pskIDHash + infoHash;
    // The shared secret is the salt here and the empty pre-shared key is the key material;
    // exchanging the two would give a different secret from the other side's.
    context.secret = labeledExtract(hpkeSuiteID(), context.sharedSecret, "secret", "");
    context.key = labeledExpand(hpkeSuiteID(), context.secret, "key", context.keyScheduleContext, keyBytes);
    context.baseNonce =
        labeledExpand(hpkeSuiteID(), context.secret, "base_nonce", context.keyScheduleContext, hpkeNonceBytes);
}

}  // namespace

// Any 32 random bytes serve, because X25519 itself fixes the required bits of the scalar when it
// multiplies.
std::string x25519GeneratePrivateKey() { return randomBytes(keyBytes); }

std::optional<std::string> x25519PublicKey(std::string_view privateKey) {
    auto key = hpkePrivateKey(privateKey);
    if (!key) return std::nullopt;
    std::string out(keyBytes, '\0');
    std::size_t length = out.size();
    // length goes in as the buffer's size and comes back as the number of bytes written, hence the
    // second check.
    if (EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(out.data()), &length) != 1 ||
        length != keyBytes)
        return std::nullopt;
    return out;
}

// One side's private key with the other's public key gives the same 32 bytes both ways, which is
// what lets setupAuthSender and setupAuthRecipient agree.
std::optional<std::string> x25519(std::string_view privateKey, std::string_view peerPublicKey) {
    auto own = hpkePrivateKey(privateKey);
    auto peer = hpkePublicKey(peerPublicKey);
    if (!own || !peer) return std::nullopt;
    HPKEKeyContext context(EVP_PKEY_CTX_new(own.get(), nullptr));
    if (!context || EVP_PKEY_derive_init(context.get()) != 1 || EVP_PKEY_derive_set_peer(context.get(), peer.get()) != 1)
        return std::nullopt;
    std::string secret(keyBytes, '\0');
    std::size_t length = secret.size();
    if (EVP_PKEY_derive(context.get(), reinterpret_cast<unsigned char*>(secret.data()), &length) != 1 ||
        length != keyBytes)
        return std::nullopt;
    // RFC 7748 §6.1: an all-zero result means the peer sent a point of small order.
    if (secret.find_first_not_of('\0') == std::string::npos) return std::nullopt;
    return secret;
}

std::string hmacSHA256(std::string_view key, std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // An empty view may hold a null pointer, so a real address is passed along with length 0.
    static const unsigned char emptyKey = 0;
    HMAC(EVP_sha256(), key.empty() ? &emptyKey : hpkeBytes(key), static_cast<int>(key.size()), hpkeBytes(data),
         data.size(), out, &length);
    return std::string(reinterpret_cast<const char*>(out), length);
}

std::string hkdfExtract(std::string_view salt, std::string_view inputKeyMaterial) {
    // An absent salt is HashLen zero bytes, which HMAC pads to the same key as no bytes.
    return hmacSHA256(salt, inputKeyMaterial);
}

std::string hkdfExpand(std::string_view pseudorandomKey, std::string_view info, std::size_t length) {
    std::string out;
    std::string block;
    // Each round hashes the previous block, info and a one-byte counter; the first has no previous
    // block. A length of 12 takes one round and is cut from 32 bytes, 40 takes two and is cut from
    // 64. The counter must fit in a byte, so output ends at 255 rounds, 8160 bytes, even when more
    // was asked for.
    for (unsigned counter = 1; out.size() < length && counter <= 255; ++counter) {
        std::string input = block;
        input.append(info);
        input += static_cast<char>(counter);
        block = hmacSHA256(pseudorandomKey, input);
        out += block;
    }
    out.resize(std::min(length, out.size()));
    return out;
}

std::optional<std::string> chacha20Poly1305Seal(std::string_view key, std::string_view nonce, std::string_view aad,
                                                std::string_view plaintext) {
    if (key.size() != keyBytes || nonce.size() != hpkeNonceBytes) return std::nullopt;
    HPKECipherContext context(EVP_CIPHER_CTX_new());
    if (!context ||
        EVP_EncryptInit_ex(context.get(), EVP_chacha20_poly1305(), nullptr, hpkeBytes(key), hpkeBytes(nonce)) != 1)
        return std::nullopt;
    int length = 0;
    // A null output buffer marks the input as associated data, authenticated but not encrypted. It
    // has to go in before the plaintext.
    if (!aad.empty() &&
        EVP_EncryptUpdate(context.get(), nullptr, &length, hpkeBytes(aad), static_cast<int>(aad.size())) != 1)
        return std::nullopt;
    // The ciphertext is as long as the plaintext and the tag follows it, so a 5-byte message gives
    // 21 bytes.
    std::string out(plaintext.size() + hpkeTagBytes, '\0');
    auto* cursor = reinterpret_cast<unsigned char*>(out.data());
    int written = 0;
    if (!plaintext.empty() &&
        EVP_EncryptUpdate(context.get(), cursor, &written, hpkeBytes(plaintext), static_cast<int>(plaintext.size())) != 1)
        return std::nullopt;
    int finalBytes = 0;
    // The tag can be read only after the final step, so this call must come before the one that
    // fetches it.
    if (EVP_EncryptFinal_ex(context.get(), cursor + written, &finalBytes) != 1) return std::nullopt;
    written += finalBytes;
    if (EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_AEAD_GET_TAG, hpkeTagBytes, cursor + written) != 1)
        return std::nullopt;
    out.resize(static_cast<std::size_t>(written) + hpkeTagBytes);
    return out;
}

std::optional<std::string> chacha20Poly1305Open(std::string_view key, std::string_view nonce, std::string_view aad,
                                                std::string_view sealed) {
    // The lower bound on sealed keeps the subtraction below from wrapping. Exactly 16 bytes is
    // acceptable: a tag over an empty message.
    if (key.size() != keyBytes || nonce.size() != hpkeNonceBytes || sealed.size() < hpkeTagBytes) return std::nullopt;
    auto ciphertext = sealed.substr(0, sealed.size() - hpkeTagBytes);
    // Copied because the control call below takes a pointer to non-const data.
    std::string tag(sealed.substr(ciphertext.size()));
    HPKECipherContext context(EVP_CIPHER_CTX_new());
    if (!context ||
        EVP_DecryptInit_ex(context.get(), EVP_chacha20_poly1305(), nullptr, hpkeBytes(key), hpkeBytes(nonce)) != 1)
        return std::nullopt;
    int length = 0;
    if (!aad.empty() &&
        EVP_DecryptUpdate(context.get(), nullptr, &length, hpkeBytes(aad), static_cast<int>(aad.size())) != 1)
        return std::nullopt;
    std::string out(ciphertext.size() + hpkeTagBytes, '\0');
    auto* cursor = reinterpret_cast<unsigned char*>(out.data());
    int written = 0;
    if (!ciphertext.empty() && EVP_DecryptUpdate(context.get(), cursor, &written, hpkeBytes(ciphertext),
                                                 static_cast<int>(ciphertext.size())) != 1)
        return std::nullopt;
    // The expected tag must be in place before the final step, which does the comparison.
    if (EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_AEAD_SET_TAG, hpkeTagBytes, tag.data()) != 1) return std::nullopt;
    int finalBytes = 0;
    // Until this succeeds, out holds unauthenticated plaintext; on a mismatch it is dropped and
    // the caller gets nothing.
    if (EVP_DecryptFinal_ex(context.get(), cursor + written, &finalBytes) != 1) return std::nullopt;
    out.resize(static_cast<std::size_t>(written + finalBytes));
    return out;
}

// Deriving the public half here keeps the pair consistent. setupAuthSender hashes publicKey
// without comparing it to privateKey, so a mismatched pair would seal messages the recipient
// cannot open.
std::optional<SenderKey> SenderKey::of(std::string_view privateKey) {
    auto publicKey = x25519PublicKey(privateKey);
    if (!publicKey) return std::nullopt;
    return SenderKey{std::string(privateKey), std::move(*publicKey)};
}

std::optional<AuthContext> setupAuthSender(std::string_view recipientPublicKey, const SenderKey& sender,
                                           std::string_view info, std::optional<std::string> ephemeralPrivateKey) {
    auto ephemeral = ephemeralPrivateKey ? std::move(*ephemeralPrivateKey) : x25519GeneratePrivateKey();
    // This public half is what the recipient gets as encapsulatedKey. A supplied ephemeral key
    // that is not 32 bytes ends the setup here.
    auto encapsulated = x25519PublicKey(ephemeral);
    if (!encapsulated) return std::nullopt;
    // The first exchange makes the secret fresh for this setup; the second needs the sender's
    // private key and so authenticates the sender. They are joined in this order on both sides.
    auto first = x25519(ephemeral, recipientPublicKey);
    auto second = x25519(sender.privateKey, recipientPublicKey);
    if (!first || !second) return std::nullopt;
    AuthContext context;
    context.encapsulatedKey = *encapsulated;
    // The order is encapsulated key, recipient key, sender key, and setupAuthRecipient must build
    // the same 96 bytes.
    std::string kemContext = *encapsulated;
    kemContext.append(recipientPublicKey);
    kemContext += sender.publicKey;
    context.sharedSecret = extractAndExpand(*first + *second, kemContext);
    authKeySchedule(context, info);
    return context;
}

std::optional<AuthContext> setupAuthRecipient(std::string_view encapsulatedKey, std::string_view recipientPrivateKey,
                                              std::string_view senderPublicKey, std::string_view info) {
    // Recomputed from the private key because the sender hashed the recipient's public key into
    // the context.
    auto recipientPublic = x25519PublicKey(recipientPrivateKey);
    if (!recipientPublic) return std::nullopt;
    auto first = x25519(recipientPrivateKey, encapsulatedKey);
    auto second = x25519(recipientPrivateKey, senderPublicKey);
    if (!first || !second) return std::nullopt;
    AuthContext context;
    context.encapsulatedKey = std::string(encapsulatedKey);
    std::string kemContext(encapsulatedKey);
    kemContext += *recipientPublic;
    kemContext.append(senderPublicKey);
    context.sharedSecret = extractAndExpand(*first + *second, kemContext);
    authKeySchedule(context, info);
    return context;
}

std::optional<Sealed> sealAuth(std::string_view recipientPublicKey, const SenderKey& sender,
                               std::string_view info, std::string_view aad, std::string_view plaintext,
                               std::optional<std::string> ephemeralPrivateKey) {
    // The nonce is not varied per message, so each message needs its own key, which a fresh
    // ephemeral key provides. Repeating an ephemeral key with the same recipient, sender and info
    // repeats both key and nonce.
    auto context = setupAuthSender(recipientPublicKey, sender, info, std::move(ephemeralPrivateKey));
    if (!context) return std::nullopt;
    // Sequence number 0: the nonce is the base nonce itself.
    auto ciphertext = chacha20Poly1305Seal(context->key, context->baseNonce, aad, plaintext);
    if (!ciphertext) return std::nullopt;
    return Sealed{context->encapsulatedKey, std::move(*ciphertext)};
}

std::optional<std::string> openAuth(std::string_view encapsulatedKey, std::string_view recipientPrivateKey,
                                    std::string_view senderPublicKey, std::string_view info, std::string_view aad,
                                    std::string_view ciphertext) {
    // info and aad must equal those given to sealAuth. A different info changes the key and nonce,
    // a different aad changes the expected tag, and either way the result is empty.
    auto context = setupAuthRecipient(encapsulatedKey, recipientPrivateKey, senderPublicKey, info);
    if (!context) return std::nullopt;
    return chacha20Poly1305Open(context->key, context->baseNonce, aad, ciphertext);
}

}  // namespace velkin::platform::hpke
