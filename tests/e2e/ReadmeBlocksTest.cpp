// README blocks pasted as a reader pastes them, where a step they depend on is missing or fails:
// each stops at once with its sentence and does nothing after it. The walkthrough without `jq`,
// the upgrade whose `git pull` fails, and the service block on a machine without a service
// manager of the user's own. And blocks that change what other blocks wrote change only their
// own part: the two that write velkin.env, the one that leaves server mode again, and the way
// back, which removes the service and leaves the data. Programs that fail or record what they
// were asked stand in for the real ones, found first on PATH; for systemctl, a stand-in that
// plays the user's service manager with the checkout's own unit (`serviceManagerStandIn`), so
// the blocks that start the service are tried against what velkin does at its start, as the
// runtime's tests show it, and the service block against the daemon itself at each refused
// start. And every package command the README or a block advises asks nothing.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/InspIRCd.h"
#include "support/ReadmeBlocks.h"
#include "support/StartRefusals.h"
#include "support/TempDirectory.h"

namespace {

namespace fs = std::filesystem;
using velkin::testing::PastedBlock;

// The `index`th block under `heading`; a failing command when README.md lacks it.
std::string readmeBlock(std::string_view heading, std::size_t index) {
    auto blocks = velkin::testing::readmeBlocks(heading);
    EXPECT_LT(index, blocks.size()) << "README.md has no block " << index << " under \"" << heading << "\"";
    return index < blocks.size() ? blocks[index] : "false\n";
}

std::string pastedFileText(const fs::path& file) {
    std::ifstream in(file);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Where the system's PATH finds `name`; empty when nowhere.
fs::path systemProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::istringstream folders(path ? path : "/usr/bin:/bin");
    for (std::string folder; std::getline(folders, folder, ':');)
        if (!folder.empty() && ::access((fs::path(folder) / name).c_str(), X_OK) == 0) return fs::path(folder) / name;
    return {};
}

class ReadmeBlocksTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(home);
        fs::create_directories(programs);
    }

    // A program of that name found before the system's: a shell script.
    void program(const std::string& name, const std::string& script) const {
        std::ofstream(programs / name) << "#!/bin/sh\n" << script;
        fs::permissions(programs / name, fs::perms::owner_all);
    }
    // A program that records its arguments in `name`.log and succeeds.
    void recorder(const std::string& name) const {
        program(name, "echo \"$*\" >> '" + (temporary / (name + ".log")).string() + "'\n");
    }
    std::string recorded(const std::string& name) const { return pastedFileText(temporary / (name + ".log")); }
    // A program of the checkout (run by its path from the test's folder) that records its
    // arguments as `recorder` does, under its file name.
    void checkoutRecorder(const fs::path& file) const {
        fs::create_directories((temporary / file).parent_path());
        std::ofstream(temporary / file)
            << "#!/bin/sh\necho \"$*\" >> '" << (temporary / (file.filename().string() + ".log")).string() << "'\n";
        fs::permissions(temporary / file, fs::perms::owner_all);
    }

    // Pasted in the test's folder, with the test's programs ahead of the system's on PATH, or,
    // with `systemPrograms` false, with the test's programs alone.
    PastedBlock paste(const std::string& text, bool systemPrograms = true) const {
        const char* path = std::getenv("PATH");
        std::string searched = programs.string();
        if (systemPrograms) searched += ":" + std::string(path ? path : "/usr/bin:/bin");
        return velkin::testing::paste(text, temporary.path(), {"HOME=" + home.string(), "PATH=" + searched});
    }

    // The service's unit as the install block writes it, from the checkout's.
    void installUnit() const {
        const auto unit = home / ".config" / "systemd" / "user" / "velkin.service";
        fs::create_directories(unit.parent_path());
        std::ifstream source(fs::path(VELKIN_SOURCE_DIR) / "scripts" / "velkin.service");
        std::ostringstream text;
        text << source.rdbuf();
        auto written = text.str();
        written.replace(written.find("@VELKIN@"), 8, (temporary / "build" / "release" / "velkin").string());
        std::ofstream(unit) << written;
    }
    // A service manager (`serviceManagerStandIn`) that knows nothing yet, reachable or not.
    void resetManager(bool reachable) const {
        fs::remove_all(state);
        fs::create_directories(state);
        if (reachable) std::ofstream(state / "manager") << "";
    }

    // Makes the blocks see a machine systemd runs; empty when they do, else why they cannot.
    std::string bootedLikeSystemd() const;

    velkin::testing::TempDirectory temporary;
    fs::path home = temporary / "home";
    fs::path programs = temporary / "programs";
    fs::path state = temporary / "manager";
};

// systemd's own sign that it runs the machine is /run/systemd/system. Where it does not,
// the block is pasted in a mount namespace whose /run is an empty one holding that folder:
// the stand-in for bash makes it, then starts the real one. Empty when it could not.
std::string ReadmeBlocksTest::bootedLikeSystemd() const {
    if (fs::is_directory("/run/systemd/system")) return "";
    const std::string unshare = ::geteuid() == 0 ? "unshare --mount" : "unshare --user --map-root-user --mount";
    const std::string made =
        "mount -t tmpfs velkin-test /run && mkdir -p /run/systemd/system && exec " + systemProgram("bash").string();
    const std::string probe = unshare + " /bin/sh -c '" + made + " -c true' > '" +
                              (temporary / "unshare.log").string() + "' 2>&1";
    if (std::system(probe.c_str()) != 0) {
        const auto said = pastedFileText(temporary / "unshare.log");
        return said.empty() ? "`" + unshare + "` failed" : said;
    }
    program("bash", "exec " + unshare + " /bin/sh -c '" + made + " \"$@\"' sh \"$@\"\n");
    return "";
}

// On a machine where `make run` installed neither, the walkthrough names what it needs and how to
// get it, and ends, instead of waiting for ever on "jq: command not found"; so does the block
// that shows why a network is not connected, instead of blaming the daemon.
TEST_F(ReadmeBlocksTest, WalkthroughWithoutJqStopsWithItsSentence) {
    for (const auto* name : {"bash", "cat", "curl", "sleep"}) {
        const auto found = systemProgram(name);
        ASSERT_FALSE(found.empty()) << name << " is needed";
        fs::create_symlink(found, programs / name);
    }
    auto pasted = paste(readmeBlock("A first run", 1), false);
    EXPECT_NE(pasted.status, 0) << pasted.output;
    EXPECT_EQ(pasted.output,
              "The walkthrough needs jq: apt-get install -y jq (as root), then paste this again\n");

    auto status = paste(readmeBlock("When something is wrong", 0), false);
    EXPECT_NE(status.status, 0) << status.output;
    EXPECT_EQ(status.output, "This needs curl and jq: apt-get install -y curl jq (as root), then paste this again\n");
}

// The same block where both are present but the daemon has not made its token yet.
TEST_F(ReadmeBlocksTest, WalkthroughBeforeTheDaemonStartedStopsWithItsSentence) {
    if (systemProgram("jq").empty() || systemProgram("curl").empty()) GTEST_SKIP() << "curl and jq are needed";
    auto pasted = paste(readmeBlock("A first run", 1));
    EXPECT_NE(pasted.status, 0) << pasted.output;
    EXPECT_EQ(pasted.output,
              "No ~/.local/share/velkin/token: start the daemon with make run in another terminal first\n");
}

// A pull that fails builds nothing and restarts nothing: the running daemon stays as it was.
TEST_F(ReadmeBlocksTest, UpgradeStopsBeforeBuildingWhenThePullFails) {
    program("git", "echo 'fatal: unable to access the repository: Could not resolve host' >&2; exit 1\n");
    recorder("cmake");
    recorder("systemctl");
    checkoutRecorder("scripts/install-deps");

    auto pasted = paste(readmeBlock("Upgrade", 0));
    EXPECT_NE(pasted.status, 0) << pasted.output;
    EXPECT_NE(pasted.output.find("The upgrade stopped: git pull failed (why is above); nothing was built or restarted"),
              std::string::npos)
        << pasted.output;
    EXPECT_EQ(recorded("install-deps"), "");
    EXPECT_EQ(recorded("cmake"), "");
    EXPECT_EQ(recorded("systemctl"), "");
}

// The steps after a successful pull run in order, and the block says the upgrade is done.
TEST_F(ReadmeBlocksTest, UpgradeBuildsThenRestarts) {
    recorder("git");
    recorder("cmake");
    recorder("systemctl");
    checkoutRecorder("scripts/install-deps");
    installUnit();

    auto pasted = paste(readmeBlock("Upgrade", 0));
    EXPECT_EQ(pasted.status, 0) << pasted.output;
    EXPECT_EQ(pasted.output, "Upgraded: velkin restarted with the new build and is ready\n");
    EXPECT_EQ(recorded("git"), "pull\n");
    EXPECT_EQ(recorded("install-deps"), "run\n");
    EXPECT_EQ(recorded("cmake"), "--build build/release --target velkin\n");
    EXPECT_EQ(recorded("systemctl"), "--user show-environment\n--user restart velkin\n");
}

// Built, the upgrade restarts velkin only where it is the service, and tells a daemon of
// `make run` apart from a service this login cannot see: from a login without a service
// manager of its own (su without a login, a shell of sudo) it says so rather than blaming
// `make run`. The backup of the stopped daemon does the same while a daemon holds the data.
TEST_F(ReadmeBlocksTest, BlocksTellMakeRunApartFromAServiceThisLoginCannotSee) {
    recorder("git");
    recorder("cmake");
    checkoutRecorder("scripts/install-deps");
    program("systemctl", velkin::testing::serviceManagerStandIn(state));
    const auto data = home / ".local" / "share" / "velkin";
    fs::create_directories(data);
    std::ofstream(data / "history.sqlite3") << "history";
    // The daemon's lock, as a running velkin holds it.
    const int lock = ::open((data / "bouncer.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
    const std::string makeRun = "No backup: velkin still runs on " + data.string() +
                                " (started with make run? Ctrl-C it, then paste this again), or a file could not be copied\n";
    const std::string unseen = "No backup: velkin still runs on " + data.string() +
                               ", and this login cannot reach your service manager to stop the service (see \"As a "
                               "service\"): paste this from a login that can, or, if velkin runs with make run, Ctrl-C "
                               "it, then paste this again; or a file could not be copied\n";
    struct Login {
        const char* name;
        bool unitInstalled;
        bool managerReachable;
        std::string upgrade;
        std::string backup;
    };
    const Login logins[] = {
        {"make run, no service installed", false, true,
         "Built, but not restarted: velkin is not the service here; stop it (Ctrl-C) and start it again with make run\n",
         makeRun},
        {"make run, no service, no manager", false, false,
         "Built, but not restarted: velkin is not the service here; stop it (Ctrl-C) and start it again with make run\n",
         makeRun},
        {"the service, from a login without a manager", true, false,
         "Built, but not restarted: this login cannot reach your service manager, which runs the service (see \"As a "
         "service\"); run systemctl --user restart velkin from a login that can\n",
         unseen},
        {"make run beside a stopped service", true, true, "Upgraded: velkin restarted with the new build and is ready\n",
         makeRun},
    };
    for (const auto& login : logins) {
        SCOPED_TRACE(login.name);
        fs::remove_all(home / ".config");
        if (login.unitInstalled) installUnit();
        resetManager(login.managerReachable);
        auto upgrade = paste(readmeBlock("Upgrade", 0));
        EXPECT_EQ(upgrade.status == 0, login.upgrade.starts_with("Upgraded")) << upgrade.output;
        EXPECT_EQ(upgrade.output, login.upgrade);

        resetManager(login.managerReachable);
        auto backup = paste(readmeBlock("Backup", 0));
        EXPECT_NE(backup.status, 0) << backup.output;
        EXPECT_EQ(backup.output, login.backup);
        // Nothing was stopped or started.
        EXPECT_EQ(pastedFileText(state / "asked").find("stop"), std::string::npos);
    }
    ::close(lock);
}

// Server mode's block from a login that cannot reach the service manager writes its line,
// then says why the restart did not happen in systemctl's own words, instead of ending
// silently where velkin had nothing to say.
TEST_F(ReadmeBlocksTest, ServerModeFromALoginWithoutAManagerSaysSo) {
    program("systemctl", velkin::testing::serviceManagerStandIn(state));
    installUnit();
    resetManager(false);
    auto pasted = paste(readmeBlock("As a service", 2));
    EXPECT_NE(pasted.status, 0) << pasted.output;
    EXPECT_EQ(pasted.output, "velkin did not restart: Failed to connect to bus: No medium found\n");
    EXPECT_NE(pastedFileText(home / ".config" / "velkin" / "velkin.env").find("VELKIN_ARGS="), std::string::npos);
}

// Every block that starts or restarts the service waits until velkin is ready or has stopped,
// says which, with velkin's own sentence when it stopped (kept by the manager, so no journal
// is needed), and ends unsuccessfully then; a start that a retry would meet again (a data
// directory `make run` holds, a public host refused) leaves the unit failed rather than
// restarting every 10 s, and only a failure that may pass is retried.
struct StartingBlock {
    const char* name;
    const char* heading;
    std::size_t index;
    const char* ready;    // the block's last line when velkin is ready
    const char* stopped;  // what it puts before velkin's sentence when velkin stopped
};

void PrintTo(const StartingBlock& block, std::ostream* out) { *out << block.name; }

class StartingBlockTest : public ReadmeBlocksTest, public ::testing::WithParamInterface<StartingBlock> {};

TEST_P(StartingBlockTest, SaysWhetherVelkinIsReadyOrWhyItStopped) {
    const auto& block = GetParam();
    const std::string text = readmeBlock(block.heading, block.index);
    program("systemctl", velkin::testing::serviceManagerStandIn(state));
    const bool installs = std::string_view(block.name) == "Install";
    if (installs) {
        if (auto cause = bootedLikeSystemd(); !cause.empty())
            GTEST_SKIP() << "no /run/systemd/system could be made for the block: " << cause;
        checkoutRecorder("build/release/velkin");
        fs::create_directories(temporary / "scripts");
        fs::copy_file(fs::path(VELKIN_SOURCE_DIR) / "scripts" / "velkin.service", temporary / "scripts" / "velkin.service");
    } else {
        installUnit();
    }
    recorder("git");
    recorder("cmake");
    checkoutRecorder("scripts/install-deps");
    const auto data = home / ".local" / "share" / "velkin";
    fs::create_directories(data);
    std::ofstream(data / "history.sqlite3") << "history";

    struct Start {
        const char* name;
        std::optional<int> exit;  // velkin's status when it stops before it is ready
        std::string said;
        const char* left;  // the unit's state afterwards
    };
    const Start starts[] = {
        {"ready", std::nullopt, "", "active"},
        {"make run holds the data", 2,
         "A bouncer already owns this data directory. Reuse it instead of starting another.", "failed"},
        {"public host refused", 2, "Enter a public hostname or IP address without a scheme, path, or port.", "failed"},
        {"administrator port taken", 1,
         "The administrator API could not listen on 127.0.0.1 port 47668: Address already in use.", "auto-restart"},
    };
    for (const auto& start : starts) {
        SCOPED_TRACE(start.name);
        resetManager(true);
        // The backup stops only a service that runs.
        std::ofstream(state / "state") << "active\n";
        if (start.exit) {
            std::ofstream(state / "velkin-exit") << *start.exit;
            std::ofstream(state / "velkin-said") << start.said;
        }
        auto pasted = paste(text);
        std::string last = pasted.output;
        if (auto end = last.rfind('\n', last.size() - 2); end != std::string::npos && !last.empty()) last.erase(0, end + 1);
        if (!start.exit) {
            EXPECT_EQ(pasted.status, 0) << pasted.output;
            // The install block shows the service's status after its sentence.
            EXPECT_NE(pasted.output.find(std::string(block.ready) + "\n"), std::string::npos) << pasted.output;
        } else {
            EXPECT_NE(pasted.status, 0) << pasted.output;
            EXPECT_EQ(last, std::string(block.stopped) + start.said + "\n") << pasted.output;
            // systemctl's own account of the failed job is not shown beside velkin's.
            EXPECT_EQ(pasted.output.find("Job for velkin.service failed"), std::string::npos) << pasted.output;
        }
        EXPECT_EQ(pastedFileText(state / "state"), std::string(start.left) + "\n") << pasted.output;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, StartingBlockTest,
    ::testing::Values(StartingBlock{"Install", "As a service", 0, "velkin is ready: it runs as the service",
                                    "The service did not start: "},
                      StartingBlock{"ServerMode", "As a service", 2, "velkin restarted and is ready",
                                    "velkin did not restart: "},
                      StartingBlock{"DesktopAgain", "As a service", 3,
                                    "velkin restarted as the desktop daemon and is ready", "velkin did not restart: "},
                      StartingBlock{"Upgrade", "Upgrade", 0, "Upgraded: velkin restarted with the new build and is ready",
                                    "Built, but velkin did not start again: "},
                      StartingBlock{"Backup", "Backup", 0, "The service runs again",
                                    "The service stopped for the backup did not start again: "}),
    [](const auto& info) { return std::string(info.param.name); });

// The service block meets every start refusal (`startRefusals`) through the checkout's own unit
// and the real daemon, started as the unit starts it: the block stops with velkin's sentence,
// and the unit ends failed, never restarted, for each that a retry meets again (velkin ran
// once); only one that may pass by itself is left to the manager's retries.
TEST_F(ReadmeBlocksTest, ServiceBlockStopsAtEveryStartRefusalWithoutRestartsForThoseARetryMeetsAgain) {
    if (auto cause = bootedLikeSystemd(); !cause.empty())
        GTEST_SKIP() << "no /run/systemd/system could be made for the block: " << cause;
    program("systemctl", velkin::testing::serviceManagerStandIn(state));
    // The checkout's build/release/velkin: the daemon under test, as a person's service runs it
    // also where the block runs as root (the tests' own root, or a user's mapped to root in the
    // namespace `bootedLikeSystemd` makes).
    const auto velkin = temporary / "build" / "release" / "velkin";
    fs::create_directories(velkin.parent_path());
    std::string launcher;
    for (const auto& word : velkin::testing::withoutPowerOverFiles()) launcher += word + " ";
    std::ofstream(velkin) << "#!/bin/sh\n[ \"$(id -u)\" -ne 0 ] || exec " << launcher << "'" << VELKIN_BINARY
                          << "' \"$@\"\nexec '" << VELKIN_BINARY << "' \"$@\"\n";
    fs::permissions(velkin, fs::perms::owner_all);
    fs::create_directories(temporary / "scripts");
    fs::copy_file(fs::path(VELKIN_SOURCE_DIR) / "scripts" / "velkin.service", temporary / "scripts" / "velkin.service");
    const auto data = home / ".local" / "share" / "velkin";
    fs::create_directories(data.parent_path());

    // A port something listens on.
    const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(holder, 4), 0);
    ::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);

    for (const auto& refusal : velkin::testing::startRefusals(ntohs(address.sin_port))) {
        SCOPED_TRACE(refusal.name);
        resetManager(true);
        std::ofstream(state / "velkin-runs") << "";
        std::string arguments;
        for (const auto& word : refusal.arguments) arguments += word + " ";
        const int port = refusal.port ? refusal.port : velkin::testing::freeLoopbackPort();
        fs::create_directories(home / ".config" / "velkin");
        std::ofstream(home / ".config" / "velkin" / "velkin.env")
            << "VELKIN_ARGS=\"" << arguments << "--port " << port << " --allow-insecure-loopback\"\n";
        const auto held = refusal.make(data);

        auto pasted = paste(readmeBlock("As a service", 0));
        EXPECT_NE(pasted.status, 0) << pasted.output;
        EXPECT_EQ(pasted.output, "The service did not start: " + refusal.sentenceFor(data) + "\n");
        EXPECT_EQ(pastedFileText(state / "state"), refusal.status == 2 ? "failed\n" : "auto-restart\n");
        EXPECT_EQ(pastedFileText(state / "runs"), "started\n");

        fs::permissions(data.parent_path(), fs::perms::owner_all, fs::perm_options::replace);
        fs::remove_all(data);
    }
    ::close(holder);
}

// What the service block finds of the user's service manager, the sentence it stops with, and
// what it asked systemctl on the way.
struct ServiceManagerCase {
    const char* name;
    const char* packageStatus;  // what dpkg-query says of libpam-systemd
    bool busRuns;               // whether busctl reaches the system's D-Bus
    bool userManagerAnswers;    // whether `systemctl --user` reaches a manager
    const char* sentence;
};

void PrintTo(const ServiceManagerCase& served, std::ostream* out) { *out << served.name; }

class ServiceBlockTest : public ReadmeBlocksTest, public ::testing::WithParamInterface<ServiceManagerCase> {};

TEST_P(ServiceBlockTest, StopsWithTheSentenceForWhatIsMissing) {
    if (auto cause = bootedLikeSystemd(); !cause.empty())
        GTEST_SKIP() << "no /run/systemd/system could be made for the block: " << cause;
    program("dpkg-query", std::string("printf '%s' '") + GetParam().packageStatus + "'\n");
    // busctl and systemctl as they answer without D-Bus or a manager: each says why on standard
    // error, which the block keeps from the reader.
    program("busctl", GetParam().busRuns ? "exit 0\n" : "echo 'Failed to connect to bus: Connection refused' >&2; exit 1\n");
    program("systemctl", "echo \"$*\" >> '" + (temporary / "systemctl.log").string() +
                             "'\n"
                             "case \"$*\" in\n"
                             "'--user show-environment') " +
                             (GetParam().userManagerAnswers ? "exit 0"
                                                            : "echo 'Failed to connect to bus: No medium found' >&2; exit 1") +
                             ";;\n"
                             "esac\n");
    auto pasted = paste(readmeBlock("As a service", 0));
    EXPECT_NE(pasted.status, 0) << pasted.output;
    EXPECT_NE(pasted.output.find(GetParam().sentence), std::string::npos) << pasted.output;
    EXPECT_EQ(pasted.output.find("Failed to connect to bus"), std::string::npos) << pasted.output;
    EXPECT_EQ(std::ranges::count(pasted.output, '\n'), 1) << pasted.output;
    // Nothing was installed or enabled.
    EXPECT_FALSE(fs::exists(home / ".config" / "systemd"));
    EXPECT_EQ(pastedFileText(temporary / "systemctl.log"), "--user show-environment\n");
}

INSTANTIATE_TEST_SUITE_P(
    UserManager, ServiceBlockTest,
    ::testing::Values(
        // A bare Debian 12: systemd runs the machine, but neither libpam-systemd nor D-Bus is there.
        ServiceManagerCase{"WithoutLibpamSystemd", "", false, false,
                           "No service manager of your own: it comes with libpam-systemd. As root run apt-get "
                           "install -y libpam-systemd && systemctl unmask dbus.socket dbus.service && systemctl start "
                           "dbus, then log in as"},
        // D-Bus runs: installing the package is all, and the next login starts systemd-logind.
        ServiceManagerCase{"WithoutLibpamSystemdBesideDBus", "", true, false,
                           "As root run apt-get install -y libpam-systemd, then log in as"},
        ServiceManagerCase{"RemovedLibpamSystemd", "deinstall ok config-files", true, false,
                           "it comes with libpam-systemd"},
        // Installed, but D-Bus was stopped, or masked as make test's install leaves it: no login
        // reaches systemd-logind, and systemctl's own complaint about the bus stays hidden.
        ServiceManagerCase{"DBusStopped", "install ok installed", false, false,
                           "No service manager of your own: D-Bus, through which a login asks systemd-logind for "
                           "it, does not run (stopped, or masked as make test's install leaves it). As root run "
                           "systemctl unmask dbus.socket dbus.service && systemctl start dbus, then log in as"},
        // Both are there, but the shell came from sudo, or from su inside another login.
        ServiceManagerCase{"WithoutALogin", "install ok installed", true, false,
                           "systemctl --user needs a login of"},
        // A manager answers: the block goes on to its next check.
        ServiceManagerCase{"WithAUserManager", "install ok installed", true, true,
                           "build/release/velkin is missing: run make run in this checkout first"}),
    [](const auto& info) { return std::string(info.param.name); });

// Where systemd does not run the machine (a container, a chroot), installing packages would not
// help: the block says to run the daemon in a terminal instead.
TEST_F(ReadmeBlocksTest, ServiceBlockWithoutSystemdSaysToRunItInATerminal) {
    if (fs::is_directory("/run/systemd/system")) GTEST_SKIP() << "systemd runs this machine";
    recorder("systemctl");
    auto pasted = paste(readmeBlock("As a service", 0));
    EXPECT_NE(pasted.status, 0) << pasted.output;
    EXPECT_EQ(pasted.output, "systemd does not run this machine (a container or a chroot?): run velkin in a "
                             "terminal with make run instead\n");
    EXPECT_EQ(recorded("systemctl"), "");
}

// Both blocks that change ~/.config/velkin/velkin.env write only their own line: server mode's
// VELKIN_ARGS after the private CA's SSL_CERT_FILE keeps the CA (without it the network fails with
// "certificate verify failed" after the restart), the other order too, and a line of the user's
// own survives both. Run again, each replaces its line rather than adding another.
TEST_F(ReadmeBlocksTest, VelkinEnvBlocksKeepTheLinesTheyDoNotOwn) {
    if (!fs::exists("/etc/ssl/certs/ca-certificates.crt")) GTEST_SKIP() << "ca-certificates is needed";
    recorder("systemctl");
    installUnit();
    std::ofstream(temporary / "network-ca.pem") << "-----BEGIN CERTIFICATE-----\n";
    const auto file = home / ".config" / "velkin" / "velkin.env";
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "TZ=Europe/Paris\nVELKIN_ARGS=\"serve --public-host old.example.net\"\n";
    const auto certificate = "SSL_CERT_FILE=" + (home / ".config" / "velkin" / "roots.pem").string();
    const std::string arguments = "VELKIN_ARGS=\"serve --public-host bouncer.example.net\"";
    auto lines = [&] {
        std::vector<std::string> found;
        std::ifstream in(file);
        for (std::string line; std::getline(in, line);) found.push_back(line);
        std::ranges::sort(found);
        return found;
    };
    const auto certificateAuthority = readmeBlock("A network's private certificate authority", 0);
    const auto serverMode = readmeBlock("As a service", 2);
    ASSERT_NE(serverMode.find("VELKIN_ARGS="), std::string::npos) << serverMode;

    for (const auto* order : {"certificate first", "server mode first", "both again"}) {
        SCOPED_TRACE(order);
        const bool certificateFirst = std::string_view(order) != "server mode first";
        for (const auto& block : certificateFirst ? std::vector{certificateAuthority, serverMode}
                                                  : std::vector{serverMode, certificateAuthority}) {
            auto pasted = paste(block);
            EXPECT_EQ(pasted.status, 0) << pasted.output;
        }
        EXPECT_EQ(lines(), (std::vector<std::string>{certificate, "TZ=Europe/Paris", arguments}));
    }
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(recorded("systemctl"), "--user restart velkin\n--user restart velkin\n--user restart velkin\n");
}

// Server mode and back: the block after server mode's removes the VELKIN_ARGS line that switched
// it on, and only that line, so the unit's own empty VELKIN_ARGS starts the desktop daemon, then
// restarts the service (its waiting is StartingBlockTest's). Both ways again give the same file.
// Without the service installed it still changes the file, and says that nothing was restarted.
TEST_F(ReadmeBlocksTest, DesktopBlockUndoesServerModeAndKeepsTheOtherLines) {
    recorder("systemctl");
    const auto file = home / ".config" / "velkin" / "velkin.env";
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "TZ=Europe/Paris\nSSL_CERT_FILE=/somewhere/roots.pem\n";
    const auto serverMode = readmeBlock("As a service", 2);
    const auto desktop = readmeBlock("As a service", 3);
    ASSERT_NE(desktop.find("VELKIN_ARGS"), std::string::npos) << desktop;

    auto notInstalled = paste(desktop);
    EXPECT_NE(notInstalled.status, 0) << notInstalled.output;
    EXPECT_EQ(notInstalled.output, "velkin.env no longer asks for server mode, but nothing was restarted: velkin is "
                                   "not the service here (make run starts the desktop daemon)\n");
    EXPECT_EQ(recorded("systemctl"), "");

    installUnit();
    for (const auto* round : {"first", "again"}) {
        SCOPED_TRACE(round);
        auto served = paste(serverMode);
        EXPECT_EQ(served.status, 0) << served.output;
        EXPECT_NE(pastedFileText(file).find("VELKIN_ARGS="), std::string::npos);
        auto back = paste(desktop);
        EXPECT_EQ(back.status, 0) << back.output;
        EXPECT_EQ(back.output, "velkin restarted as the desktop daemon and is ready\n");
        EXPECT_EQ(pastedFileText(file), "TZ=Europe/Paris\nSSL_CERT_FILE=/somewhere/roots.pem\n");
    }
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(recorded("systemctl"),
              "--user restart velkin\n--user restart velkin\n--user restart velkin\n--user restart velkin\n");
}

// Every command the README, its blocks' sentences, the scripts and velkin's own sentences tell a
// newcomer to run completes without a question: a package command that would stop at apt's
// "[Y/n]" swallows the next line pasted after it.
TEST(AdvisedCommandsTest, EveryPackageCommandAdvisedAsksNothing) {
    const std::regex packageCommand(R"(\bapt(-get)? +(install|remove|purge|autoremove|upgrade|full-upgrade|dist-upgrade)\b(( +-[-a-zA-Z]+)*))");
    const std::regex assumeYes(R"(( |^)(-y|--yes|--assume-yes)\b)");
    std::vector<fs::path> files{fs::path(VELKIN_SOURCE_DIR) / "README.md"};
    for (const auto* folder : {"scripts", "core", "main"})
        for (const auto& entry : fs::recursive_directory_iterator(fs::path(VELKIN_SOURCE_DIR) / folder))
            if (entry.is_regular_file()) files.push_back(entry.path());
    std::size_t found = 0;
    for (const auto& file : files) {
        const auto text = pastedFileText(file);
        for (std::sregex_iterator at(text.begin(), text.end(), packageCommand), end; at != end; ++at) {
            ++found;
            const std::string options = (*at)[3].str();
            EXPECT_TRUE(std::regex_search(options, assumeYes))
                << file.lexically_relative(VELKIN_SOURCE_DIR).string() << ": \"" << at->str()
                << "\" stops at apt's question; give it -y";
        }
    }
    // The README's first line is one of them.
    EXPECT_GT(found, 0u);
}

// The way back: the service is stopped, kept from starting and its unit removed, while the
// data and its settings stay; run again, there is nothing left to remove and it says so.
TEST_F(ReadmeBlocksTest, WayBackRemovesTheServiceAndKeepsTheData) {
    recorder("systemctl");
    const auto unit = home / ".config" / "systemd" / "user" / "velkin.service";
    fs::create_directories(unit.parent_path());
    std::ofstream(unit) << "[Service]\n";
    fs::create_directories(home / ".config" / "velkin");
    std::ofstream(home / ".config" / "velkin" / "velkin.env") << "TZ=Europe/Paris\n";
    fs::create_directories(home / ".local" / "share" / "velkin");
    std::ofstream(home / ".local" / "share" / "velkin" / "token") << "secret\n";

    auto removed = paste(readmeBlock("The way back", 0));
    EXPECT_EQ(removed.status, 0) << removed.output;
    EXPECT_EQ(removed.output,
              "The service is stopped and removed; ~/.config/velkin and ~/.local/share/velkin are as they were\n");
    EXPECT_FALSE(fs::exists(unit));
    EXPECT_TRUE(fs::exists(home / ".config" / "velkin" / "velkin.env"));
    EXPECT_TRUE(fs::exists(home / ".local" / "share" / "velkin" / "token"));
    EXPECT_EQ(recorded("systemctl"), "--user disable --now velkin\n--user daemon-reload\n");

    auto again = paste(readmeBlock("The way back", 0));
    EXPECT_EQ(again.status, 0) << again.output;
    EXPECT_EQ(again.output, "No service to remove: ~/.config/systemd/user/velkin.service is not there\n");
    EXPECT_EQ(recorded("systemctl"), "--user disable --now velkin\n--user daemon-reload\n");
}

// A manager that cannot stop the service leaves its unit in place and says so.
TEST_F(ReadmeBlocksTest, WayBackKeepsTheUnitWhenTheServiceDidNotStop) {
    program("systemctl", "echo 'Failed to connect to bus: No medium found' >&2; exit 1\n");
    const auto unit = home / ".config" / "systemd" / "user" / "velkin.service";
    fs::create_directories(unit.parent_path());
    std::ofstream(unit) << "[Service]\n";
    auto pasted = paste(readmeBlock("The way back", 0));
    EXPECT_NE(pasted.status, 0) << pasted.output;
    EXPECT_NE(pasted.output.find("The service was not removed: systemctl --user could not stop it"), std::string::npos)
        << pasted.output;
    EXPECT_TRUE(fs::exists(unit));
}

}  // namespace
