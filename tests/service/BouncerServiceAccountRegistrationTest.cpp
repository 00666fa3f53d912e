// A REGISTER typed as a slash command, through the service to a TLS connection: the answer
// a device gets is the registration's own, including when the server's reply cannot be saved.

#include "core/service/BouncerService.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "core/store/Store.h"
#include "service/BouncerServiceLiveFixture.h"
#include "store/StoreTestSupport.h"
#include "support/FakeIRCServer.h"
#include "support/InspIRCd.h"
#include "support/TempDirectory.h"

namespace velkin::service {
namespace {

using testing::failsWith;

// The live fixture's network, on a TLS server of its own.
class BouncerServiceAccountRegistrationTest : public testing::BouncerServiceLiveFixture {
protected:
    velkin::testing::TempDirectory folder;
    bool certificates = velkin::testing::makeTestCertificates(folder.path());
    velkin::testing::FakeIRCServer secure{
        loop, velkin::testing::FakeIRCServer::TLS{(folder / "cert.pem").string(), (folder / "key.pem").string()}};
    std::string path = (folder / "history.sqlite3").string();
    std::unique_ptr<store::testing::RawDatabase> raw;

    // A service on a history file, its one network registered over TLS with account
    // registration granted.
    void SetUp() override {
        ASSERT_TRUE(certificates);
        auto opened = store::Store::open(path);
        ASSERT_TRUE(opened) << opened.error().description;
        store = std::move(*opened);
        raw = std::make_unique<store::testing::RawDatabase>(path);
        config = loopbackNetwork();
        config.port = secure.port();
        config.tls = true;
        offeredCapabilities = "draft/account-registration";
        // The service's TLS context trusts the test authority from the start.
        ::setenv("SSL_CERT_FILE", (folder / "ca.pem").c_str(), 1);
        build({config});
        ::unsetenv("SSL_CERT_FILE");
        service->startEnabledNetworks();
        acceptRegistration(secure);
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
