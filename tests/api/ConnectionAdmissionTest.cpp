// Who gets a place in the device connection table while strangers try to hold every place,
// played out on a simulated clock of milliseconds: strangers open connections at a steady
// rate from their hosts in turn, which live 15 s unless displaced; paired devices, each on
// its host, each keep a long poll and ask once a second, their connection authorized once
// its handshake and head are through, retrying 200 ms after losing it.

#include "core/api/ConnectionAdmission.h"

#include <algorithm>

#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include "core/access/LocalNetworkController.h"

namespace {

using velkin::api::ConnectionAdmission;
using Ticket = ConnectionAdmission::Ticket;
constexpr auto poll = velkin::api::DeviceRequestKind::longPoll;

// The tables of these cases are the daemon's for an open-file limit: 48 places for the
// devices and U for connections on their way, U = 100 unless a case says otherwise, so a
// connection keeps its place for at least 100 / r seconds.
constexpr std::uint64_t openFileLimitOfU100 = 456;

ConnectionAdmission::Limits limitsOf(std::uint64_t openFileLimit) {
    return velkin::access::LocalNetworkController::admissionLimits(openFileLimit);
}

struct Arrangement {
    std::string name;
    // The hosts the strangers come from, in turn, and the host of each device.
    std::vector<std::string> flood;
    std::vector<std::string> devices;
    int strangersPerSecond;
    // Each device's long polls (the first `polls.size()` devices), and how many devices ask
    // once a second.
    std::vector<int> polls;
    int askers;
    // A connection's handshake and head: about two round trips.
    int handshakeMs;
    std::uint64_t openFileLimit = openFileLimitOfU100;
};

// `prefix` + n + `suffix` for n from 1 to `count`: hosts of one network ("192.0.2.", 5, ""),
// or a host in each of many ("198.18.", 64, ".1").
std::vector<std::string> hostsOf(const std::string& prefix, int count, const std::string& suffix = "") {
    std::vector<std::string> hosts;
    for (int n = 1; n <= count; ++n) hosts.push_back(prefix + std::to_string(n) + suffix);
    return hosts;
}

std::vector<std::string> times(int count, const std::string& host) {
    return std::vector<std::string>(static_cast<std::size_t>(count), host);
}

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

void PrintTo(const Arrangement& arrangement, std::ostream* out) { *out << arrangement.name; }

struct Outcome {
    int requests = 0, answered = 0, withinThreeTries = 0;
    // Poll connections that lost their place before their head.
    int pollsLost = 0;
};

Outcome play(const Arrangement& arrangement) {
    const auto limits = limitsOf(arrangement.openFileLimit);
    ConnectionAdmission admission(limits);
    constexpr int never = 1 << 30, endAt = 20000;
    struct Poll {
        std::optional<Ticket> ticket;
        int retryAt = 0;
        // Parked: answered at its time-out.
        int answerAt = never;
    };
    struct Request {
        std::optional<Ticket> ticket;
        int dueAt = 0;
        int askedAt = 0;
        int tries = 0;
    };
    // A device's connection on its way: whose, and when its handshake and head are through.
    struct Waiting {
        std::size_t device;
        std::optional<std::size_t> poll;  // none: the device's request
        int throughAt;
    };
    const auto devices = std::max(arrangement.polls.size(), static_cast<std::size_t>(arrangement.askers));
    if (arrangement.devices.size() != devices || arrangement.flood.empty()) {
        ADD_FAILURE() << "every device needs a host, and the flood one at least";
        return {};
    }
    std::vector<std::vector<Poll>> polls(devices);
    for (std::size_t d = 0; d < arrangement.polls.size(); ++d) polls[d].resize(static_cast<std::size_t>(arrangement.polls[d]));
    std::vector<Request> requests(static_cast<std::size_t>(arrangement.askers));
    for (std::size_t d = 0; d < requests.size(); ++d) requests[d].dueAt = 2000 + static_cast<int>(d * 997 % 1000);
    // Opened at; in admission order, so also in order of opening.
    std::map<Ticket, int> strangers;
    std::map<Ticket, Waiting> waiting;
    Outcome outcome;

    auto settle = [&](Request& request, bool answered, int now) {
        ++outcome.requests;
        outcome.answered += answered;
        outcome.withinThreeTries += answered && request.tries <= 3;
        request = {std::nullopt, std::max(request.askedAt + 1000, now), 0, 0};
    };
    auto failed = [&](Request& request, int now) {
        request.ticket.reset();
        if (request.tries >= 6) return settle(request, false, now);
        request.dueAt = now + 200;
    };
    // The connection holding `ticket` gave its place up; it closes.
    auto lost = [&](Ticket ticket, int now) {
        if (strangers.erase(ticket)) return;
        if (auto found = waiting.find(ticket); found != waiting.end()) {
            auto [device, poll, throughAt] = found->second;
            waiting.erase(found);
            if (!poll) return failed(requests[device], now);
            ++outcome.pollsLost;
            polls[device][*poll] = {std::nullopt, now + 200};
            return;
        }
        // A parked poll that gave way to its own device or another: answered at once, it
        // polls again.
        for (auto& own : polls)
            for (auto& held : own)
                if (held.ticket == ticket) held = {std::nullopt, now + 1};
    };
    auto open = [&](std::size_t device, std::optional<std::size_t> poll, int now) {
        auto place = admission.admit(arrangement.devices[device]);
        if (place.displaced) lost(*place.displaced, now);
        waiting[place.ticket] = {device, poll, now + arrangement.handshakeMs};
        return place.ticket;
    };

    double strangersDue = 0;
    std::size_t nextHost = 0;
    for (int now = 0; now < endAt; ++now) {
        for (strangersDue += arrangement.strangersPerSecond / 1000.0; strangersDue >= 1; --strangersDue) {
            auto place = admission.admit(arrangement.flood[nextHost++ % arrangement.flood.size()]);
            if (place.displaced) lost(*place.displaced, now);
            strangers[place.ticket] = now;
        }
        while (!strangers.empty() && now - strangers.begin()->second >= 15000) {
            admission.release(strangers.begin()->first);
            strangers.erase(strangers.begin());
        }
        for (std::size_t d = 0; d < devices; ++d) {
            for (std::size_t p = 0; p < polls[d].size(); ++p) {
                auto& held = polls[d][p];
                if (held.ticket && held.answerAt <= now) {
                    admission.release(*held.ticket);
                    held = {std::nullopt, now};
                }
                if (!held.ticket && held.retryAt <= now) held = {open(d, p, now), never, never};
            }
        }
        for (std::size_t d = 0; d < requests.size(); ++d) {
            auto& request = requests[d];
            if (request.ticket || request.dueAt > now || (request.tries == 0 && now >= endAt - 3000)) continue;
            if (request.tries++ == 0) request.askedAt = now;
            request.ticket = open(d, std::nullopt, now);
        }
        // Handshakes and heads through: the devices' tokens authorize them.
        for (auto it = waiting.begin(); it != waiting.end();) {
            if (it->second.throughAt > now) {
                ++it;
                continue;
            }
            auto [ticket, through] = *it;
            it = waiting.erase(it);
            auto placed = admission.authorize(ticket, "device " + std::to_string(through.device),
                                              through.poll ? poll : velkin::api::DeviceRequestKind::other);
            if (placed.displaced) lost(*placed.displaced, now);
            if (through.poll) {
                // Refused, a poll comes back after the second its refusal names.
                auto& held = polls[through.device][*through.poll];
                held = placed.refused ? Poll{std::nullopt, now + 1000} : Poll{ticket, never, now + 10000};
                continue;
            }
            // Answered, the request's connection closes.
            auto& request = requests[through.device];
            if (placed.refused) {
                failed(request, now);
                continue;
            }
            admission.release(ticket);
            settle(request, true, now);
        }
        EXPECT_LE(admission.size(), limits.places);
        EXPECT_LE(admission.authorizedCount(), limits.devicePlaces);
    }
    return outcome;
}

class ConnectionAdmissionArrangementTest : public ::testing::TestWithParam<Arrangement> {};

// U / r at least the handshake: every request is answered at its first try, whoever floods.
TEST_P(ConnectionAdmissionArrangementTest, EveryRequestIsAnsweredWhenTheHandshakeFitsInUOverR) {
    const auto& arrangement = GetParam();
    // r counts every arrival, the devices' own too: each asking device's request, and its
    // poll, which gives its place up to the request when the devices hold all theirs.
    const double r = arrangement.strangersPerSecond + 2.0 * arrangement.askers;
    const auto limits = limitsOf(arrangement.openFileLimit);
    ASSERT_GE(1000.0 * static_cast<double>(limits.places - limits.devicePlaces) / r, arrangement.handshakeMs);
    auto outcome = play(arrangement);
    EXPECT_GE(outcome.requests, arrangement.askers * 14);
    EXPECT_EQ(outcome.answered, outcome.requests);
    EXPECT_EQ(outcome.withinThreeTries, outcome.requests);
    EXPECT_EQ(outcome.pollsLost, 0);
}

std::vector<int> pollsOf(int devices) { return std::vector<int>(static_cast<std::size_t>(devices), 1); }

// Hosts of the cases: a device alone, a household of five in one /24 (a host each) and one of
// five behind one address; floods from their hosts, from other hosts of their networks and
// from hosts of other networks.
const std::string alone = "192.0.2.1", household = "203.0.113.7";
const auto slash24 = hostsOf("198.51.100.", 5), slash24Of16 = hostsOf("198.51.100.", 16),
           slash24Of48 = hostsOf("198.51.100.", 48);
const auto eightOfTheSlash24 = hostsOf("198.51.100.", 8, "0"), sixteenSlash24s = hostsOf("198.18.", 16, ".1"),
           sixtyFourSlash24s = hostsOf("198.18.", 64, ".1"), oneHundredAndTwentyEightSlash24s = hostsOf("198.19.", 128, ".1"),
           sixtyFourSlash48s = hostsOf("2001:db8:", 64, ":1::/64");
const auto elsewhere = std::vector<std::string>{"233.252.0.1"};

INSTANTIATE_TEST_SUITE_P(
    Arrangements, ConnectionAdmissionArrangementTest,
    ::testing::Values(
        // 150 ms round trips at 400 strangers a second: 250 ms in place, 200 needed.
        Arrangement{"OneDeviceAgainstOneAddress", elsewhere, {alone}, 400, pollsOf(1), 1, 200},
        Arrangement{"OneDeviceAgainstItsOwnAddress", {alone}, {alone}, 400, pollsOf(1), 1, 200},
        Arrangement{"HouseholdOfFiveInOneSlash24AgainstEightHostsOfIt", eightOfTheSlash24, slash24, 400, pollsOf(5), 5,
                    200},
        Arrangement{"HouseholdOfFiveInOneSlash24AgainstSixtyFourSlash24s", sixtyFourSlash24s, slash24, 400, pollsOf(5), 5,
                    200},
        Arrangement{"SixteenDevicesInOneSlash24AgainstSixteenSlash24s", sixteenSlash24s, slash24Of16, 400, pollsOf(16),
                    16, 200},
        Arrangement{"FortyEightDevicesAgainstSixteenSlash24s", sixteenSlash24s, slash24Of48, 300, pollsOf(48), 48, 200},
        Arrangement{"HouseholdBehindOneAddressAgainstThatAddress", {household}, times(5, household), 400, pollsOf(5), 5,
                    200},
        Arrangement{"DevicesOnDifferentNetworksAgainstIPv6Slash48sOfOneSlash42", sixtyFourSlash48s,
                    hostsOf("2001:db8:ff", 5, "::/64"), 400, pollsOf(5), 5, 200},
        Arrangement{"ThreeDevicesHoldingEveryDevicePlaceWithPollsAndAFourthAsking", sixtyFourSlash24s,
                    hostsOf("198.51.100.", 4), 400, {16, 16, 16, 1}, 4, 200},
        // 20 ms round trips at 1,000 a second: 100 ms in place, 40 needed.
        Arrangement{"HouseholdOfFiveAgainstOneHundredAndTwentyEightSlash24sFast", oneHundredAndTwentyEightSlash24s,
                    slash24, 1000, pollsOf(5), 5, 40},
        Arrangement{"HouseholdBehindOneAddressAgainstThatAddressFast", {household}, times(5, household), 1000,
                    pollsOf(5), 5, 40},
        // The table at the default limit, U = 1,024: 150 ms round trips at 3,000 a second from
        // hosts each holding no more than their share, 338 ms in place.
        Arrangement{"ElevenDevicesAgainstTwoHundredAndFiftyHostsAtTheDefaultLimit", hostsOf("198.18.1.", 250),
                    std::vector<std::string>{alone} + slash24 + times(5, household), 3000, pollsOf(11), 11, 300,
                    1 << 20}),
    [](const auto& info) { return info.param.name; });

// One host holding more than its share gives up only its own connections, so whatever its
// rate it never pushes out a device on another host: every request is answered at its first
// try, at every open-file limit (U = 22, 128, 384 and 1,024) and round trip (20, 150 and
// 600 ms), though U / r is far below the handshake.
class ConnectionAdmissionOneHostTest : public ::testing::TestWithParam<Arrangement> {};

TEST_P(ConnectionAdmissionOneHostTest, ShutsOutNoDeviceOfAnotherHostAtAnyRate) {
    const auto& arrangement = GetParam();
    auto outcome = play(arrangement);
    // A device asks again a second after it last asked, or once it was answered when that
    // took longer.
    EXPECT_GE(outcome.requests, arrangement.askers * 14 * 1000 / std::max(1000, arrangement.handshakeMs));
    EXPECT_EQ(outcome.answered, outcome.requests);
    EXPECT_EQ(outcome.withinThreeTries, outcome.requests);
    EXPECT_EQ(outcome.pollsLost, 0);
}

// The devices of the flood matrix: one alone, five in one /24 and five behind one address,
// each with a long poll; the flood from a host of another network or of the devices' /24.
const auto elevenDevices = std::vector<std::string>{alone} + slash24 + times(5, household);
const auto hostOfTheirSlash24 = std::vector<std::string>{"198.51.100.200"};
constexpr std::uint64_t hardLimit300 = 300, hardLimit512 = 512, hardLimit1024 = 1024, defaultLimit = 1 << 20;

INSTANTIATE_TEST_SUITE_P(
    Arrangements, ConnectionAdmissionOneHostTest,
    ::testing::Values(
        Arrangement{"U22At2000PerSecond150ms", elsewhere, elevenDevices, 2000, pollsOf(11), 11, 300, hardLimit300},
        Arrangement{"U22At20000PerSecond600msFromTheirSlash24", hostOfTheirSlash24, elevenDevices, 20000, pollsOf(11),
                    11, 1200, hardLimit300},
        Arrangement{"U128At2000PerSecond150ms", elsewhere, elevenDevices, 2000, pollsOf(11), 11, 300, hardLimit512},
        Arrangement{"U128At20000PerSecond20ms", hostOfTheirSlash24, elevenDevices, 20000, pollsOf(11), 11, 40,
                    hardLimit512},
        Arrangement{"U384At5000PerSecond150ms", elsewhere, elevenDevices, 5000, pollsOf(11), 11, 300, hardLimit1024},
        Arrangement{"U384At20000PerSecond150msFromTheirSlash24", hostOfTheirSlash24, elevenDevices, 20000, pollsOf(11),
                    11, 300, hardLimit1024},
        Arrangement{"U1024At10000PerSecond600ms", elsewhere, elevenDevices, 10000, pollsOf(11), 11, 1200, defaultLimit},
        Arrangement{"U1024At20000PerSecond600msFromTheirSlash24", hostOfTheirSlash24, elevenDevices, 20000,
                    pollsOf(11), 11, 1200, defaultLimit}),
    [](const auto& info) { return info.param.name; });

// The bound is the guarantee and no more: a handshake longer than U / r is overtaken by U
// newer connections before its head, whoever they are.
TEST(ConnectionAdmissionTest, AHandshakeLongerThanUOverRNeverGetsThrough) {
    auto outcome = play({"Beyond", sixtyFourSlash24s, {alone}, 1000, {}, 1, 150});
    EXPECT_GE(outcome.requests, 2);
    EXPECT_EQ(outcome.answered, 0);
}

TEST(ConnectionAdmissionTest, AConnectionGivesWayOnlyAfterAtLeastUNewerOnes) {
    // Eight places, three for devices: U = 5. With the devices holding `authorized` places,
    // a connection keeps its place through `kept` newer arrivals and gives way at the next,
    // whether all come from hosts within their share or all from the watched one's host.
    struct Case {
        std::size_t authorized;
        int kept;
    };
    for (auto oneHost : {false, true}) {
        for (auto [authorized, kept] : {Case{3, 4}, Case{1, 6}, Case{0, 7}}) {
            ConnectionAdmission admission({.places = 8, .hostShare = 1, .deviceShare = 8, .devicePlaces = 3});
            int arrivals = 0;
            auto admit = [&] { return admission.admit(oneHost ? "192.0.2.1" : "192.0.2." + std::to_string(++arrivals)); };
            for (std::size_t i = 0; i < 8; ++i) {
                auto ticket = admit().ticket;
                if (i < authorized) admission.authorize(ticket, "phone");
            }
            auto watched = admit();
            ASSERT_TRUE(watched.displaced) << authorized;
            for (int newer = 1; newer <= kept; ++newer)
                EXPECT_NE(admit().displaced, watched.ticket) << oneHost << ", " << authorized << ": " << newer;
            EXPECT_EQ(admit().displaced, watched.ticket) << oneHost << ", " << authorized;
            EXPECT_EQ(admission.authorizedCount("phone"), authorized);
        }
    }
}

TEST(ConnectionAdmissionTest, AHostOverItsShareGivesUpItsOwnOldestAndTheLargestFirst) {
    // Six places, one for devices, U = 5, and a share of two.
    ConnectionAdmission admission({.places = 6, .hostShare = 2, .deviceShare = 4, .devicePlaces = 1});
    admission.admit("192.0.2.1");
    auto flood = [&] { return admission.admit("198.51.100.1"); };
    std::vector<Ticket> flooding;
    for (int i = 0; i < 5; ++i) {
        auto place = flood();
        EXPECT_FALSE(place.displaced) << i;
        flooding.push_back(place.ticket);
    }
    // However many more the flooding host opens, each takes the place of its own oldest,
    // never the phone's, the oldest of all.
    for (int i = 0; i < 100; ++i) {
        auto place = flood();
        ASSERT_EQ(place.displaced, flooding.front()) << i;
        flooding.erase(flooding.begin());
        flooding.push_back(place.ticket);
    }
    EXPECT_EQ(admission.unauthorizedCount("192.0.2.1"), 1u);
    EXPECT_EQ(admission.unauthorizedCount("198.51.100.1"), 5u);

    // A second host over its share: the one holding the most gives way, whoever arrives.
    auto second = admission.admit("198.51.100.2");
    EXPECT_EQ(second.displaced, flooding.front());
    flooding.erase(flooding.begin());
    auto third = admission.admit("198.51.100.2");
    EXPECT_EQ(third.displaced, flooding.front());
    flooding.erase(flooding.begin());
    EXPECT_EQ(admission.admit("198.51.100.2").displaced, flooding.front());
    EXPECT_EQ(admission.unauthorizedCount("198.51.100.1"), 2u);
    EXPECT_EQ(admission.unauthorizedCount("198.51.100.2"), 3u);
    // Now it holds the most: its own oldest goes.
    EXPECT_EQ(admission.admit("198.51.100.1").displaced, second.ticket);
    EXPECT_EQ(admission.unauthorizedCount("192.0.2.1"), 1u);

    // Every host within its share: the oldest of all gives way, the phone's.
    ConnectionAdmission spread({.places = 6, .hostShare = 2, .deviceShare = 4, .devicePlaces = 1});
    auto first = spread.admit("192.0.2.1").ticket;
    for (int i = 1; i <= 5; ++i) spread.admit("198.51.100." + std::to_string(i));
    EXPECT_EQ(spread.admit("198.51.100.6").displaced, first);
    // Authorized, a connection leaves its host's count.
    auto held = spread.admit("198.51.100.2").ticket;
    EXPECT_EQ(spread.unauthorizedCount("198.51.100.2"), 2u);
    spread.authorize(held, "phone");
    EXPECT_EQ(spread.unauthorizedCount("198.51.100.2"), 1u);
}

TEST(ConnectionAdmissionTest, TheOldestUnauthorizedConnectionAnywhereGivesWay) {
    // Hosts of three networks, none over its share.
    ConnectionAdmission admission({.places = 4, .hostShare = 2, .deviceShare = 16, .devicePlaces = 3});
    const std::string a = "192.0.2.1", b = "198.51.100.1", c = "203.0.113.1";
    auto a1 = admission.admit(a).ticket;
    auto b1 = admission.admit(b).ticket;
    auto a2 = admission.admit(a).ticket;
    auto b2 = admission.admit(b).ticket;
    // Authorized, the oldest connection no longer gives way and keeps its place.
    admission.authorize(a1, "phone");

    // Newcomers take the places of the oldest unauthorized, passing over the authorized a1,
    // from whatever networks they and the others came.
    auto a3 = admission.admit(a);
    EXPECT_EQ(a3.displaced, b1);
    auto b3 = admission.admit(b);
    EXPECT_EQ(b3.displaced, a2);
    auto c1 = admission.admit(c);
    EXPECT_EQ(c1.displaced, b2);
    auto c2 = admission.admit(c);
    EXPECT_EQ(c2.displaced, a3.ticket);
    EXPECT_EQ(admission.size(), 4u);

    // A displaced connection closing later frees nothing.
    admission.release(b1);
    EXPECT_EQ(admission.size(), 4u);
    EXPECT_EQ(admission.admit(a).displaced, b3.ticket);
    EXPECT_EQ(admission.authorizedCount("phone"), 1u);
    EXPECT_EQ(admission.unauthorizedCount(), 3u);
}

TEST(ConnectionAdmissionTest, AuthorizedConnectionsAreNeverDisplacedByStrangersAndOneHostMayFillTheRest) {
    // The devices hold three of the four places; strangers take the last from one another,
    // the phone's own host's too.
    ConnectionAdmission full({.places = 4, .hostShare = 1, .deviceShare = 4, .devicePlaces = 3});
    const std::string phone = "192.0.2.1";
    for (int i = 0; i < 3; ++i) {
        auto placed = full.authorize(full.admit(phone).ticket, "phone");
        EXPECT_FALSE(placed.displaced || placed.refused) << i;
    }
    auto stranger = full.admit(phone);
    EXPECT_FALSE(stranger.displaced);
    auto newcomer = full.admit("198.51.100.1");
    EXPECT_EQ(newcomer.displaced, stranger.ticket);
    EXPECT_EQ(full.admit(phone).displaced, newcomer.ticket);
    EXPECT_EQ(full.authorizedCount("phone"), 3u);

    // With room, nothing gives way, however far one host is over its share: a household
    // behind one address opens several at once, and its connections go only once every place
    // is taken, its own oldest first.
    ConnectionAdmission roomy({.places = 8, .hostShare = 2, .deviceShare = 8, .devicePlaces = 7});
    for (int i = 0; i < 8; ++i) EXPECT_FALSE(roomy.admit(phone).displaced) << i;
    EXPECT_EQ(roomy.unauthorizedCount(), 8u);
    EXPECT_EQ(roomy.unauthorizedCount(phone), 8u);
    EXPECT_TRUE(roomy.admit(phone).displaced);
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
    // Room for all: only the devices' shares of 2 act.
    ConnectionAdmission admission({.places = 8, .hostShare = 8, .deviceShare = 2, .devicePlaces = 7});
    std::unordered_map<std::string, Ticket> tickets;
    std::unordered_map<Ticket, std::string> names;
    for (const auto& step : shareCase.steps) {
        switch (step.op) {
        case Op::admit: {
            auto place = admission.admit("192.0.2.1");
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
    EXPECT_EQ(admission.unauthorizedCount() + [&] {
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

// Each step admits a new connection of `device` and authorizes it for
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

TEST_P(DeviceFairShareTest, DevicesHoldingPlacesShareThemEvenly) {
    // Five places for the devices, one left for a connection on its way; four per device.
    ConnectionAdmission admission({.places = 6, .hostShare = 6, .deviceShare = 4, .devicePlaces = 5});
    std::unordered_map<Ticket, std::string> names;
    std::map<std::string, int> numbers;
    for (const auto& step : GetParam().steps) {
        auto place = admission.admit("192.0.2.1");
        ASSERT_FALSE(place.displaced) << step.device;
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

}  // namespace
