// The router mapping and relay bridge drivers against small helper scripts run by the real
// helper runner: request lines, status lines taken and refused, the 40/150/180-second
// router deadlines and the 45-second bridge watchdog on the manual clock, late lines of a
// stopped helper. (A helper that ignores its closed input is the runner's to kill.)

#include <fstream>

#include <sys/stat.h>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "core/access/DirectPortMapping.h"
#include "core/access/RelayBridge.h"
#include "core/platform/Time.h"
#include "core/runtime/BackgroundHelper.h"
#include "support/TempDirectory.h"
#include "support/WireWords.h"

namespace {

using namespace std::chrono_literals;
namespace bj = boost::json;
namespace fs = std::filesystem;
using velkin::access::DirectPortMapping;
using velkin::access::DirectPortMappingState;
using velkin::access::DirectPortMappingStatus;
using velkin::access::HelperRunner;
using velkin::access::HelperStart;
using velkin::access::HelperStartFailure;
using velkin::access::RelayBridge;
using velkin::access::RelayBridgeState;
using velkin::access::RelayBridgeStatus;
using velkin::access::RelaySetup;
using velkin::platform::Loop;
using velkin::runtime::BackgroundHelper;

// The sentence the router driver shows for a passed deadline, a refused status line and a helper
// that exits on its own. The tests compare it in full, so the cause of such a failure stays hidden
// from the user.
const std::string notConfirmed =
    "The router mapping could not be confirmed. Use manual setup or enable automatic setup again.";
const std::string relayStopped = "The relay connection stopped. Enable relay access again to reconnect.";

// Each test gets its own directory and its own loop, while the helpers are real shell processes.
// Drivers are locals of a test body, so they are destroyed before the loop they refer to.
class HelperDriversTest : public ::testing::Test {
protected:
    // The temporary stream is closed at the end of its statement, so the whole script is on disk
    // before it is made executable and started.
    fs::path script(const std::string& name, const std::string& body) {
        auto path = temporary.path() / name;
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        ::chmod(path.c_str(), 0755);
        return path;
    }
    std::unique_ptr<BackgroundHelper> runner() { return std::make_unique<BackgroundHelper>(loop, 100ms); }
    bool waitFor(const std::function<bool()>& done) { return loop.runUntil(done); }
    // The condition is never true, so the loop runs for the full 300 ms. That gives a real process
    // time to deliver a late line, and the false result is expected and ignored.
    void settle() { loop.runUntil([] { return false; }, 300ms); }
    // Returns the first line the helper saved. The shell creates the file before echo writes to
    // it, so the wait also asks for a size above zero; existence is tested first because file_size
    // throws on a missing file. The file outlives a run, so a test must remove it before it reads
    // the request of the next start.
    std::string request() {
        EXPECT_TRUE(waitFor([&] { return fs::exists(temporary / "request") && fs::file_size(temporary / "request") > 0; }));
        std::ifstream file(temporary / "request");
        std::string line;
        std::getline(file, line);
        return line;
    }

    velkin::testing::TempDirectory temporary;
    Loop loop{Loop::Time::manual};
};

// The expiry counts from the loop's wall time at the moment of the call. A line built before the
// clock is advanced therefore has less time left when the helper prints it.
std::string activeLine(Loop& loop, std::chrono::seconds ahead, int port = 8443, std::string address = "93.184.216.34") {
    return bj::serialize(bj::object{{"state", "active"},
                                    {"externalAddress", address},
                                    {"externalPort", port},
                                    {"expiresAt", velkin::platform::formatMessageTime(loop.wallNow() + ahead)}});
}

// decodeStatus is static and takes the current time as an argument, so the rules are checked
// without a process. One fixed instant serves every case, which keeps the expiry limits exact.
TEST_F(HelperDriversTest, RouterStatusLinesAreCheckedStrictly) {
    Loop clock{Loop::Time::manual};
    auto now = clock.wallNow();
    auto at = [&](std::chrono::seconds ahead) { return velkin::platform::formatMessageTime(now + ahead); };
    auto decode = [&](const std::string& line) { return DirectPortMapping::decodeStatus(line, 8443, now); };
    struct Case {
        std::string line;
        std::string sentence;  // empty: accepted
    };
    // Expiry is allowed up to 180 seconds ahead: at(180s) passes and at(181s) does not. An active
    // line with a bad field gets the mapping sentence, the other refusals the status sentence. An
    // unknown key such as "extra" is tolerated, but a known key in the wrong state is not: pending
    // may not carry an address. In the raw strings, \n is a JSON escape, so that line parses and
    // is refused for the line break in its text.
    std::vector<Case> cases = {
        {R"({"state":"pending","extra":1})", ""},
        {R"({"state":"error","error":"No router answered."})", ""},
        {R"({"state":"active","externalAddress":"93.184.216.34","externalPort":8443,"expiresAt":")" + at(180s) + "\"}", ""},
        {R"({"state":"active","externalAddress":"93.184.216.34","externalPort":8443,"expiresAt":"2026-12-14T10:00:00+02:00"})",
         "Invalid router mapping."},
        {R"({"state":"active","externalAddress":"93.184.216.34","externalPort":8443,"expiresAt":")" + at(181s) + "\"}",
         "Invalid router mapping."},
        {R"({"state":"active","externalAddress":"192.168.1.1","externalPort":8443,"expiresAt":")" + at(60s) + "\"}",
         "Invalid router mapping."},
        {R"({"state":"active","externalAddress":"2606:4700::1","externalPort":8443,"expiresAt":")" + at(60s) + "\"}",
         "Invalid router mapping."},
        {R"({"state":"active","externalAddress":"93.184.216.34","externalPort":8444,"expiresAt":")" + at(60s) + "\"}",
         "Invalid router mapping."},
        {R"({"state":"active","externalAddress":"93.184.216.34","externalPort":8443,"expiresAt":")" + at(60s) +
             R"(","error":"x"})",
         "Invalid router mapping."},
        {R"({"state":"pending","externalAddress":"93.184.216.34"})", "Invalid router status."},
        {R"({"state":"error","error":""})", "Invalid router status."},
        {R"({"state":"error","error":"line\nbreak"})", "Invalid router status."},
        {R"({"state":"error","error":")" + std::string(513, 'x') + "\"}", "Invalid router status."},
        {R"({"state":"off"})", "Invalid router status."},
        {R"({"state":"Pending"})", "Invalid router status."},
        {R"({"state":"paused"})", "Invalid router status."},
        {std::string(4097, ' '), "Invalid router status."},
    };
    for (const auto& c : cases) {
        auto decoded = decode(c.line);
        if (c.sentence.empty()) {
            EXPECT_TRUE(decoded) << c.line;
        } else {
            // This has to be an ASSERT: error() may not be read from a result that holds a value.
            ASSERT_FALSE(decoded) << c.line;
            EXPECT_EQ(decoded.error().description, c.sentence) << c.line;
        }
    }
    // Valid JSON that is not an object is refused too; only the refusal is checked here, not its
    // sentence.
    EXPECT_FALSE(decode("[]"));
}

TEST_F(HelperDriversTest, RouterHelperGetsItsRequestAndIsHeldToItsDeadlines) {
    // The script saves the request, prints the prepared lines and then blocks in cat until its
    // input is closed, so it does not end the run by exiting. It opens the lines file anew on each
    // run, so one script serves all phases below as long as that file is rewritten before each
    // start.
    auto helper = script("router", "read -r request; echo \"$request\" > '" + (temporary / "request").string() +
                                       "'; while read -r line; do echo \"$line\"; done < '" +
                                       (temporary / "lines").string() + "'; cat > /dev/null");
    std::vector<DirectPortMappingStatus> updates;
    auto record = [&](const DirectPortMappingStatus& status) { updates.push_back(status); };

    // Silent helper: pending at once, given up 40 seconds later.
    std::ofstream(temporary / "lines").close();
    DirectPortMapping mapping(loop, helper, runner());
    mapping.start("192.168.1.20", 47670, 8443, record);
    // No loop turn has run since start(), so the pending status must come from inside the call
    // itself.
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0], DirectPortMappingStatus{DirectPortMappingState::pending});
    auto sent = bj::parse(request()).as_object();
    EXPECT_EQ(sent.at("version"), 1);
    EXPECT_EQ(sent.at("address"), "192.168.1.20");
    EXPECT_EQ(sent.at("internalPort"), 47670);
    EXPECT_EQ(sent.at("externalPort"), 8443);
    // 36 characters is the length of a UUID in text form. The value is kept to compare it with the
    // owner of the next run.
    auto owner = std::string(sent.at("owner").as_string());
    EXPECT_EQ(owner.size(), 36u);
    // 39,999 ms pass without an update and one more makes 40,000. Reading the request above must
    // not move the manual clock, or this boundary would shift.
    loop.advance(39999ms);
    EXPECT_EQ(updates.size(), 1u);
    loop.advance(1ms);
    ASSERT_EQ(updates.size(), 2u);
    EXPECT_EQ(updates[1].error, notConfirmed);

    // An active line re-arms the deadline to its expiry; a line without expiry to 150 s.
    fs::remove(temporary / "request");
    // The error line comes first to show that a reported error does not end the run: the active
    // line after it is still taken.
    std::ofstream(temporary / "lines") << R"({"state":"error","error":"No answer yet."})" << "\n"
                                       << activeLine(loop, 180s) << "\n";
    // Cleared before start(), because start() records the pending status at once and that entry is
    // counted below.
    updates.clear();
    mapping.start("192.168.1.20", 47670, 8443, record);
    // The three updates are pending from start(), then the helper's error, then its active line.
    ASSERT_TRUE(waitFor([&] { return updates.size() == 3; }));
    // Each start sends a new owner, even on the same driver with the same address and ports.
    EXPECT_NE(std::string(bj::parse(request()).at("owner").as_string()), owner);
    EXPECT_EQ(updates[1].error, "No answer yet.");
    EXPECT_EQ(updates[2].state, DirectPortMappingState::active);
    // 179 seconds is past both the 40-second and the 150-second deadline, so silence here shows
    // that the expiry has replaced them. One more second reaches the 180 of the line.
    loop.advance(179s);
    EXPECT_EQ(updates.size(), 3u);
    loop.advance(1s);
    ASSERT_EQ(updates.size(), 4u);
    EXPECT_EQ(updates[3].error, notConfirmed);

    fs::remove(temporary / "request");
    std::ofstream(temporary / "lines") << R"({"state":"pending"})" << "\n";
    updates.clear();
    mapping.start("192.168.1.20", 47670, 8443, record);
    // The helper's pending line is recorded although it equals the status start() already gave;
    // equal statuses are not merged.
    ASSERT_TRUE(waitFor([&] { return updates.size() == 2; }));
    // 149 seconds without an update, then one more for 150. The 40-second deadline of a silent
    // helper no longer applies once a line has been taken.
    loop.advance(149s);
    EXPECT_EQ(updates.size(), 2u);
    loop.advance(1s);
    EXPECT_EQ(updates.size(), 3u);
    EXPECT_EQ(updates[2].error, notConfirmed);

    // A refused line ends the run with the same sentence, not the decoder's.
    fs::remove(temporary / "request");
    // Port and expiry are acceptable, so the private address alone makes the decoder refuse this
    // line.
    std::ofstream(temporary / "lines") << activeLine(loop, 60s, 8443, "10.0.0.1") << "\n";
    updates.clear();
    mapping.start("192.168.1.20", 47670, 8443, record);
    ASSERT_TRUE(waitFor([&] { return updates.size() == 2; }));
    EXPECT_EQ(updates[1].error, notConfirmed);

    // Stopped: nothing more, whatever the helper still does.
    fs::remove(temporary / "request");
    std::ofstream(temporary / "lines").close();
    updates.clear();
    // The loop does not run between start() and stop(), so the only update is the pending one
    // recorded inside start().
    mapping.start("192.168.1.20", 47670, 8443, record);
    mapping.stop();
    // 60 seconds is beyond the 40-second deadline, which would add a failure if stop() left it
    // armed. The real-time wait after it covers lines and the exit of the process.
    loop.advance(60s);
    settle();
    EXPECT_EQ(updates.size(), 1u);
}

TEST_F(HelperDriversTest, RouterHelperMissingOrExitingIsReported) {
    std::vector<DirectPortMappingStatus> updates;
    auto record = [&](const DirectPortMappingStatus& status) { updates.push_back(status); };
    DirectPortMapping missing(loop, temporary / "absent", runner());
    missing.start("192.168.1.20", 47670, 8443, record);
    // A missing executable is reported inside start() and is the only update: no pending status
    // comes before it.
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0].error, "The router setup helper is unavailable. Rebuild Elvane or use manual port forwarding.");

    updates.clear();
    // The helper reads its request and exits by itself. The user sees pending and then the general
    // sentence, without the exit code.
    DirectPortMapping exiting(loop, script("exits", "read -r line; exit 3"), runner());
    exiting.start("192.168.1.20", 47670, 8443, record);
    ASSERT_TRUE(waitFor([&] { return updates.size() == 2; }));
    EXPECT_EQ(updates[1].error, notConfirmed);
}

// A runner that refuses every start the way it is built to.
class RefusingRunner final : public HelperRunner {
public:
    explicit RefusingRunner(HelperStartFailure failure) : failure(std::move(failure)) {}
    // Both handlers are dropped, so the returned failure is all the driver ever hears. It is
    // copied out, so repeated starts fail alike.
    HelperStart start(const fs::path&, std::string_view, LineHandler, std::function<void()>) override {
        return std::unexpected(failure);
    }
    void stop() override {}

private:
    HelperStartFailure failure;
};

// Only a request over the runner's limit shows as such; the system's own reason, whatever
// its words, shows as the driver's sentence of a helper that did not start.
TEST_F(HelperDriversTest, AStartThatFailsShowsTheDriversSentenceForItsKind) {
    using Kind = HelperStartFailure::Kind;
    // The file exists and is executable, so the failure under test comes from the runner and not
    // from a missing helper.
    const auto executable = script("unused", "exit 0");
    struct Case {
        HelperStartFailure failure;
        std::string router;
        std::string bridge;
    };
    // The second case pairs the system kind with the words of the size limit. A driver that chose
    // its sentence by the text instead of the kind would fail there.
    const std::vector<Case> cases = {
        {{Kind::requestTooLarge, ""}, "The helper request is too large.", "The helper request is too large."},
        {{Kind::system, "The helper request is too large."},
         "Could not start automatic router setup. Use manual port forwarding.",
         "Could not start the relay connection."},
        {{Kind::system, "Cannot start /x: No such file or directory."},
         "Could not start automatic router setup. Use manual port forwarding.",
         "Could not start the relay connection."},
    };
    for (const auto& c : cases) {
        std::vector<DirectPortMappingStatus> mappings;
        DirectPortMapping mapping(loop, executable, std::make_unique<RefusingRunner>(c.failure));
        mapping.start("192.168.1.20", 47670, 8443, [&](const DirectPortMappingStatus& s) { mappings.push_back(s); });
        // Comparing the whole list also shows that the failure is the only update, with no pending
        // status before it.
        EXPECT_EQ(mappings, std::vector{DirectPortMappingStatus::failed(c.router)}) << c.failure.reason;

        std::vector<RelayBridgeStatus> bridges;
        RelayBridge bridge(loop, executable, std::make_unique<RefusingRunner>(c.failure));
        auto setup = RelaySetup{1, std::string(RelaySetup::relayHost()), 443, "0b7a2c1e-3d4f-4a5b-8c6d-7e8f9a0b1c2d",
                                std::string(43, 'p'), std::string(43, 'c')};
        bridge.start(setup, 40123, [&](const RelayBridgeStatus& s) { bridges.push_back(s); });
        EXPECT_EQ(bridges, (std::vector{RelayBridgeStatus{RelayBridgeState::error, c.bridge}})) << c.failure.reason;
    }
}

// The real runner's limit reaches the relay status in its own sentence.
TEST_F(HelperDriversTest, BridgeRequestOverTheRunnersLimitIsShownAsSuch) {
    // The token alone is as long as the whole request may be, so the JSON around it takes the
    // request over the limit whatever its value is.
    auto setup = RelaySetup{1, std::string(RelaySetup::relayHost()), 443, "0b7a2c1e-3d4f-4a5b-8c6d-7e8f9a0b1c2d",
                            std::string(BackgroundHelper::maximumRequestBytes, 'p'), std::string(43, 'c')};
    std::vector<RelayBridgeStatus> updates;
    RelayBridge bridge(loop, script("bridge", "cat > /dev/null"), runner());
    bridge.start(setup, 40123, [&](const RelayBridgeStatus& status) { updates.push_back(status); });
    EXPECT_EQ(updates, (std::vector{RelayBridgeStatus{RelayBridgeState::error, "The helper request is too large."}}));
}

TEST_F(HelperDriversTest, BridgeStatusLinesAreCheckedStrictly) {
    for (std::string line : {R"({"state":"online","other":true})", R"({"state":"connecting"})",
                             R"({"state":"error","error":"The relay refused the namespace."})"})
        EXPECT_TRUE(RelayBridge::decodeStatus(line)) << line;
    // The list mixes literals and strings, so its element type is spelled out. The last entry is a
    // valid object followed by blanks, 18 + 4090 = 4108 characters; blanks after JSON are allowed,
    // so only the length can make it fail.
    for (const std::string& line : std::vector<std::string>{R"({"state":"online","error":"x"})", R"({"state":"error"})", R"({"state":"off"})", R"({"state":"Online"})",
                             R"({"state":"error","error":"tab\there"})", R"({"state":"error","error":"a\nb"})",
                             std::string(R"({"state":"error","error":")") + std::string(513, 'x') + "\"}", "[1]",
                             std::string("{\"state\":\"online\"}") + std::string(4090, ' ')}) {
        auto refused = RelayBridge::decodeStatus(line);
        ASSERT_FALSE(refused) << line;
        EXPECT_EQ(refused.error().description, "Invalid relay status.");
    }
}

// The words of the device API's "mapping" and relay "state", and of the helpers' lines.
TEST(HelperDriverStatesTest, EachStateHasItsWireWord) {
    using Mapping = DirectPortMappingState;
    // The last list holds near misses: an empty word, another case, a trailing blank and "online",
    // which belongs to the relay states only.
    velkin::testing::expectWireWords<Mapping>(
        {{Mapping::off, "off"}, {Mapping::pending, "pending"}, {Mapping::active, "active"}, {Mapping::error, "error"}},
        velkin::access::parseDirectPortMappingState, {"", "Active", "active ", "online", "paused"});
    using Relay = RelayBridgeState;
    velkin::testing::expectWireWords<Relay>(
        {{Relay::off, "off"}, {Relay::connecting, "connecting"}, {Relay::online, "online"}, {Relay::error, "error"}},
        velkin::access::parseRelayBridgeState, {"", "Online", "online ", "active", "connected"});
}

TEST_F(HelperDriversTest, BridgeForwardsStatusAndStopsOnSilence) {
    auto setup = RelaySetup{1, std::string(RelaySetup::relayHost()), 443, "0b7a2c1e-3d4f-4a5b-8c6d-7e8f9a0b1c2d",
                            std::string(43, 'p'), std::string(43, 'c')};
    auto helper = script("bridge", "read -r request; echo \"$request\" > '" + (temporary / "request").string() +
                                       "'; while read -r line; do echo \"$line\"; done < '" +
                                       (temporary / "lines").string() + "'; cat > /dev/null");
    std::vector<RelayBridgeStatus> updates;
    auto record = [&](const RelayBridgeStatus& status) { updates.push_back(status); };
    // The lines must be in place before start(), because the helper opens the file as soon as it
    // has saved the request.
    std::ofstream(temporary / "lines") << R"({"state":"online"})" << "\n";
    RelayBridge bridge(loop, helper, runner());
    bridge.start(setup, 40123, record);
    ASSERT_FALSE(updates.empty());
    EXPECT_EQ(updates[0], RelayBridgeStatus{RelayBridgeState::connecting});
    auto sent = bj::parse(request()).as_object();
    // The whole object is compared, so an additional key would fail. The connector token is part
    // of the setup but is not handed to the helper.
    EXPECT_EQ(sent, (bj::object{{"version", 1}, {"host", setup.host}, {"port", 443}, {"namespace", setup.namespaceId},
                                {"publisherToken", setup.publisherToken}, {"localPort", 40123}}));
    ASSERT_TRUE(waitFor([&] { return updates.size() == 2; }));
    EXPECT_EQ(updates[1], RelayBridgeStatus{RelayBridgeState::online});
    // 44,999 ms after the online line nothing has happened; one more makes the 45,000 of the
    // watchdog.
    loop.advance(44999ms);
    EXPECT_EQ(updates.size(), 2u);
    loop.advance(1ms);
    ASSERT_EQ(updates.size(), 3u);
    EXPECT_EQ(updates[2], (RelayBridgeStatus{RelayBridgeState::error, relayStopped}));

    updates.clear();
    RelayBridge missing(loop, temporary / "absent", runner());
    missing.start(setup, 40123, record);
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0].error, "The relay helper is unavailable. Rebuild Elvane to enable relay access.");
    updates.clear();
    // Only the port differs. This driver's helper is absent as well, yet the relay sentence
    // appears, so the setup is judged before the helper file is looked for.
    auto elsewhere = setup;
    elsewhere.port = 8443;
    missing.start(elsewhere, 40123, record);
    EXPECT_EQ(updates[0].error,
              "Self-hosted relays are no longer supported. Use local or direct access until Elvane account setup is "
              "available.");

    // A refused line ends the run.
    updates.clear();
    std::ofstream(temporary / "lines") << R"({"state":"online","error":"x"})" << "\n";
    // The first driver is started again after its watchdog ended the earlier run, which shows that
    // a stopped bridge can be reused.
    bridge.start(setup, 40123, record);
    ASSERT_TRUE(waitFor([&] { return updates.size() == 2; }));
    EXPECT_EQ(updates[1].error, relayStopped);
}

}  // namespace
