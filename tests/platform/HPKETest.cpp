/*
 * Checks key agreement, key derivation, authenticated encryption and the hybrid scheme built from
 * them against published vectors. Inputs are written as hex and turned into bytes by fromHex, and
 * outputs go back through hexLower for comparison. The tests climb from the primitives to the full
 * sealAuth and openAuth round trip, so an error low down also shows in its own test.
 */
#include "core/platform/HPKE.h"

#include <gtest/gtest.h>

#include "core/platform/Crypto.h"

namespace velkin::platform::hpke {
namespace {

// Reads two digits at a time, so 4f becomes the single byte 0x4f. A left-over last digit is
// dropped: abc gives only 0xab. std::stoi throws on a pair it cannot read, such as zz.
std::string fromHex(std::string_view hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    return out;
}

TEST(HPKETest, X25519MatchesRFC7748) {
    EXPECT_EQ(hexLower(*x25519(fromHex("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4"),
                               fromHex("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c"))),
              "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");
    auto alice = fromHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    auto bob = fromHex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
    EXPECT_EQ(hexLower(*x25519PublicKey(alice)), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    EXPECT_EQ(hexLower(*x25519PublicKey(bob)), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
    auto shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
    // Each side combines its own private key with the other's public key, and both must reach the
    // same secret.
    EXPECT_EQ(hexLower(*x25519(alice, *x25519PublicKey(bob))), shared);
    EXPECT_EQ(hexLower(*x25519(bob, *x25519PublicKey(alice))), shared);
}

TEST(HPKETest, X25519RefusesSmallOrderPointsAndWrongLengths) {
    auto own = x25519GeneratePrivateKey();
    // These points have an order that divides 8, and X25519 scalars are multiples of 8 once
    // clamped. The shared result would be all zero whatever the private key, which is why a random
    // one will do here.
    EXPECT_FALSE(x25519(own, std::string(32, '\0')));
    EXPECT_FALSE(x25519(own, fromHex("0100000000000000000000000000000000000000000000000000000000000000")));
    EXPECT_FALSE(x25519(own, fromHex("e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800")));
    // One byte too short for a public key here, and one too long for a private key below; both
    // must be 32.
    EXPECT_FALSE(x25519(own, std::string(31, '\x09')));
    EXPECT_FALSE(x25519PublicKey(std::string(33, '\x01')));
}

TEST(HPKETest, HKDFMatchesRFC5869) {
    auto prk = hkdfExtract(fromHex("000102030405060708090a0b0c"), std::string(22, '\x0b'));
    EXPECT_EQ(hexLower(prk), "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5");
    // 42 bytes need two 32-byte hash blocks, the second cut to 10, so this covers both chaining
    // and truncation.
    EXPECT_EQ(hexLower(hkdfExpand(prk, fromHex("f0f1f2f3f4f5f6f7f8f9"), 42)),
              "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
    auto unsalted = hkdfExtract("", std::string(22, '\x0b'));
    EXPECT_EQ(hexLower(unsalted), "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04");
    EXPECT_EQ(hexLower(hkdfExpand(unsalted, "", 42)),
              "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
}

TEST(HPKETest, ChaCha20Poly1305MatchesRFC8439) {
    auto key = fromHex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
    auto nonce = fromHex("070000004041424344454647");
    auto aad = fromHex("50515253c0c1c2c3c4c5c6c7");
    std::string plaintext =
        "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be it.";
    auto sealed = chacha20Poly1305Seal(key, nonce, aad, plaintext);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(hexLower(*sealed),
              "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0a9e"
              "060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576"
              "d26586cec64b6116"
              "1ae10b594f09e26a7e902ecbd0600691");
    EXPECT_EQ(chacha20Poly1305Open(key, nonce, aad, *sealed), plaintext);
    // The change is made to a copy because the check with other associated data needs the
    // original. Either a flipped bit or different associated data makes the tag fail, and no
    // plaintext is returned.
    auto tampered = *sealed;
    tampered[3] ^= 1;
    EXPECT_FALSE(chacha20Poly1305Open(key, nonce, aad, tampered));
    EXPECT_FALSE(chacha20Poly1305Open(key, nonce, "other", *sealed));
}

// RFC 9180 A.2.3: DHKEM(X25519, HKDF-SHA256), HKDF-SHA256, ChaCha20Poly1305, mode_auth.
TEST(HPKETest, AuthModeMatchesRFC9180) {
    auto info = fromHex("4f6465206f6e2061204772656369616e2055726e");
    auto skEm = fromHex("c94619e1af28971c8fa7957192b7e62a71ca2dcdde0a7cc4a8a9e741d600ab13");
    auto pkRm = fromHex("1a478716d63cb2e16786ee93004486dc151e988b34b475043d3e0175bdb01c44");
    auto skRm = fromHex("3ca22a6d1cda1bb9480949ec5329d3bf0b080ca4c45879c95eddb55c70b80b82");
    auto pkSm = fromHex("f0f4f9e96c54aeed3f323de8534fffd7e0577e4ce269896716bcb95643c8712b");
    auto skSm = fromHex("2def0cb58ffcf83d1062dd085c8aceca7f4c0c3fd05912d847b61f3e54121f05");

    auto sender = SenderKey::of(skSm);
    ASSERT_TRUE(sender);
    EXPECT_EQ(sender->publicKey, pkSm);
    // Passing the ephemeral private key skEm makes the setup repeatable, which a fixed vector
    // needs. The checks follow the derivation from shared secret to key and nonce, so the first
    // one to fail points at the step that went wrong.
    auto context = setupAuthSender(pkRm, *sender, info, skEm);
    ASSERT_TRUE(context);
    EXPECT_EQ(hexLower(context->encapsulatedKey), "f7674cc8cd7baa5872d1f33dbaffe3314239f6197ddf5ded1746760bfc847e0e");
    EXPECT_EQ(hexLower(context->sharedSecret), "d2dd5795a4380b8512eab799e376c71341391b2b315d7d3dad82732b1640ef37");
    EXPECT_EQ(hexLower(context->keyScheduleContext),
              "02431df6cd95e11ff49d7013563baf7f11588c75a6611ee2a4404a49306ae4cfc5b69c5718a60cc5876c358d3f7fc31ddb598503"
              "f67be58ea1e798c0bb19eb9796");
    EXPECT_EQ(hexLower(context->secret), "302f609a3763512c9326cbd0ec7607aa9ff59173f3476d4a3d99c89a9664ede1");
    EXPECT_EQ(hexLower(context->key), "b071fd1136680600eb447a845a967d35e9db20749cdf9ce098bcc4deef4b1356");
    EXPECT_EQ(hexLower(context->baseNonce), "d20577dff16d7cea2c4bf780");

    auto plaintext = fromHex("4265617574792069732074727574682c20747275746820626561757479");
    auto aad = fromHex("436f756e742d30");
    // sealAuth does its own setup, so it needs the same skEm to arrive at the same key. The 29
    // bytes of plaintext become 45 with the 16-byte tag.
    auto sealed = sealAuth(pkRm, *sender, info, aad, plaintext, skEm);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(hexLower(sealed->ciphertext),
              "ab1a13c9d4f01a87ec3440dbd756e2677bd2ecf9df0ce7ed73869b98e00c09be111cb9fdf077347aeb88e61bdf");

    // The recipient derives the sender's key from the encapsulated key, its own private key, the
    // sender's public key and the same info, without ever holding skEm.
    auto recipient = setupAuthRecipient(sealed->encapsulatedKey, skRm, pkSm, info);
    ASSERT_TRUE(recipient);
    EXPECT_EQ(recipient->key, context->key);
    EXPECT_EQ(openAuth(sealed->encapsulatedKey, skRm, pkSm, info, aad, sealed->ciphertext), plaintext);
    EXPECT_FALSE(openAuth(sealed->encapsulatedKey, skRm, pkSm, info, "Count-1", sealed->ciphertext));
    // Another sender key does not authenticate.
    EXPECT_FALSE(openAuth(sealed->encapsulatedKey, skRm, pkRm, info, aad, sealed->ciphertext));
}

TEST(HPKETest, FreshEphemeralKeyEverySeal) {
    auto recipient = x25519GeneratePrivateKey();
    auto sender = *SenderKey::of(x25519GeneratePrivateKey());
    // No ephemeral key is passed here, so each seal must draw its own. Reusing one with the same
    // inputs would repeat the key and nonce, and equal messages would give equal ciphertexts.
    auto first = sealAuth(*x25519PublicKey(recipient), sender, "info", "aad", "same");
    auto second = sealAuth(*x25519PublicKey(recipient), sender, "info", "aad", "same");
    ASSERT_TRUE(first && second);
    EXPECT_NE(first->encapsulatedKey, second->encapsulatedKey);
    EXPECT_NE(first->ciphertext, second->ciphertext);
}

}  // namespace
}  // namespace velkin::platform::hpke
