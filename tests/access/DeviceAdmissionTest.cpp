// Who gets a place in the device connection table while hosts try to hold every place,
// played out on a simulated clock: attackers' connections live 15 s unless displaced, and
// each is reopened at the next step after it closes; a paired device on another network
// makes one request at a time.

#include "core/access/DeviceAdmission.h"

#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include "core/access/DeviceListener.h"

namespace {

using velkin::access::DeviceAdmission;
using Ticket = DeviceAdmission::Ticket;

// Relay connections share no address; the controller puts them all in one group.
const std::string relayed = "relay";

DeviceAdmission::Peer peerOf(const std::string& address) {
    if (address == relayed) return {std::nullopt, relayed};
    return {velkin::access::deviceSource(address), velkin::access::deviceGroup(address)};
}

struct Attack {
    std::string name;
    std::vector<std::string> hosts;
    int connectionsPerHost;
    std::string device;
    // The places the attack holds when the device comes: every one, or a host's share.
    std::size_t holds = 64;
};

std::vector<std::string> addresses(const std::string& prefix, int count, const std::string& suffix) {
    std::vector<std::string> made;
    for (int i = 1; i <= count; ++i) made.push_back(prefix + std::to_string(i) + suffix);
    return made;
}

void PrintTo(const Attack& attack, std::ostream* out) { *out << attack.name; }

class DeviceAdmissionAttackTest : public ::testing::TestWithParam<Attack> {};

TEST_P(DeviceAdmissionAttackTest, DeviceOnAnotherNetworkIsServedWhileHostsHoldEveryPlace) {
    const auto& attack = GetParam();
    constexpr int step = 100;       // ms between attackers' reopenings
    constexpr int lifetime = 15000;  // ms, as the controller's deadline
    constexpr int requestTime = step;
    DeviceAdmission admission({.places = 64, .hostShare = 16, .deviceShare = 16, .devicePlaces = 48});

    struct Connection {
        std::string host;
        std::optional<Ticket> ticket;
        int openedAt = 0;
        // When the server last closed it; it is reopened at a later step.
        int closedAt = -1;
    };
    std::vector<Connection> attackers;
    for (const auto& host : attack.hosts)
        for (int i = 0; i < attack.connectionsPerHost; ++i) attackers.push_back({host});
    std::unordered_map<Ticket, Connection*> held;
    std::optional<Ticket> device;
    bool deviceDisplaced = false;

    // The connection a newcomer displaced is closed, by the server.
    auto close = [&](std::optional<Ticket> displaced, int now) {
        if (!displaced) return;
        if (displaced == device) deviceDisplaced = true;
        if (auto victim = held.find(*displaced); victim != held.end()) {
            victim->second->ticket.reset();
            victim->second->closedAt = now;
            held.erase(victim);
        }
    };
    auto open = [&](Connection& connection, int now) {
        auto place = admission.admit(peerOf(connection.host));
        close(place.displaced, now);
        connection.ticket = place.ticket;
        connection.openedAt = now;
        held[place.ticket] = &connection;
    };
    auto attackersStep = [&](int now) {
        for (auto& connection : attackers) {
            if (connection.ticket && now - connection.openedAt >= lifetime) {
                admission.release(*connection.ticket);
                held.erase(*connection.ticket);
                connection.ticket.reset();
                connection.closedAt = now;
            }
            if (!connection.ticket && connection.closedAt < now) open(connection, now);
        }
        ASSERT_LE(admission.size(), 64u);
    };

    // The attack is under way before the device comes.
    int now = 0;
    for (; now < 1000; now += step) attackersStep(now);
    int requests = 0, answered = 0, full = 0;
    for (; now < 21000; now += 2 * step) {
        attackersStep(now);
        ++requests;
        full += admission.size() >= attack.holds;
        // The device's connection waits for its handshake and request while attackers go on.
        auto place = admission.admit(peerOf(attack.device));
        device = place.ticket;
        deviceDisplaced = false;
        close(place.displaced, now);
        attackersStep(now + requestTime);
        if (device && !deviceDisplaced) {
            // Its token authorizes it, the reply goes out and it closes.
            admission.authorize(*device, "phone");
            admission.release(*device);
            ++answered;
        }
    }
    EXPECT_GE(full, requests * 95 / 100) << "the attack did not hold its places";
    EXPECT_GE(answered, requests * 95 / 100) << answered << " of " << requests;
}

INSTANTIATE_TEST_SUITE_P(
    Attacks, DeviceAdmissionAttackTest,
    ::testing::Values(
        Attack{"FourHostsOfOneNetworkBySixteen", addresses("127.0.1.", 4, ""), 16, "127.0.2.1"},
        Attack{"FourHostsOfFourNetworksBySixteen", addresses("127.0.", 4, ".1"), 16, "127.0.9.1"},
        Attack{"EightNetworksByEight", addresses("198.51.", 8, ".7"), 8, "203.0.113.5"},
        Attack{"EightSlash64sOfOneSlash48BySixteen", addresses("2001:db8:1:", 8, "::1"), 16, "2001:db8:2::1"},
        Attack{"MappedIPv4HostsOfFourNetworks", addresses("::ffff:10.0.", 4, ".1"), 16, "10.0.9.1"},
        Attack{"RelayFloodAgainstADirectDevice", {relayed}, 80, "203.0.113.5"},
        Attack{"FourNetworksAgainstARelayDevice", addresses("127.0.", 4, ".1"), 16, relayed},
        // Slow attackers on the device's own address or network: the device's connection is
        // the newest there, and gives way only to a flood faster than its handshake.
        Attack{"SixteenFromTheDevicesOwnAddress", {"127.0.9.1"}, 16, "127.0.9.1", 16},
        Attack{"EightHostsOfTheDevicesOwnNetworkByEight", addresses("127.0.9.", 8, ""), 8, "127.0.9.100"},
        Attack{"EightSlash64sOfTheDevicesOwnSlash48ByEight", addresses("2001:db8:1:", 8, "::1"), 8,
               "2001:db8:1:ff::1"},
        Attack{"RelayFloodAgainstARelayDevice", {relayed}, 80, relayed}),
    [](const auto& info) { return info.param.name; });

TEST(DeviceAdmissionTest, TheOldestUnauthorizedConnectionOfTheLargestGroupGivesWay) {
    DeviceAdmission admission({.places = 4, .hostShare = 16, .deviceShare = 16, .devicePlaces = 3});
    auto admit = [&](const std::string& address) { return admission.admit(peerOf(address)); };
    auto a1 = admit("10.0.1.1").ticket;
    auto b1 = admit("10.0.2.1").ticket;
    auto a2 = admit("10.0.1.2").ticket;
    auto b2 = admit("10.0.2.2").ticket;
    // Authorized, the oldest connection is in no group and keeps its place.
    admission.authorize(a1, "phone");

    // 10.0.1 holds one, 10.0.2 two: the smaller group takes the larger one's oldest.
    auto a3 = admit("10.0.1.3");
    EXPECT_EQ(a3.displaced, b1);
    // Now the other way round, passing over the authorized a1.
    auto b3 = admit("10.0.2.3");
    EXPECT_EQ(b3.displaced, a2);
    auto c1 = admit("10.0.3.1");
    EXPECT_EQ(c1.displaced, b2);
    // Every group holds one: a newcomer of any of them is no smaller, and takes its own
    // group's oldest...
    auto c2 = admit("10.0.3.2");
    EXPECT_EQ(c2.displaced, c1.ticket);
    // ...while a new group takes the oldest of them all.
    auto d1 = admit("10.0.4.1");
    EXPECT_EQ(d1.displaced, a3.ticket);
    EXPECT_EQ(admission.size(), 4u);

    // A displaced connection closing later frees nothing.
    admission.release(b1);
    EXPECT_EQ(admission.size(), 4u);
    EXPECT_EQ(admit("10.0.4.2").displaced, d1.ticket);
    EXPECT_EQ(admission.authorizedCount("phone"), 1u);
}

TEST(DeviceAdmissionTest, AuthorizedConnectionsAreNeverDisplacedByStrangersAndAHostsNewestTakesItsOldestsPlace) {
    // The devices hold three of the four places; strangers take the last from one another.
    DeviceAdmission full({.places = 4, .hostShare = 2, .deviceShare = 4, .devicePlaces = 3});
    for (auto address : {"10.0.1.1", "10.0.1.1", "2001:db8:1:2::1"}) {
        auto placed = full.authorize(full.admit(peerOf(address)).ticket, "phone");
        EXPECT_FALSE(placed.displaced || placed.refused) << address;
    }
    auto stranger = full.admit(peerOf("10.0.1.2"));
    EXPECT_FALSE(stranger.displaced);
    auto newcomer = full.admit(peerOf("10.0.9.1"));
    EXPECT_EQ(newcomer.displaced, stranger.ticket);
    EXPECT_EQ(full.admit(peerOf("10.0.9.2")).displaced, newcomer.ticket);
    EXPECT_EQ(full.authorizedCount("phone"), 3u);

    // With room, one host holds at most its share of unauthorized connections (an IPv6 host
    // by its /64), relayed ones any number: beyond it the host's newest takes the place of
    // its oldest. Authorizing one makes room in the share.
    DeviceAdmission roomy({.places = 8, .hostShare = 2, .deviceShare = 8, .devicePlaces = 7});
    auto first = roomy.admit(peerOf("2001:db8:1:2::1"));
    auto second = roomy.admit(peerOf("2001:db8:1:2::ffff"));
    EXPECT_FALSE(second.displaced);
    auto third = roomy.admit(peerOf("2001:db8:1:2::2"));
    EXPECT_EQ(third.displaced, first.ticket);
    EXPECT_EQ(roomy.unauthorizedCount("2001:db8:1:2::/64"), 2u);
    // Another host of the same /48, with room in the table, takes nothing.
    EXPECT_FALSE(roomy.admit(peerOf("2001:db8:1:3::1")).displaced);
    roomy.authorize(second.ticket, "phone");
    EXPECT_FALSE(roomy.admit(peerOf("2001:db8:1:2::3")).displaced);
    EXPECT_EQ(roomy.unauthorizedCount("2001:db8:1:2::/64"), 2u);
    for (int i = 0; i < 4; ++i) EXPECT_FALSE(roomy.admit(peerOf(relayed)).displaced) << i;
    EXPECT_EQ(roomy.size(), 8u);
}

// Connections named by letters, admitted in order of their names' first appearance.
struct ShareStep {
    enum class Op { admit, authorize, release } op;
    std::string connection;
    std::string device;
    // For `authorize`: the connection that gives its place up, if any.
    std::string displaced;
};

struct ShareCase {
    std::string name;
    std::vector<ShareStep> steps;
    std::unordered_map<std::string, std::size_t> authorized;
    std::size_t size;
};

void PrintTo(const ShareCase& shareCase, std::ostream* out) { *out << shareCase.name; }

class DeviceShareTest : public ::testing::TestWithParam<ShareCase> {};

TEST_P(DeviceShareTest, ADeviceOverItsShareGivesUpItsOldestConnection) {
    using Op = ShareStep::Op;
    const auto& shareCase = GetParam();
    // Room for all, and hosts that never meet their share: only the devices' shares of 2 act.
    DeviceAdmission admission({.places = 8, .hostShare = 16, .deviceShare = 2, .devicePlaces = 7});
    std::unordered_map<std::string, Ticket> tickets;
    std::unordered_map<Ticket, std::string> names;
    for (const auto& step : shareCase.steps) {
        switch (step.op) {
        case Op::admit: {
            auto place = admission.admit(peerOf("10.0.0.1"));
            ASSERT_FALSE(place.displaced) << step.connection;
            tickets[step.connection] = place.ticket;
            names[place.ticket] = step.connection;
            break;
        }
        case Op::authorize: {
            auto displaced = admission.authorize(tickets.at(step.connection), step.device).displaced;
            EXPECT_EQ(displaced ? names.at(*displaced) : "", step.displaced) << step.connection << " by " << step.device;
            break;
        }
        case Op::release: admission.release(tickets.at(step.connection)); break;
        }
    }
    for (const auto& [device, count] : shareCase.authorized) EXPECT_EQ(admission.authorizedCount(device), count) << device;
    EXPECT_EQ(admission.size(), shareCase.size);
    // Whatever gave way no longer counts: its place is free for another.
    EXPECT_EQ(admission.unauthorizedCount("10.0.0.1") + [&] {
        std::size_t all = 0;
        for (const auto& device : {"phone", "tablet"}) all += admission.authorizedCount(device);
        return all;
    }(), admission.size());
}

using Op = ShareStep::Op;
const ShareStep admitA{Op::admit, "a"}, admitB{Op::admit, "b"}, admitC{Op::admit, "c"};

INSTANTIATE_TEST_SUITE_P(
    Shares, DeviceShareTest,
    ::testing::Values(
        ShareCase{"WithinItsShareNothingGivesWay",
                  {admitA, admitB, {Op::authorize, "a", "phone"}, {Op::authorize, "b", "phone"}},
                  {{"phone", 2}},
                  2},
        ShareCase{"OverItsShareItsOldestGivesWay",
                  {admitA, admitB, admitC, {Op::authorize, "a", "phone"}, {Op::authorize, "b", "phone"},
                   {Op::authorize, "c", "phone", "a"}},
                  {{"phone", 2}},
                  2},
        ShareCase{"TheConnectionInUseNeverGivesWayToItselfThoughItIsTheOldest",
                  {admitA, admitB, admitC, {Op::authorize, "b", "phone"}, {Op::authorize, "c", "phone"},
                   {Op::authorize, "a", "phone", "b"}},
                  {{"phone", 2}},
                  2},
        ShareCase{"AnotherDevicesConnectionsAreNotInItsShare",
                  {admitA, admitB, admitC, {Op::authorize, "a", "phone"}, {Op::authorize, "b", "phone"},
                   {Op::authorize, "c", "tablet"}},
                  {{"phone", 2}, {"tablet", 1}},
                  3},
        ShareCase{"AuthorizingTheSameConnectionAgainChangesNothing",
                  {admitA, admitB, admitC, {Op::authorize, "a", "phone"}, {Op::authorize, "b", "phone"},
                   {Op::authorize, "b", "phone"}, {Op::authorize, "a", "phone"}},
                  {{"phone", 2}},
                  3},
        ShareCase{"AClosedConnectionLeavesItsDevicesShare",
                  {admitA, admitB, admitC, {Op::authorize, "a", "phone"}, {Op::authorize, "b", "phone"},
                   {Op::release, "a"}, {Op::authorize, "c", "phone"}},
                  {{"phone", 2}},
                  2},
        ShareCase{"AConnectionAuthorizedByAnotherTokenMovesToThatDevice",
                  {admitA, admitB, admitC, {Op::authorize, "a", "phone"}, {Op::authorize, "b", "tablet"},
                   {Op::authorize, "c", "tablet"}, {Op::authorize, "a", "tablet", "b"}},
                  {{"phone", 0}, {"tablet", 2}},
                  2}),
    [](const auto& info) { return info.param.name; });

// Each step admits a new connection of `device` (from a host of its own) and authorizes it for
// its request.
struct FairStep {
    std::string device;
    // What gave its place up: a connection named by its device and its number among that
    // device's ("A1" is A's first), "refused" for the new one itself, empty for none.
    std::string gives;
    velkin::api::DeviceRequestKind request = velkin::api::DeviceRequestKind::other;
};

struct FairCase {
    std::string name;
    std::vector<FairStep> steps;
    std::map<std::string, std::size_t> held;
};

void PrintTo(const FairCase& fairCase, std::ostream* out) { *out << fairCase.name; }

class DeviceFairShareTest : public ::testing::TestWithParam<FairCase> {};

constexpr auto poll = velkin::api::DeviceRequestKind::longPoll;

TEST_P(DeviceFairShareTest, DevicesHoldingPlacesShareThemEvenly) {
    // Five places for the devices, one left for a connection on its way; four per device.
    DeviceAdmission admission({.places = 6, .hostShare = 16, .deviceShare = 4, .devicePlaces = 5});
    std::unordered_map<Ticket, std::string> names;
    std::map<std::string, int> numbers;
    int host = 0;
    for (const auto& step : GetParam().steps) {
        auto place = admission.admit(peerOf("10.0." + std::to_string(++host) + ".1"));
        ASSERT_FALSE(place.displaced) << host;
        auto name = step.device + std::to_string(++numbers[step.device]);
        names[place.ticket] = name;
        auto placed = admission.authorize(place.ticket, step.device, step.request);
        EXPECT_EQ(placed.refused ? "refused" : placed.displaced ? names.at(*placed.displaced) : "", step.gives) << name;
        EXPECT_LE(admission.authorizedCount(), 5u) << name;
    }
    for (const auto& [device, count] : GetParam().held) EXPECT_EQ(admission.authorizedCount(device), count) << device;
    EXPECT_EQ(admission.size(), admission.authorizedCount());
}

INSTANTIATE_TEST_SUITE_P(
    Shares, DeviceFairShareTest,
    ::testing::Values(
        FairCase{"TheDeviceHoldingTheMostGivesItsOldestToAnother",
                 {{"A"}, {"A"}, {"A"}, {"A"}, {"B"}, {"B", "A1"}},
                 {{"A", 3}, {"B", 2}}},
        FairCase{"ADeviceHoldingNoMoreThanTheNewcomersGivesNothingAndTheNewcomerItsOwnOldest",
                 {{"A"}, {"A"}, {"A"}, {"A"}, {"B"}, {"B", "A1"}, {"B", "B1"}, {"A", "A2"}},
                 {{"A", 3}, {"B", 2}}},
        FairCase{"AShareShrinksAsMoreDevicesHoldPlaces",
                 {{"A"}, {"A"}, {"A"}, {"A"}, {"B"}, {"C", "A1"}, {"D", "A2"}, {"E", "A3"}},
                 {{"A", 1}, {"B", 1}, {"C", 1}, {"D", 1}, {"E", 1}}},
        FairCase{"AmongDevicesHoldingAsManyTheOneHoldingTheOldestGivesWay",
                 {{"A"}, {"B"}, {"A"}, {"B"}, {"C"}, {"D", "A1"}, {"E", "B1"}},
                 {{"A", 1}, {"B", 1}, {"C", 1}, {"D", 1}, {"E", 1}}},
        FairCase{"AFirstConnectionFindingEveryDeviceHoldingOneIsRefused",
                 {{"A"}, {"B"}, {"C"}, {"D"}, {"E"}, {"F", "refused"}, {"A", "A1"}},
                 {{"A", 1}, {"B", 1}, {"F", 0}}},
        FairCase{"ALongPollNeverTakesThePlaceOfALongPollOfItsOwnDevice",
                 {{"A", "", poll}, {"A", "", poll}, {"A", "", poll}, {"A", "", poll}, {"A", "refused", poll},
                  {"A", "A1"}, {"B", "", poll}, {"B", "A2", poll}, {"A", "refused", poll}},
                 {{"A", 3}, {"B", 2}}},
        FairCase{"ALongPollTakesTheOldestPlaceOfItsOwnDeviceFromARequestThatIsNone",
                 {{"A"}, {"A", "", poll}, {"A", "", poll}, {"A", "", poll}, {"A", "A1", poll}},
                 {{"A", 4}}}),
    [](const auto& info) { return info.param.name; });

TEST(DeviceGroupTest, AnIPv4HostIsInItsSlash24AndAnIPv6HostInItsSlash48) {
    struct Case {
        std::string address, group;
    };
    const std::vector<Case> cases = {
        {"127.0.0.2", "127.0.0.0/24"},
        {"127.0.1.255", "127.0.1.0/24"},
        {"::ffff:127.0.1.9", "127.0.1.0/24"},
        {"::ffff:203.0.113.9", "203.0.113.0/24"},
        {"2001:db8:1:2::1", "2001:db8:1::/48"},
        {"2001:db8:1:ffff:ffff:ffff:ffff:ffff", "2001:db8:1::/48"},
        {"2001:db8:2::1", "2001:db8:2::/48"},
        {"::1", "::/48"},
        {"not an address", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(velkin::access::deviceGroup(c.address), c.group) << c.address;
}

}  // namespace
