// scripts/install-deps on a machine of its own: a mount namespace whose systemd folders, start
// link folders of init scripts, /usr/sbin, /var/lib and /run are empty ones, with apt-get,
// dpkg-query, systemctl and update-rc.d played by programs that make the links Debian's packages
// make and record what they are asked. No install leaves a unit starting at boot that did not
// before: what a package enabled is disabled, what it ships linked for boot (D-Bus's socket and
// service) is masked, and what was linked or masked before is left alone; init scripts are
// disabled only where systemd does not boot the machine. The way back unmasks exactly the masks
// the installs made that still hold. And every program the tests run comes with a package that
// `install-deps test` installs, or that one of those needs, or that every Debian has.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "scripts/ScriptRun.h"
#include "support/ReadmeBlocks.h"
#include "support/TempDirectory.h"

namespace velkin::testing {
namespace {

namespace fs = std::filesystem;

std::string fileText(const fs::path& file) {
    std::ifstream in(file);
    return {std::istreambuf_iterator<char>(in), {}};
}

// What Debian's packages do on install: avahi-daemon enabled from its [Install] and D-Bus's
// socket and service linked by the packages themselves, for systemd; both init scripts' start
// links, for a machine without it.
constexpr const char* debianInstall =
    "mkdir -p /etc/systemd/system/multi-user.target.wants /lib/systemd/system/sockets.target.wants "
    "/lib/systemd/system/multi-user.target.wants /etc/rc2.d\n"
    "ln -s /lib/systemd/system/avahi-daemon.service /etc/systemd/system/multi-user.target.wants/\n"
    "ln -s ../dbus.socket /lib/systemd/system/sockets.target.wants/dbus.socket\n"
    "ln -s ../dbus.service /lib/systemd/system/multi-user.target.wants/dbus.service\n"
    "ln -s ../init.d/avahi-daemon /etc/rc2.d/S01avahi-daemon\n"
    "ln -s ../init.d/dbus /etc/rc2.d/S01dbus\n";

class InstallDepsTest : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directories(programs); }

    void program(const std::string& name, const std::string& script) const {
        std::ofstream(programs / name) << "#!/bin/sh\n" << script;
        fs::permissions(programs / name, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    }
    // Every package missing, and apt-get installing as Debian does (`debianInstall`, then
    // `more`), recording whether the policy forbade starts.
    void bareMachine(const std::string& more = "") const {
        program("dpkg-query", "exit 1\n");
        program("apt-get", "[ \"$1\" = update ] && exit 0\n"
                           "/usr/sbin/policy-rc.d; echo \"policy $?\" >> '" +
                               log("systemctl") + "'\n" + debianInstall + more);
    }
    // systemctl records its arguments and, as the real one does, masks a unit with a link to
    // /dev/null under /etc/systemd/system (--global: /etc/systemd/user) and unmasks it again.
    void serviceManager() const {
        program("systemctl", "echo \"$*\" >> '" + log("systemctl") +
                                 "'\n"
                                 "scope=system verb=\n"
                                 "for word in \"$@\"; do\n"
                                 "  case $word in\n"
                                 "    --global) scope=user ;;\n"
                                 "    -*) ;;\n"
                                 "    *) if [ -z \"$verb\" ]; then verb=$word; continue; fi\n"
                                 "       case $verb in\n"
                                 "         mask) mkdir -p /etc/systemd/$scope; ln -s /dev/null /etc/systemd/$scope/$word ;;\n"
                                 "         unmask) rm /etc/systemd/$scope/$word ;;\n"
                                 "       esac ;;\n"
                                 "  esac\n"
                                 "done\n");
        program("update-rc.d", "echo \"$*\" >> '" + log("update-rc.d") + "'\n");
    }
    std::string log(const std::string& name) const { return (temporary / (name + ".log")).string(); }

    // Runs `scripts/install-deps test` in the namespace after `before` (shell lines that make the
    // machine as it was), then `after`; empty when it ran, else why the namespace could not be
    // made. Its output is in install.out.
    std::string install(const std::string& before, const std::string& after) const {
        const std::string unshare = ::geteuid() == 0 ? "unshare --mount" : "unshare --user --map-root-user --mount";
        std::ofstream(temporary / "machine.sh")
            << "set -e\n"
               "for folder in /etc/systemd /lib/systemd/system /usr/lib/systemd/system /lib/systemd/user "
               "/usr/lib/systemd/user /etc/rc2.d /etc/rc3.d /etc/rc4.d /etc/rc5.d /sbin /usr/sbin /var/lib /run; do\n"
               "  [ ! -d \"$folder\" ] || [ -L \"$folder\" ] || mount -t tmpfs velkin-test \"$folder\"\n"
               "done\n"
               "mkdir -p /etc/systemd/system /lib/systemd/system\n"
            << before << "PATH='" << programs.string() << "':$PATH '" << VELKIN_SOURCE_DIR
            << "/scripts/install-deps' test > '" << (temporary / "install.out").string()
            << "' 2>&1 || echo \"exit $?\" >> '" << (temporary / "install.out").string() << "'\n"
            << after;
        const std::string command = unshare + " /bin/sh '" + (temporary / "machine.sh").string() + "' > '" +
                                    (temporary / "machine.out").string() + "' 2>&1";
        if (std::system(command.c_str()) == 0) return "";
        const auto said = fileText(temporary / "machine.out");
        return said.empty() ? "`" + unshare + "` failed" : said;
    }

    TempDirectory temporary;
    fs::path programs = temporary / "programs";
};

// The machine an install runs on, and what it should ask of systemd and of the init scripts.
struct MachineCase {
    const char* name;
    const char* machine;  // shell lines that make it
    const char* asked;    // systemctl's arguments after the policy's answer, a line per call
    const char* disabledScripts;
};

void PrintTo(const MachineCase& machine, std::ostream* out) { *out << machine.name; }

class InstallDepsMachineTest : public InstallDepsTest, public ::testing::WithParamInterface<MachineCase> {};

TEST_P(InstallDepsMachineTest, LeavesNoUnitStartingAtBootThatDidNotBefore) {
    bareMachine();
    serviceManager();
    const auto cause = install(
        // Linked before the install: a console's getty, journald's socket shipped by systemd, and
        // the init script of an SSH server.
        std::string(GetParam().machine) +
            "mkdir -p /etc/systemd/system/getty.target.wants /lib/systemd/system/sockets.target.wants /etc/rc2.d\n"
            "ln -s /lib/systemd/system/getty@.service /etc/systemd/system/getty.target.wants/getty@tty1.service\n"
            "ln -s ../systemd-journald.socket /lib/systemd/system/sockets.target.wants/systemd-journald.socket\n"
            "ln -s ../init.d/ssh /etc/rc2.d/S01ssh\n",
        "[ ! -e /usr/sbin/policy-rc.d ] || echo 'policy-rc.d left behind' >> '" + log("systemctl") + "'\n");
    if (!cause.empty()) GTEST_SKIP() << "no namespace could be made for the install: " << cause;

    const auto said = fileText(temporary / "install.out");
    EXPECT_EQ(said.find("exit "), std::string::npos) << said;
    EXPECT_NE(said.find("Disabling the units this install enabled: avahi-daemon.service\n"), std::string::npos)
        << said;
    EXPECT_NE(said.find("Masking the units this install's packages link to start at boot, which no disable reaches "
                        "(scripts/install-deps unmask gives them back): dbus.service dbus.socket\n"),
              std::string::npos)
        << said;
    EXPECT_EQ(fileText(log("systemctl")), std::string("policy 101\n") + GetParam().asked);
    EXPECT_EQ(fileText(log("update-rc.d")), GetParam().disabledScripts);
}

INSTANTIATE_TEST_SUITE_P(
    Machines, InstallDepsMachineTest,
    ::testing::Values(
        // systemd runs it: units are stopped as well, and the init scripts' links, which it
        // does not start, are left to the units.
        MachineCase{"BootedBySystemd", "mkdir -p /run/systemd/system\n",
                    "disable --quiet --now avahi-daemon.service\nmask --quiet --now dbus.service dbus.socket\n", ""},
        // A chroot or a machine of another init: nothing runs to stop, and the init scripts this
        // install enabled are what would start at boot.
        MachineCase{"WithoutSystemd", "",
                    "disable --quiet avahi-daemon.service\nmask --quiet dbus.service dbus.socket\n",
                    "avahi-daemon disable\ndbus disable\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// An install that finds everything in place changes nothing, though units are linked for boot.
TEST_F(InstallDepsTest, ChangesNothingWhenNothingIsMissing) {
    program("dpkg-query", "printf 'install ok installed'\n");
    program("apt-get", "echo \"apt-get $*\" >> '" + log("systemctl") + "'\n");
    program("systemctl", "echo \"$*\" >> '" + log("systemctl") + "'\n");
    const auto cause = install(
        "mkdir -p /lib/systemd/system/sockets.target.wants\n"
        "ln -s ../dbus.socket /lib/systemd/system/sockets.target.wants/dbus.socket\n",
        "");
    if (!cause.empty()) GTEST_SKIP() << "no namespace could be made for the install: " << cause;
    EXPECT_EQ(fileText(temporary / "install.out"), "");
    EXPECT_EQ(fileText(log("systemctl")), "");
}

// A mask outlives the package: after `apt-get purge dbus`, a D-Bus installed again would still be
// masked. The way back's block unmasks the masks the install made, and only those: not the
// administrator's own mask of D-Bus's socket from before, nor one unmasked by hand since. Run
// again, it has nothing left to do.
TEST_F(InstallDepsTest, TheWayBackUnmasksOnlyWhatTheInstallsMaskedAndStillHold) {
    std::string wayBack;
    for (const auto& block : readmeBlocks("The way back"))
        if (block.find("install-deps unmask") != std::string::npos) wayBack = block;
    ASSERT_NE(wayBack, "") << "README.md's \"The way back\" has no block that runs install-deps unmask";
    std::ofstream(temporary / "wayback.sh") << wayBack;

    // D-Bus's user socket too, as dbus-user-session links it for every login.
    bareMachine(
        "mkdir -p /usr/lib/systemd/user/sockets.target.wants\n"
        "ln -s ../dbus.socket /usr/lib/systemd/user/sockets.target.wants/dbus.socket\n");
    serviceManager();
    const std::string masks = "for unit in system/dbus.socket system/dbus.service user/dbus.socket; do\n"
                              "  [ ! -L /etc/systemd/$unit ] || echo \"$unit\"\n"
                              "done";
    const auto pasted = "(cd '" + std::string(VELKIN_SOURCE_DIR) + "' && PATH='" + programs.string() +
                        "':$PATH bash < '" + (temporary / "wayback.sh").string() + "') ";
    const auto cause = install(
        // The administrator masked D-Bus's socket before.
        "mkdir -p /etc/systemd/system\nln -s /dev/null /etc/systemd/system/dbus.socket\n",
        masks + " > '" + (temporary / "installed.masks").string() +
            "'\n"
            // The user unit was unmasked by hand since.
            "rm /etc/systemd/user/dbus.socket\n" +
            pasted + "> '" + (temporary / "wayback.out").string() + "' 2>&1 || echo \"exit $?\" >> '" +
            (temporary / "wayback.out").string() + "'\n" + masks + " > '" + (temporary / "after.masks").string() +
            "'\n[ ! -e /var/lib/velkin-install-deps ] || echo 'the record was left behind' >> '" +
            (temporary / "after.masks").string() + "'\n" + pasted + "> '" + (temporary / "again.out").string() +
            "' 2>&1 || echo \"exit $?\" >> '" + (temporary / "again.out").string() + "'\n");
    if (!cause.empty()) GTEST_SKIP() << "no namespace could be made for the install: " << cause;

    const auto said = fileText(temporary / "install.out");
    EXPECT_NE(said.find("which no disable reaches (scripts/install-deps unmask gives them back): dbus.service\n"),
              std::string::npos)
        << said;
    EXPECT_NE(said.find("Masking the user units this install's packages link to start with each login "
                        "(scripts/install-deps unmask gives them back): dbus.socket\n"),
              std::string::npos)
        << said;
    EXPECT_EQ(fileText(temporary / "installed.masks"), "system/dbus.socket\nsystem/dbus.service\nuser/dbus.socket\n");
    EXPECT_EQ(fileText(temporary / "wayback.out"), "Unmasking: dbus.service\n");
    EXPECT_EQ(fileText(temporary / "after.masks"), "system/dbus.socket\n");
    EXPECT_EQ(fileText(temporary / "again.out"),
              "No unit to unmask: no install of velkin's scripts/install-deps masked one here\n");
    EXPECT_EQ(fileText(log("systemctl")),
              "policy 101\n"
              "disable --quiet avahi-daemon.service\n"
              "mask --quiet dbus.service\n"
              "--global mask --quiet dbus.socket\n"
              "unmask --quiet dbus.service\n");
}

// The programs that the tests, the scripts they run and the README blocks they paste call (in the
// test folders' shell lines, set-up scripts and blocks), each with the Debian package it comes
// with. A test that runs another program adds it here.
struct TestedProgram {
    const char* program;
    const char* package;
};
constexpr TestedProgram testedPrograms[] = {
    // What the install names, and what those bring.
    {"ip", "iproute2"}, {"ss", "iproute2"}, {"jq", "jq"}, {"curl", "curl"}, {"openssl", "openssl"},
    {"sqlite3", "sqlite3"}, {"qrencode", "qrencode"}, {"inspircd", "inspircd"}, {"avahi-daemon", "avahi-daemon"},
    {"avahi-browse", "avahi-utils"}, {"dbus-daemon", "dbus-daemon"}, {"ctest", "cmake"}, {"c++", "g++-12"},
    {"nm", "binutils"}, {"c++filt", "binutils"},
    // What every Debian has.
    {"unshare", "util-linux"}, {"flock", "util-linux"}, {"mount", "mount"}, {"bash", "bash"}, {"sh", "dash"},
    {"awk", "mawk"}, {"find", "findutils"}, {"grep", "grep"}, {"sed", "sed"}, {"mktemp", "coreutils"},
    {"df", "coreutils"}, {"du", "coreutils"}, {"realpath", "coreutils"}, {"dpkg-query", "dpkg"},
};

// The installed packages as dpkg knows them: each one's priority and what it needs (each need a
// list of alternatives), and which packages provide each virtual one.
struct InstalledPackages {
    std::map<std::string, std::string> priority;
    std::map<std::string, std::vector<std::vector<std::string>>> needs;
    std::map<std::string, std::vector<std::string>> providers;

    // The packages `named` bring: themselves and, through Depends and Pre-Depends, all they need.
    std::set<std::string> broughtBy(const std::vector<std::string>& named) const {
        std::set<std::string> brought;
        std::vector<std::string> queue = named;
        while (!queue.empty()) {
            const auto package = queue.back();
            queue.pop_back();
            if (!brought.insert(package).second) continue;
            const auto found = needs.find(package);
            if (found == needs.end()) continue;
            for (const auto& alternatives : found->second)
                for (const auto& name : alternatives) {
                    if (priority.contains(name)) queue.push_back(name);
                    if (auto provided = providers.find(name); provided != providers.end())
                        queue.insert(queue.end(), provided->second.begin(), provided->second.end());
                }
        }
        return brought;
    }
};

// A package name out of a relation such as "libc6:any (>= 2.34)".
std::string packageName(const std::string& relation) {
    std::istringstream words(relation);
    std::string name;
    words >> name;
    return name.substr(0, name.find(':'));
}

std::vector<std::string> splitOn(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::istringstream in(text);
    for (std::string part; std::getline(in, part, separator);) parts.push_back(part);
    return parts;
}

InstalledPackages installedPackages() {
    InstalledPackages installed;
    const auto listed = runCommand(
        "dpkg-query -W -f '${db:Status-Abbrev}\\t${Package}\\t${Priority}\\t${Depends}, ${Pre-Depends}\\t${Provides}\\n'");
    for (const auto& line : splitOn(listed.output, '\n')) {
        const auto fields = splitOn(line, '\t');
        if (fields.size() < 4 || !fields[0].starts_with("ii")) continue;
        installed.priority[fields[1]] = fields[2];
        auto& needs = installed.needs[fields[1]];
        for (const auto& need : splitOn(fields[3], ',')) {
            std::vector<std::string> alternatives;
            for (const auto& alternative : splitOn(need, '|'))
                if (auto name = packageName(alternative); !name.empty()) alternatives.push_back(name);
            if (!alternatives.empty()) needs.push_back(alternatives);
        }
        if (fields.size() > 4)
            for (const auto& provided : splitOn(fields[4], ','))
                if (auto name = packageName(provided); !name.empty()) installed.providers[name].push_back(fields[1]);
    }
    return installed;
}

// On a minimal Debian 12 a test failed or skipped for each program that no package of the
// install brought (ss and ip, of iproute2). Where this machine has a program, its package is the
// one named above; each named package is one the install asks for, or one of those needs, or one
// of priority required, which every Debian has.
TEST_F(InstallDepsTest, EveryProgramTheTestsRunComesWithTheInstallOrWithDebian) {
    if (runCommand("dpkg-query -W dpkg").exitCode != 0) GTEST_SKIP() << "dpkg-query is needed: not a Debian machine";
    program("dpkg-query", "exit 1\n");
    program("apt-get", "[ \"$1\" = update ] || echo \"$*\" > '" + log("apt-get") + "'\n");
    program("systemctl", "exit 0\n");
    const auto cause = install("", "");
    if (!cause.empty()) GTEST_SKIP() << "no namespace could be made for the install: " << cause;
    std::vector<std::string> named;
    bool packages = false;
    for (const auto& word : splitOn(fileText(log("apt-get")), ' ')) {
        if (packages && !word.empty()) named.push_back(packageName(word));
        packages = packages || word == "--no-install-recommends";
    }
    ASSERT_FALSE(named.empty()) << fileText(temporary / "install.out");

    const auto installed = installedPackages();
    const auto brought = installed.broughtBy(named);
    std::string paths;
    for (const auto& [program, package] : testedPrograms) {
        const auto found = runCommand("PATH=\"$PATH:/usr/sbin:/sbin\" command -v " + std::string(program));
        auto path = found.output.substr(0, found.output.find('\n'));
        if (found.exitCode != 0 || path.empty()) continue;
        // dpkg knows a merged /usr's programs by their older place too.
        paths += " '" + path + "'";
        if (path.starts_with("/usr/")) paths += " '" + path.substr(4) + "'";
    }
    std::map<std::string, std::string> owners;
    for (const auto& line : splitOn(runCommand("dpkg -S" + paths).output, '\n')) {
        if (line.starts_with("diversion ")) continue;
        const auto colon = line.find(": ");
        if (colon == std::string::npos) continue;
        owners[fs::path(line.substr(colon + 2)).filename().string()] = packageName(line.substr(0, colon));
    }
    for (const auto& [program, package] : testedPrograms) {
        if (auto owner = owners.find(program); owner != owners.end()) {
            EXPECT_EQ(owner->second, package) << program << " comes with another package here";
        }
        const auto priority = installed.priority.find(package);
        EXPECT_TRUE(brought.contains(package) || (priority != installed.priority.end() && priority->second == "required"))
            << program << " comes with " << package
            << ", which scripts/install-deps test neither installs nor brings, and which not every Debian has";
    }
}

}  // namespace
}  // namespace velkin::testing
