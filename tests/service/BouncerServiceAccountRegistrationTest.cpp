// A REGISTER typed as a slash command, through the service to a TLS connection: the answer
// a device gets is the registration's own, including when the server's reply cannot be saved.

#include "core/service/BouncerService.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "core/store/Store.h"
#include "service/BouncerServiceFixture.h"
#include "store/StoreTestSupport.h"
#include "support/FakeIRCServer.h"
#include "support/InspIRCd.h"
#include "support/TempDirectory.h"

namespace velkin::service {
namespace {

using testing::failsWith;

class BouncerServiceAccountRegistrationTest : public testing::BouncerServiceFixture {
protected:
    velkin::testing::TempDirectory folder;
    bool certificates = velkin::testing::makeTestCertificates(folder.path());
    velkin::testing::FakeIRCServer secure{
        loop, velkin::testing::FakeIRCServer::TLS{(folder / "cert.pem").string(), (folder / "key.pem").string()}};
    std::string path = (folder / "history.sqlite3").string();
    std::unique_ptr<store::testing::RawDatabase> raw;
    model::NetworkConfiguration config = network("127.0.0.1");

    // A service on a history file, its one network registered over TLS with account
    // registration granted.
    void SetUp() override {
        ASSERT_TRUE(certificates);
        auto opened = store::Store::open(path);
        ASSERT_TRUE(opened) << opened.error().description;
        store = std::move(*opened);
        raw = std::make_unique<store::testing::RawDatabase>(path);
        config.port = secure.port();
        config.tls = true;
        config.enabled = true;
        // The service's TLS context trusts the test authority from the start.
        ::setenv("SSL_CERT_FILE", (folder / "ca.pem").c_str(), 1);
        build({config});
        ::unsetenv("SSL_CERT_FILE");
        service->startEnabledNetworks();
        ASSERT_TRUE(secure.waitForClient());
        ASSERT_EQ(secure.nextLine(), "CAP LS 302");
        secure.send(":irc.test CAP * LS :draft/account-registration");
        ASSERT_TRUE(secure.expectPrefix("CAP REQ"));
        secure.send(":irc.test CAP velkin ACK :draft/account-registration");
        ASSERT_TRUE(secure.expectLine("CAP END"));
        secure.send(":irc.test 001 velkin :Welcome");
        ASSERT_TRUE(loop.runUntil([&] { return stateOf(config.id).status == model::ConnectionStatus::connected; }));
    }

    template <class T>
    Result<T> settle(Future<T> future) {
        std::optional<Result<T>> result;
        future.onSettled([&](Result<T> settled) { result = std::move(settled); });
        EXPECT_TRUE(loop.runUntil([&] { return result.has_value(); }));
        if (!result) return APIError{599, "unsettled"};
        return std::move(*result);
    }
};

// The server created the account but its answer could not be stored: the device is told
// that, not that the command may not have reached the server.
TEST_F(BouncerServiceAccountRegistrationTest, ReplyThatCannotBeSavedIsAnsweredWithItsOwnSentence) {
    auto answer = service->commandRoutes().command(CommandRequest{config.id, config.id, newID(), "/register * * secret"});
    ASSERT_TRUE(secure.expectLine("REGISTER * * secret"));
    raw->rows("CREATE TRIGGER refuse_lines BEFORE INSERT ON messages BEGIN SELECT RAISE(ABORT, 'disk full'); END");
    secure.send(":irc.test REGISTER SUCCESS velkin :Account created");
    EXPECT_TRUE(failsWith(settle(std::move(answer)), 500,
                          "The account registration response could not be saved. Check its status before trying again."));
}

}  // namespace
}  // namespace velkin::service
