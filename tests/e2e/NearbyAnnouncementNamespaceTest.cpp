// The real desktop daemon in a private network and mount namespace with two links, eth0 and
// a container bridge docker0, and its own D-Bus and Avahi daemons: nearby access opens by
// itself on eth0's address, and Avahi browsing inside the namespace sees the announcement.
// No multicast leaves the namespace.

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "support/TempDirectory.h"

namespace {

constexpr int cannotIsolateHere = 77;

// Runs inside the namespace; prints what the test checks.
constexpr const char* nearbyNamespaceScript = R"script(
set -u
mount --make-rprivate / && mount -t tmpfs tmpfs /run || exit 77
mkdir -p /run/dbus /run/avahi-daemon
ip link set lo up
ip link add eth0 type veth peer name peer0 || exit 77
ip link add docker0 type veth peer name dpeer0 || exit 77
ip addr add 192.168.77.2/24 dev eth0
ip addr add 172.17.0.1/16 dev docker0
for link in eth0 peer0 docker0 dpeer0; do ip link set "$link" multicast on up; done
bus=$(dbus-daemon --system --fork --nopidfile --print-pid) || exit 77
# Nothing started here outlives the test.
trap 'avahi-daemon --kill 2>/dev/null; kill "$bus" 2>/dev/null' EXIT
avahi-daemon --daemonize --no-drop-root --no-chroot --no-rlimits || exit 77
"$VELKIN" --data-dir "$DATA" --port 47700 > "$DATA.out" 2>&1 &
daemon=$!
# Avahi probes the name before announcing it: about a second.
for attempt in $(seq 1 50); do
    found=$(avahi-browse -rtpk _elvane._tcp 2>/dev/null | grep '^=' | grep 'eth0;IPv4' | head -n 1)
    [ -n "$found" ] && break
    sleep 0.1
done
echo "announced:$found"
echo "listening:$(ss -ltnH 'sport = :47669' | awk '{print $4}' | tr '\n' ' ')"
echo "saved:$(cat "$DATA/local-network.json")"
kill -TERM $daemon; wait $daemon
echo "exit:$?"
# Stopping withdraws the announcement; the peers' caches drop it a second after its goodbye.
for attempt in $(seq 1 30); do
    left=$(avahi-browse -tpk _elvane._tcp 2>/dev/null | grep -c '^+')
    [ "$left" = 0 ] && break
    sleep 0.1
done
echo "after:$left"
)script";

TEST(NearbyAnnouncementNamespaceTest, FreshDesktopOpensNearbyOnEthernetAndAnnouncesIt) {
    if (std::system("command -v avahi-daemon > /dev/null && command -v avahi-browse > /dev/null && "
                    "command -v dbus-daemon > /dev/null") != 0)
        GTEST_SKIP() << "avahi-daemon, avahi-utils and dbus are needed";
    velkin::testing::TempDirectory folder;
    auto script = folder / "nearby.sh";
    std::ofstream(script) << nearbyNamespaceScript;
    auto command = "VELKIN=" VELKIN_BINARY " DATA=" + (folder / "data").string() + " unshare --net --mount bash " +
                   script.string() + " > " + (folder / "report").string() + " 2>&1";
    int status = std::system(command.c_str());
    if (WIFEXITED(status) && WEXITSTATUS(status) == cannotIsolateHere) GTEST_SKIP() << "cannot build the namespace";
    std::ifstream file(folder / "report");
    std::stringstream report;
    report << file.rdbuf();
    auto text = report.str();
    auto line = [&](const std::string& key) {
        auto at = text.find(key + ":");
        if (at == std::string::npos) return std::string();
        auto end = text.find('\n', at);
        return text.substr(at + key.size() + 1, end - at - key.size() - 1);
    };

    auto announced = line("announced");
    EXPECT_NE(announced.find(";_elvane._tcp;local;"), std::string::npos) << text;
    EXPECT_NE(announced.find(";192.168.77.2;47669;"), std::string::npos) << text;
    EXPECT_NE(announced.find("\"version=3\""), std::string::npos) << text;
    auto instance = announced.substr(announced.find("bouncer-"), 44);
    EXPECT_NE(announced.find("\"identity=" + instance + ".local\""), std::string::npos) << text;
    EXPECT_EQ(line("listening"), "192.168.77.2:47669 ") << text;
    EXPECT_NE(line("saved").find(R"("enabled":true,"address":"192.168.77.2")"), std::string::npos) << text;
    EXPECT_NE(line("saved").find(R"("automatic":true)"), std::string::npos) << text;
    EXPECT_EQ(line("exit"), "0") << text;
    EXPECT_EQ(line("after"), "0") << text;
}

}  // namespace
