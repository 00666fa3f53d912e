// scripts/install-deps on a machine of its own: a mount namespace whose systemd folders, /usr/sbin
// and /run are empty ones, with apt-get, dpkg-query and systemctl played by programs that make the
// links Debian's packages make and record what they are asked. No install leaves a unit starting
// at boot that did not before: what a package enabled is disabled, what it ships linked for boot
// (D-Bus's socket and service) is masked, and what was linked before is left alone.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "support/TempDirectory.h"

namespace velkin::testing {
namespace {

namespace fs = std::filesystem;

std::string fileText(const fs::path& file) {
    std::ifstream in(file);
    return {std::istreambuf_iterator<char>(in), {}};
}

class InstallDepsTest : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directories(programs); }

    void program(const std::string& name, const std::string& script) const {
        std::ofstream(programs / name) << "#!/bin/sh\n" << script;
        fs::permissions(programs / name, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    }

    // Runs `scripts/install-deps test` in the namespace after `before` (shell lines that make the
    // links already there), then `after`; empty when it ran, else why the namespace could not be
    // made.
    std::string install(const std::string& before, const std::string& after) const {
        const std::string unshare = ::geteuid() == 0 ? "unshare --mount" : "unshare --user --map-root-user --mount";
        std::ofstream(temporary / "machine.sh")
            << "set -e\n"
               "for folder in /etc/systemd /lib/systemd/system /usr/lib/systemd/system /lib/systemd/user "
               "/usr/lib/systemd/user /usr/sbin /run; do\n"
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

TEST_F(InstallDepsTest, LeavesNoUnitStartingAtBootThatDidNotBefore) {
    const auto log = (temporary / "systemctl.log").string();
    // Nothing is installed yet, so every package is missing.
    program("dpkg-query", "exit 1\n");
    // The install as Debian's packages make it: avahi-daemon enabled from its [Install], D-Bus's
    // socket and service linked by the packages themselves. Whether the policy forbade starts is
    // recorded.
    program("apt-get",
            "[ \"$1\" = update ] && exit 0\n"
            "/usr/sbin/policy-rc.d; echo \"policy $?\" >> '" +
                log +
                "'\n"
                "mkdir -p /etc/systemd/system/multi-user.target.wants /lib/systemd/system/sockets.target.wants "
                "/lib/systemd/system/multi-user.target.wants\n"
                "ln -s /lib/systemd/system/avahi-daemon.service /etc/systemd/system/multi-user.target.wants/\n"
                "ln -s ../dbus.socket /lib/systemd/system/sockets.target.wants/dbus.socket\n"
                "ln -s ../dbus.service /lib/systemd/system/multi-user.target.wants/dbus.service\n");
    program("systemctl", "echo \"$*\" >> '" + log + "'\n");
    const auto cause = install(
        // Linked before the install: a console's getty, and journald's socket shipped by systemd.
        "mkdir -p /etc/systemd/system/getty.target.wants /lib/systemd/system/sockets.target.wants\n"
        "ln -s /lib/systemd/system/getty@.service /etc/systemd/system/getty.target.wants/getty@tty1.service\n"
        "ln -s ../systemd-journald.socket /lib/systemd/system/sockets.target.wants/systemd-journald.socket\n",
        "[ ! -e /usr/sbin/policy-rc.d ] || echo 'policy-rc.d left behind' >> '" + log + "'\n");
    if (!cause.empty()) GTEST_SKIP() << "no namespace could be made for the install: " << cause;

    const auto said = fileText(temporary / "install.out");
    EXPECT_EQ(said.find("exit "), std::string::npos) << said;
    EXPECT_NE(said.find("Disabling the units this install enabled: avahi-daemon.service\n"), std::string::npos)
        << said;
    EXPECT_NE(said.find("Masking the units this install's packages link to start at boot, which no disable reaches "
                        "(as root, systemctl unmask dbus.service dbus.socket gives them back): dbus.service "
                        "dbus.socket\n"),
              std::string::npos)
        << said;
    // Without a running systemd there is nothing to stop, so no --now.
    EXPECT_EQ(fileText(log),
              "policy 101\n"
              "disable --quiet avahi-daemon.service\n"
              "mask --quiet dbus.service dbus.socket\n");
}

// An install that finds everything in place changes nothing, though units are linked for boot.
TEST_F(InstallDepsTest, ChangesNothingWhenNothingIsMissing) {
    const auto log = (temporary / "systemctl.log").string();
    program("dpkg-query", "printf 'install ok installed'\n");
    program("apt-get", "echo \"apt-get $*\" >> '" + log + "'\n");
    program("systemctl", "echo \"$*\" >> '" + log + "'\n");
    const auto cause = install(
        "mkdir -p /lib/systemd/system/sockets.target.wants\n"
        "ln -s ../dbus.socket /lib/systemd/system/sockets.target.wants/dbus.socket\n",
        "");
    if (!cause.empty()) GTEST_SKIP() << "no namespace could be made for the install: " << cause;
    EXPECT_EQ(fileText(temporary / "install.out"), "");
    EXPECT_EQ(fileText(log), "");
}

}  // namespace
}  // namespace velkin::testing
