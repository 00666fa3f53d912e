// A file offered over IRC, through the real daemon: a second user on a real InspIRCd offers
// it with DCC SEND, a scripted sender on loopback serves it, and the administrator API
// accepts it and reads it back. Then the inbox survives a hard restart, and removing the
// network ends a running download.

#include <csignal>
#include <iostream>
#include <iterator>

#include <gtest/gtest.h>

#include "core/platform/Crypto.h"
#include "core/platform/Loop.h"
#include "dcc/DCCTestPeer.h"
#include "e2e/DaemonHarness.h"
#include "support/IRCTestUser.h"
#include "support/InspIRCd.h"
#include "support/TempDirectory.h"

namespace {

using namespace velkin::e2e;
using velkin::testing::DCCTestPeer;

// Drives one daemon at a time against a data directory, port and error file that belong to the
// fixture, so a test can kill the process and start another on the same state. The helpers ask the
// administrator API on a fresh connection each time and poll until a condition holds, which lets
// the test body read as a plain sequence. Each offer needs a connected network and the number of
// transfers already listed.
class DCCDownloadRoadTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!velkin::testing::InspIRCd::available()) GTEST_SKIP() << "inspircd is not installed";
    }
    void TearDown() override {
        if (!HasFailure()) return;
        std::ifstream file(errors);
        std::cout << "velkin's standard error:\n" << std::string(std::istreambuf_iterator<char>(file), {}) << "\n";
    }

    std::unique_ptr<Daemon> startDaemon() {
        // The error file is opened for appending, so a restarted daemon adds to its predecessor's
        // output.
        auto daemon = std::make_unique<Daemon>(data, adminPort, std::vector<std::string>{}, errors);
        EXPECT_TRUE(daemon->listeningLine());
        return daemon;
    }
    // The token is read from the data directory on each call, so the daemon must have written it
    // first.
    AdministratorAPI api() const { return AdministratorAPI(adminPort, readToken(data)); }

    // Looks at the first network only, and `at(0)` throws on an empty list, so a network must have
    // been added before.
    bool connected() const {
        return eventually([&]() -> bool {
            auto state = api().get("/v2/state");
            return state && state->status == 200 &&
                   state->body.at("networks").at(0).at("status").as_string() == "connected";
        });
    }
    // The inbox's transfer list once `accept` holds for it.
    std::optional<bj::array> transfersWhen(const std::function<bool(const bj::array&)>& accept) const {
        return eventually([&]() -> std::optional<bj::array> {
            auto list = api().get("/v2/dcc");
            if (!list || list->status != 200) return std::nullopt;
            const auto& transfers = list->body.at("transfers").as_array();
            if (!accept(transfers)) return std::nullopt;
            // Returns a copy, since `transfers` refers into a reply that ends with this probe.
            return transfers;
        });
    }
    static std::string statusOf(const bj::array& transfers, const std::string& id) {
        for (const auto& transfer : transfers)
            if (transfer.at("id") == bj::value(id)) return std::string(transfer.at("status").as_string());
        // An unlisted id gives a plain word instead of throwing, so a waiting predicate simply
        // polls again.
        return "gone";
    }
    // Offers `size` bytes from `user` and gives the new transfer's id.
    std::string offer(velkin::testing::IRCTestUser& user, const DCCTestPeer& peer, std::size_t size,
                      std::size_t known) {
        user.say("velkin", "\x01" "DCC SEND \"road file.bin\" 2130706433 " + std::to_string(peer.port()) + " " +
                               std::to_string(size) + "\x01");
        auto transfers = transfersWhen([&](const bj::array& list) { return list.size() == known + 1; });
        if (!transfers) return {};
        // Relies on the list putting the newest transfer first.
        return std::string(transfers->at(0).at("id").as_string());
    }
    std::optional<APIReply> act(const std::string& id, const std::string& action) const {
        return api().post("/v2/dcc/action", bj::object{{"transferId", id}, {"action", action}});
    }
    // Follows `nextOffset` from chunk to chunk until `complete`. A failure comes back as a short
    // text, which cannot equal the 300,000-byte file it is compared with.
    std::string fetch(const std::string& id) const {
        std::string bytes;
        std::int64_t offset = 0;
        while (true) {
            auto chunk = api().get("/v2/dcc/content?transferId=" + id + "&offset=" + std::to_string(offset));
            if (!chunk || chunk->status != 200) return "fetch failed";
            auto decoded = velkin::platform::base64Decode(chunk->body.at("data").as_string());
            if (!decoded) return "bad base64";
            bytes += *decoded;
            offset = chunk->body.at("nextOffset").as_int64();
            if (chunk->body.at("complete").as_bool()) return bytes;
        }
    }
    std::vector<std::string> downloadFiles() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(data / "downloads")) names.push_back(entry.path().filename());
        // Directory order is unspecified, so sorting makes the lists comparable.
        std::ranges::sort(names);
        return names;
    }

    // Must stay ahead of `data` and `errors`, whose initializers use it.
    velkin::testing::TempDirectory temporary;
    fs::path data = temporary / "data";
    fs::path errors = temporary / "velkin.err";
    std::uint16_t adminPort = velkin::testing::freeLoopbackPort();
};

TEST_F(DCCDownloadRoadTest, OfferedFileIsFetchedSurvivesARestartAndGoesWithItsNetwork) {
    velkin::testing::InspIRCd ircd({.tls = false});
    ASSERT_TRUE(ircd.start()) << "inspircd did not start; see " << ircd.logFile();
    auto daemon = startDaemon();
    auto added = api().post("/v2/networks", bj::object{{"host", "127.0.0.1"}, {"port", ircd.port()}, {"nick", "velkin"}, {"tls", false}});
    ASSERT_TRUE(added);
    ASSERT_EQ(added->status, 200) << bj::serialize(added->body);
    auto networkId = std::string(added->body.at("networks").at(0).at("id").as_string());
    ASSERT_TRUE(connected());

    velkin::platform::Loop loop;
    velkin::testing::IRCTestUser alice(loop, {.nick = "alice"}), bob(loop, {.nick = "bob"});
    ASSERT_TRUE(alice.connect(ircd.port(), patience));
    ASSERT_TRUE(bob.connect(ircd.port(), patience));

    // A file of 300,000 bytes arrives whole and reads back byte for byte in chunks.
    std::string file(300'000, '\0');
    // The first term repeats every 256 bytes and the second changes every 512, so neighbouring
    // blocks differ: byte 0 is 0, byte 512 is 1.
    for (std::size_t i = 0; i < file.size(); ++i) file[i] = static_cast<char>((i * 131) ^ (i >> 9));
    DCCTestPeer sender;
    auto first = offer(alice, sender, file.size(), 0);
    ASSERT_FALSE(first.empty());
    auto accepted = act(first, "accept");
    ASSERT_TRUE(accepted);
    ASSERT_EQ(accepted->status, 200) << bj::serialize(accepted->body);
    ASSERT_TRUE(sender.accept());
    ASSERT_TRUE(sender.send(file));
    // DCC acknowledgements carry the running total of bytes received as a 32-bit number.
    EXPECT_TRUE(sender.acknowledgedUpTo(static_cast<std::uint32_t>(file.size())));
    ASSERT_TRUE(transfersWhen([&](const bj::array& list) { return statusOf(list, first) == "complete"; }));
    EXPECT_TRUE(fetch(first) == file);

    // A download cut short by a hard stop is repaired at the next start.
    DCCTestPeer interrupted;
    // One transfer is known already, because the completed one stays listed.
    auto second = offer(bob, interrupted, 100'000, 1);
    ASSERT_TRUE(act(second, "accept"));
    ASSERT_TRUE(interrupted.accept());
    // Only 1,000 of the 100,000 offered bytes are sent, so the download cannot finish before the
    // kill.
    ASSERT_TRUE(interrupted.send(std::string(1'000, 'x')));
    ASSERT_TRUE(transfersWhen([&](const bj::array& list) { return statusOf(list, second) == "receiving"; }));
    daemon->signal(SIGKILL);
    // Reaps the old process before the next one needs its port and data directory. The result is
    // -1 for a death by signal, so it is not checked.
    daemon->waitForExit();
    daemon = startDaemon();
    auto repaired = transfersWhen([&](const bj::array& list) { return statusOf(list, second) == "failed"; });
    ASSERT_TRUE(repaired);
    EXPECT_EQ(repaired->at(0).at("error"),
              "The bouncer restarted before this download finished. Ask the sender to offer it again.");
    auto kept = std::vector<std::string>{"downloads.json", first + ".bin"};
    // The id decides whether its file sorts before or after downloads.json.
    std::ranges::sort(kept);
    EXPECT_EQ(downloadFiles(), kept);
    EXPECT_TRUE(fetch(first) == file);

    // Removing the network ends its running download and deletes its files and records.
    ASSERT_TRUE(connected());
    DCCTestPeer running;
    // The completed and the failed transfer both remain listed, hence 2.
    auto third = offer(alice, running, 100'000, 2);
    ASSERT_TRUE(act(third, "accept"));
    ASSERT_TRUE(running.accept());
    ASSERT_TRUE(running.send(std::string(1'000, 'y')));
    ASSERT_TRUE(transfersWhen([&](const bj::array& list) { return statusOf(list, third) == "receiving"; }));
    auto removed = api().post("/v2/networks/remove", bj::object{{"networkId", networkId}});
    ASSERT_TRUE(removed);
    ASSERT_EQ(removed->status, 200) << bj::serialize(removed->body);
    EXPECT_TRUE(running.receiverClosed());
    EXPECT_TRUE(transfersWhen([](const bj::array& list) { return list.empty(); }));
    // Polled, so the check does not depend on the files vanishing at the same moment as the list
    // entries.
    EXPECT_TRUE(eventually([&] { return downloadFiles() == std::vector<std::string>{"downloads.json"}; }));

    daemon->signal(SIGTERM);
    // Zero means the daemon handled SIGTERM and exited by itself; death by the signal or a
    // time-out would give -1.
    EXPECT_EQ(daemon->waitForExit(), 0);
}

}  // namespace
