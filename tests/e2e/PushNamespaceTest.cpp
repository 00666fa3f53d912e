// Push notifications through the real daemon in server mode, inside a private network and
// mount namespace: a hosted account link activated against the account service stand-in, a
// paired device that registers for pushes over TLS, InspIRCd with a second user whose
// channel line becomes a notification the device can open, a retried delivery, and the
// registration withdrawn when the device is revoked.

#include <iostream>

#include <gtest/gtest.h>

#include "core/platform/Crypto.h"
#include "core/platform/HPKE.h"
#include "e2e/AccountNamespace.h"
#include "support/AccountServiceStandIn.h"
#include "support/DeviceTLSClient.h"
#include "support/IRCTestUser.h"
#include "support/InspIRCd.h"

namespace {

using namespace velkin::e2e;
namespace hpke = velkin::platform::hpke;
using velkin::testing::AccountServiceStandIn;
using velkin::testing::HTTPSStandIn;

// The phone names itself with this id when it pairs. The same id then appears in the account
// service's device path, in each notification checked below and in the sealed preview's associated
// data.
const std::string pushPhoneId = "4b1c7e52-90d3-4f6a-8e21-5c9d0a7f3b64";
// Chosen by the phone and handed over in the pairing body; afterwards it authenticates the phone's
// own requests. Encoding 32 bytes gives 44 characters of base64.
const std::string pushPhoneToken = velkin::platform::base64Encode(std::string(32, 'n'));
// Upper-case on purpose: the service is given it in lower case.
const std::string apnsToken = "A0B1C2D3E4F5A6B7C8D9E0F1A2B3C4D5E6F7A8B9C0D1E2F3A4B5C6D7E8F9A0B1";

// One HTTP request cut at its first blank line. The head keeps the request line and headers but
// not the final line break, so a search for a header that ends in "\r\n" matches only when another
// header follows it.
struct RecordedPush {
    std::string head;
    std::string body;
};

// The requests the stand-in saw whose request line starts with `start`.
std::vector<RecordedPush> pushRequests(const HTTPSStandIn& standIn, const std::string& start) {
    // Built afresh from everything recorded so far, so counts only grow during the run: a wait for
    // the second post looks for size 2, not for one new entry.
    std::vector<RecordedPush> out;
    for (const auto& raw : standIn.requests()) {
        if (!raw.starts_with(start)) continue;
        auto split = raw.find("\r\n\r\n");
        // The 4 skips "\r\n\r\n" itself. Without a blank line the whole text becomes the head and
        // the body is empty.
        out.push_back({raw.substr(0, split), split == std::string::npos ? "" : raw.substr(split + 4)});
    }
    return out;
}

// Reads the file anew on each call, so it can be polled while the daemon rewrites it. A file that
// cannot be opened reads as an empty string.
std::string settingsFile(const fs::path& data) {
    std::ifstream file(data / "push-settings.json");
    return {std::istreambuf_iterator<char>(file), {}};
}

// Returns void because the ASSERT macros return from the function they stand in. The steps build
// on each other: ids and keys obtained early are compared with what the account service receives
// later.
void pushThroughTheDaemon(const velkin::testing::TempDirectory& folder) {
    velkin::platform::Loop loop;
    // Port 443 is the HTTPS default, which is why the Host header expected below carries no port
    // number.
    HTTPSStandIn standIn(loop, 443);
    velkin::testing::InspIRCd ircd;
    ASSERT_TRUE(ircd.start()) << "inspircd did not start; see " << ircd.logFile();
    const auto data = folder / "data";
    const auto errors = folder / "velkin.err";
    const auto port = velkin::testing::freeLoopbackPort();
    const auto devicePort = velkin::testing::freeLoopbackPort();
    Daemon daemon(data, port, {"SSL_CERT_FILE=" + HTTPSStandIn::authorityFile()}, errors, true,
                  {"serve", "--public-host", "bouncer.example.com", "--listen-address", "127.0.0.1", "--listen-port",
                   std::to_string(devicePort)});
    // Comes before the token is read from the data directory: the daemon has to be up first.
    ASSERT_TRUE(daemon.listeningLine());
    AccountRoad api{loop, port, readToken(data)};

    // The hosted account link.
    auto [prepared, hosted] = api.call("POST", "/v2/account/hosted/prepare");
    ASSERT_EQ(prepared, 200) << hosted;
    const std::string installationId(hosted.at("installationId").as_string());
    const std::string installationToken(hosted.at("installationToken").as_string());
    // The grant must name the installation id that prepare just returned, so it can be built only
    // now, and it must be served before activate is called.
    auto grant = bj::parse(grantFor(installationId, std::chrono::seconds(300))).as_object();
    grant["serviceKind"] = "hosted";
    grant["ircIdent"] = "qor42";
    standIn.serve("/api/installation", AccountServiceStandIn::json(200, bj::serialize(grant)));
    auto [activated, status] = api.call("POST", "/v2/account/hosted/activate");
    ASSERT_EQ(activated, 200) << status;

    // The network, its channel and a second user in it.
    velkin::testing::IRCTestUser alice(loop, {.nick = "alice"});
    // Alice joins before velkin does; otherwise she would not see the JOIN awaited below.
    ASSERT_TRUE(alice.connect(ircd.port(), patience));
    ASSERT_TRUE(alice.join("#push", std::nullopt, patience));
    auto [added, networks] = api.call(
        "POST", "/v2/networks",
        bj::serialize(bj::object{{"host", "127.0.0.1"}, {"port", ircd.port()}, {"nick", "velkin"}, {"tls", false}}));
    ASSERT_EQ(added, 200) << networks;
    const std::string networkId(networks.at("networks").at(0).at("id").as_string());
    auto [joinedStatus, joined] = api.call(
        "POST", "/v2/channels/join", bj::serialize(bj::object{{"networkId", networkId}, {"channel", "#push"}}));
    ASSERT_EQ(joinedStatus, 200) << joined;
    // Stays empty when no channel matches, which the assertion after the loop turns into a
    // failure.
    std::string channelId;
    for (const auto& channel : joined.at("networks").at(0).at("channels").as_array())
        if (channel.at("name").as_string() == "#push") channelId = channel.at("id").as_string();
    ASSERT_FALSE(channelId.empty()) << joined;
    // A channel line reaches only those already in the channel, so alice must not speak before the
    // server has shown velkin's JOIN.
    ASSERT_TRUE(alice.waitForMessage(from("velkin", "JOIN"), patience)) << "velkin never joined";

    // The paired phone, pinning the invitation's certificate.
    auto [invitedStatus, invitation] = api.call("POST", "/v2/connections/invitations");
    ASSERT_EQ(invitedStatus, 200) << invitation;
    auto invited = velkin::testing::decodeInvitation(std::string(invitation.at("invitation").as_string()));
    ASSERT_TRUE(invited);
    velkin::testing::DeviceTLSClient phone{loop, devicePort, invited->certificateDER, invited->serverName};
    // No token is passed here since the phone has none the daemon knows yet; the invitation's
    // secret vouches for it instead.
    auto paired = phone.request("POST", "/v2/pair", std::nullopt,
                                bj::serialize(bj::object{{"secret", invited->secret},
                                                         {"deviceId", pushPhoneId},
                                                         {"deviceName", "Phone"},
                                                         {"token", pushPhoneToken}}));
    ASSERT_TRUE(paired && paired->status == 200) << (paired ? paired->body : "no reply");

    // Registration: the phone's settings reach the account service before the reply.
    const auto phonePrivate = hpke::x25519GeneratePrivateKey();
    const auto phonePublic = *hpke::x25519PublicKey(phonePrivate);
    // The lower-case hex SHA-256 of the raw public key, 64 characters. It is worked out
    // independently here and must match the id in the registration, in the notification and in the
    // associated data.
    const auto keyId = velkin::platform::hexLower(velkin::platform::sha256(phonePublic));
    const std::string devicePath = "/api/push/devices/" + pushPhoneId;
    // Set before the phone's request, because the daemon contacts the service before it replies.
    standIn.serve(devicePath, AccountServiceStandIn::json(200, R"({"registered":true})"));
    auto settings = bj::object{
        {"expectedDeviceId", pushPhoneId},
        {"enabled", true},
        {"token", apnsToken},
        {"environment", "sandbox"},
        {"conversations", bj::array{bj::object{{"networkId", networkId}, {"conversationId", channelId}, {"policy", "all"}}}},
        {"previewPublicKey", velkin::platform::base64Encode(phonePublic)}};
    auto configured = phone.request("PUT", "/v2/device/push", pushPhoneToken, bj::serialize(settings));
    ASSERT_TRUE(configured && configured->status == 200) << (configured ? configured->body : "no reply");
    auto reply = bj::parse(configured->body);
    EXPECT_EQ(reply.at("enabled"), true);
    EXPECT_EQ(reply.at("registered"), true);
    EXPECT_EQ(reply.at("installationId"), bj::value(installationId));
    EXPECT_EQ(configured->body.find(apnsToken), std::string::npos) << "the token is never shown back";
    // The daemon's public key, needed later to prove that the preview was sealed by this daemon.
    const auto bouncerKey = velkin::platform::base64Decode(reply.at("previewEncryption").at("publicKey").as_string());
    ASSERT_TRUE(bouncerKey);
    // The space after the path ends the match there, so a longer path with the same beginning does
    // not count.
    auto registrations = pushRequests(standIn, "PUT " + devicePath + " ");
    ASSERT_EQ(registrations.size(), 1u);
    EXPECT_NE(registrations[0].head.find("\r\nHost: accounts.example.net\r\n"), std::string::npos);
    EXPECT_NE(registrations[0].head.find("\r\nAuthorization: Bearer " + installationToken + "\r\n"), std::string::npos);
    EXPECT_NE(registrations[0].head.find("\r\nX-IRC-Installation: " + installationId), std::string::npos);
    std::string lowerToken = apnsToken;
    // The cast matters because tolower is undefined for negative char values. "A0B1" becomes
    // "a0b1"; digits stay as they are.
    for (auto& c : lowerToken) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Compares the whole object, so an extra field fails too: the conversations and the public key
    // itself must not reach the service, only the key's id.
    EXPECT_EQ(bj::parse(registrations[0].body),
              (bj::object{{"token", lowerToken}, {"environment", "sandbox"}, {"previewKeyId", keyId}}));

    // Delivery: a line from alice gives one post after the coalescing second; the first
    // answer is 503, so the same notification is posted again.
    const std::string postLine = "POST /api/push/notifications ";
    standIn.serve("/api/push/notifications", AccountServiceStandIn::json(503, "{}"));
    // Taken before the line is sent, so the measured delay cannot come out shorter than the real
    // one. The bound of 900 ms leaves some slack below the second.
    const auto said = Clock::now();
    alice.say("#push", "hello phone");
    ASSERT_TRUE(loop.runUntil([&] { return !pushRequests(standIn, postLine).empty(); }, patience));
    const auto firstPost = Clock::now();
    EXPECT_GE(firstPost - said, 900ms);
    // Changed as soon as the first post is seen, so that the retry meets an acceptance.
    standIn.serve("/api/push/notifications", AccountServiceStandIn::json(202, R"({"accepted":true})"));
    auto posts = pushRequests(standIn, postLine);
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_NE(posts[0].head.find("\r\nX-IRC-Installation: " + installationId), std::string::npos);
    auto body = bj::parse(posts[0].body).as_object();
    EXPECT_EQ(body.at("deviceId"), bj::value(pushPhoneId));
    EXPECT_EQ(body.at("networkId"), bj::value(networkId));
    EXPECT_EQ(body.at("conversationId"), bj::value(channelId));
    EXPECT_EQ(body.at("kind"), "message");
    const auto& preview = body.at("preview");
    EXPECT_EQ(preview.at("keyId"), bj::value(keyId));
    auto encapsulated = velkin::platform::base64Decode(preview.at("encapsulatedKey").as_string());
    auto ciphertext = velkin::platform::base64Decode(preview.at("ciphertext").as_string());
    ASSERT_TRUE(encapsulated && ciphertext) << posts[0].body;
    // Seven fields joined by newlines, in the order the daemon used when sealing. A different
    // field, order or separator makes opening fail, which ties the preview to this one
    // notification, conversation and key.
    const std::string associatedData = installationId + "\n" + pushPhoneId + "\n" +
                                       std::string(body.at("notificationId").as_string()) + "\n" + networkId + "\n" +
                                       channelId + "\n" + std::to_string(body.at("messageId").to_number<std::int64_t>()) +
                                       "\n" + keyId;
    // Opening takes the phone's private key and the daemon's public key, so success shows both who
    // the preview was meant for and who sealed it. The info string must equal the sealing side's
    // as well.
    auto opened = hpke::openAuth(*encapsulated, phonePrivate, *bouncerKey, "Elvane push preview v1", associatedData,
                                 *ciphertext);
    ASSERT_TRUE(opened) << posts[0].body;
    EXPECT_NE(opened->find("hello phone"), std::string::npos) << *opened;
    EXPECT_NE(opened->find("alice"), std::string::npos) << *opened;

    ASSERT_TRUE(loop.runUntil([&] { return pushRequests(standIn, postLine).size() == 2; }, patience));
    EXPECT_GE(Clock::now() - firstPost, 4500ms);
    // The same notification id shows that this is the first notification again and not a new one.
    EXPECT_EQ(bj::parse(pushRequests(standIn, postLine)[1].body).at("notificationId"), body.at("notificationId"));

    // Revocation withdraws the registration; once the service has no record (404) the
    // phone's push settings are forgotten.
    standIn.serve(devicePath, AccountServiceStandIn::json(404, "{}"));
    // Guards the wait below: were the id not in the file beforehand, its absence would prove
    // nothing.
    ASSERT_NE(settingsFile(data).find(pushPhoneId), std::string::npos);
    auto [revoked, revokeReply] =
        api.call("POST", "/v2/local-network/revoke", bj::serialize(bj::object{{"deviceId", pushPhoneId}}));
    ASSERT_EQ(revoked, 200) << revokeReply;
    // The settings may still be there when the revoke call returns, so their removal is awaited.
    EXPECT_TRUE(loop.runUntil([&] { return settingsFile(data).find(pushPhoneId) == std::string::npos; }, patience))
        << settingsFile(data);
    auto removals = pushRequests(standIn, "DELETE " + devicePath + " ");
    // Exactly one DELETE: the 404 counts as withdrawn and is not retried.
    ASSERT_EQ(removals.size(), 1u);
    EXPECT_NE(removals[0].head.find("\r\nAuthorization: Bearer " + installationToken + "\r\n"), std::string::npos);

    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.waitForExit(), 0);
    // Reached also after failed EXPECTs, which do not return. The log lies in the caller's
    // temporary folder, so it is printed while that still exists.
    if (::testing::Test::HasFailure()) {
        std::ifstream log(errors);
        std::cerr << log.rdbuf();
    }
}

TEST(PushNamespaceTest, RegistersDeliversRetriesAndWithdrawsThroughTheRealDaemon) {
    if (!velkin::testing::InspIRCd::available()) GTEST_SKIP() << "inspircd is not installed";
    HTTPSStandIn::authorityFile();  // made here, so that this process cleans it up
    auto run = forkIsolated([] {
        velkin::testing::TempDirectory folder;
        if (!accountNamespace(folder)) return false;
        pushThroughTheDaemon(folder);
        return true;
    });
    // A machine that does not allow such namespaces skips the test instead of failing it.
    if (run == IsolatedRun::cannotIsolate) GTEST_SKIP() << namespaceNotMade();
    EXPECT_EQ(run, IsolatedRun::passed);
}

}  // namespace
