// The account link and the managed hostname through the real daemon's administrator API,
// without an account service: preparation is repeatable, an unusable credentials file
// blocks the link with its sentence, and the managed hostname starts off. Nothing here
// asks the account service for a grant.

#include <fstream>
#include <iostream>
#include <iterator>

#include <gtest/gtest.h>

#include "e2e/DaemonHarness.h"
#include "support/InspIRCd.h"
#include "support/TempDirectory.h"

namespace {

using namespace velkin::e2e;

// Holds one data folder and one port for a whole test, so a daemon started a second time finds
// what the first one saved. The paths are built from temporary, which must therefore stay declared
// before them.
class AccountLinkDaemonTest : public ::testing::Test {
protected:
    void TearDown() override {
        if (!HasFailure()) return;
        std::ifstream file(errors);
        std::cout << "velkin's standard error:\n" << std::string(std::istreambuf_iterator<char>(file), {}) << "\n";
    }
    // Waits for the listening line, so the calls that follow find the API open. The check is an
    // EXPECT because an ASSERT cannot be used in a function that returns a value.
    std::unique_ptr<Daemon> startDaemon() {
        auto daemon = std::make_unique<Daemon>(data, adminPort, std::vector<std::string>{}, errors);
        EXPECT_TRUE(daemon->listeningLine());
        return daemon;
    }
    // Reads the token again on each call, so a restarted daemon is addressed with the token it has
    // on disk.
    AdministratorAPI api() const { return AdministratorAPI(adminPort, readToken(data)); }
    // The raw bytes, for comparing before and after. A file that cannot be opened reads as an
    // empty string.
    std::string credentialsFile() const {
        std::ifstream in(data / "hosted-account.json", std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }

    velkin::testing::TempDirectory temporary;
    fs::path data = temporary / "data";
    fs::path errors = temporary / "velkin.err";
    std::uint16_t adminPort = velkin::testing::freeLoopbackPort();
};

TEST_F(AccountLinkDaemonTest, PreparesRepeatablyAndBlocksOnACorruptFile) {
    auto daemon = startDaemon();
    auto fresh = api().get("/v2/account");
    ASSERT_TRUE(fresh);
    EXPECT_EQ(bj::serialize(fresh->body), R"({"serviceKind":"relay","managed":false})");
    auto first = api().post("/v2/account/prepare", bj::object{});
    ASSERT_TRUE(first);
    ASSERT_EQ(first->status, 200) << bj::serialize(first->body);
    const auto file = credentialsFile();
    auto second = api().post("/v2/account/prepare", bj::object{});
    ASSERT_TRUE(second);
    EXPECT_EQ(second->body, first->body);
    // Equal replies alone would not show that the file kept its contents.
    EXPECT_EQ(credentialsFile(), file);
    // The mask drops the set-id and sticky bits; what is left must be exactly 0600.
    EXPECT_EQ(fs::status(data / "hosted-account.json").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    auto status = api().get("/v2/account");
    EXPECT_EQ(status->body.at("installationId"), first->body.at("installationId"));
    // A token is a credential: shown in the registration, never in a status.
    EXPECT_EQ(bj::serialize(status->body).find(std::string(first->body.at("installationToken").as_string())),
              std::string::npos);
    // With a relay installation already prepared, preparing a hosted one is a conflict.
    auto hosted = api().post("/v2/account/hosted/prepare", bj::object{});
    EXPECT_EQ(hosted->status, 409);
    auto managed = api().get("/v2/managed-dns");
    EXPECT_EQ(bj::serialize(managed->body),
              R"({"enabled":false,"hostname":null,"state":"off","ipv4":null,"expiresAt":null,"error":null})");

    // The first daemon has to be gone before its file is replaced and its port is used again.
    daemon->signal(SIGTERM);
    EXPECT_EQ(daemon->waitForExit(), 0);
    // Valid JSON with nothing but a version. The temporary stream closes at the end of this
    // statement, so the file is complete before the daemon starts.
    std::ofstream(data / "hosted-account.json", std::ios::trunc) << "{\"version\":1}";
    daemon = startDaemon();
    const std::string sentence =
        "Account installation settings could not be opened. Restore hosted-account.json before restarting.";
    // The status still answers and carries the sentence in its error field, while preparing again
    // fails with the same sentence.
    auto blocked = api().get("/v2/account");
    ASSERT_TRUE(blocked);
    EXPECT_EQ(bj::serialize(blocked->body), R"({"serviceKind":"relay","managed":true,"error":")" + sentence + "\"}");
    auto refused = api().post("/v2/account/prepare", bj::object{});
    EXPECT_EQ(refused->status, 500);
    EXPECT_EQ(refused->body.at("error").as_string(), sentence);
}

}  // namespace
