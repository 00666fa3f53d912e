// Who gets a place in the device connection table while strangers try to hold every place,
// played out on a simulated clock of milliseconds: strangers open connections at a steady
// rate that live 15 s unless displaced; paired devices each keep a long poll and ask once a
// second, their connection authorized once its handshake and head are through, retrying
// 200 ms after losing it.

#include "core/access/DeviceAdmission.h"

#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

namespace {

using velkin::access::DeviceAdmission;
using Ticket = DeviceAdmission::Ticket;
constexpr auto poll = velkin::api::DeviceRequestKind::longPoll;

// The table of these cases: 48 places for the devices and U = 100 for connections on their
// way, so a connection keeps its place for at least 100 / r seconds.
constexpr std::size_t devicePlaces = 48, unauthorizedPlaces = 100;

struct Arrangement {
    std::string name;
    // Where the strangers come from and where the devices are. The rule looks at neither: a
    // case per arrangement shows that none of them changes the answer.
    std::string flood;
    std::string devices;
    int strangersPerSecond;
    // Each device's long polls (the first `polls.size()` devices), and how many devices ask
    // once a second.
    std::vector<int> polls;
    int askers;
    // A connection's handshake and head: about two round trips.
    int handshakeMs;
};

void PrintTo(const Arrangement& arrangement, std::ostream* out) { *out << arrangement.name; }

struct Outcome {
    int requests = 0, answered = 0, withinThreeTries = 0;
    // Poll connections that lost their place before their head.
    int pollsLost = 0;
};

Outcome play(const Arrangement& arrangement) {
    DeviceAdmission admission({.places = devicePlaces + unauthorizedPlaces, .deviceShare = 16, .devicePlaces = devicePlaces});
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
    std::vector<std::vector<Poll>> polls(devices);
    for (std::size_t d = 0; d < arrangement.polls.size(); ++d) polls[d].resize(static_cast<std::size_t>(arrangement.polls[d]));
    std::vector<Request> requests(static_cast<std::size_t>(arrangement.askers));
    for (std::size_t d = 0; d < requests.size(); ++d) requests[d].dueAt = 2000 + static_cast<int>(d * 997 % 1000);
    std::unordered_map<Ticket, int> strangers;  // opened at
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
        auto place = admission.admit();
        if (place.displaced) lost(*place.displaced, now);
        waiting[place.ticket] = {device, poll, now + arrangement.handshakeMs};
        return place.ticket;
    };

    double strangersDue = 0;
    for (int now = 0; now < endAt; ++now) {
        for (strangersDue += arrangement.strangersPerSecond / 1000.0; strangersDue >= 1; --strangersDue) {
            auto place = admission.admit();
            if (place.displaced) lost(*place.displaced, now);
            strangers[place.ticket] = now;
        }
        std::erase_if(strangers, [&](const auto& held) {
            if (now - held.second < 15000) return false;
            admission.release(held.first);
            return true;
        });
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
        EXPECT_LE(admission.size(), devicePlaces + unauthorizedPlaces);
        EXPECT_LE(admission.authorizedCount(), devicePlaces);
    }
    return outcome;
}

class DeviceAdmissionArrangementTest : public ::testing::TestWithParam<Arrangement> {};

// U / r at least the handshake: every request is answered at its first try, whoever floods.
TEST_P(DeviceAdmissionArrangementTest, EveryRequestIsAnsweredWhenTheHandshakeFitsInUOverR) {
    const auto& arrangement = GetParam();
    // r counts every arrival, the devices' own too: each asking device's request, and its
    // poll, which gives its place up to the request when the devices hold all theirs.
    const double r = arrangement.strangersPerSecond + 2.0 * arrangement.askers;
    ASSERT_GE(1000.0 * unauthorizedPlaces / r, arrangement.handshakeMs);
    auto outcome = play(arrangement);
    EXPECT_GE(outcome.requests, arrangement.askers * 14);
    EXPECT_EQ(outcome.answered, outcome.requests);
    EXPECT_EQ(outcome.withinThreeTries, outcome.requests);
    EXPECT_EQ(outcome.pollsLost, 0);
}

std::vector<int> pollsOf(int devices) { return std::vector<int>(static_cast<std::size_t>(devices), 1); }

INSTANTIATE_TEST_SUITE_P(
    Arrangements, DeviceAdmissionArrangementTest,
    ::testing::Values(
        // 150 ms round trips at 400 strangers a second: 250 ms in place, 200 needed.
        Arrangement{"OneDeviceAgainstOneAddress", "one address", "one", 400, pollsOf(1), 1, 200},
        Arrangement{"OneDeviceAgainstItsOwnAddress", "the device's address", "one", 400, pollsOf(1), 1, 200},
        Arrangement{"HouseholdOfFiveInOneSlash24AgainstEightHostsOfIt", "8 hosts of its /24", "5 in one /24", 400,
                    pollsOf(5), 5, 200},
        Arrangement{"HouseholdOfFiveInOneSlash24AgainstSixtyFourSlash24s", "64 other /24s", "5 in one /24", 400,
                    pollsOf(5), 5, 200},
        Arrangement{"SixteenDevicesInOneSlash24AgainstSixteenSlash24s", "16 other /24s", "16 in one /24", 400,
                    pollsOf(16), 16, 200},
        Arrangement{"FortyEightDevicesAgainstSixteenSlash24s", "16 other /24s", "48 in one /24", 300, pollsOf(48),
                    48, 200},
        Arrangement{"HouseholdBehindOneAddressAgainstThatAddress", "the household's address", "5 behind one address",
                    400, pollsOf(5), 5, 200},
        Arrangement{"DevicesOnDifferentNetworksAgainstIPv6Slash48sOfOneSlash42", "64 /48s of one /42",
                    "5 on 5 networks", 400, pollsOf(5), 5, 200},
        Arrangement{"ThreeDevicesHoldingEveryDevicePlaceWithPollsAndAFourthAsking", "64 other /24s",
                    "3 with 16 polls, a 4th asking", 400, {16, 16, 16, 1}, 4, 200},
        // 20 ms round trips at 1,000 a second: 100 ms in place, 40 needed.
        Arrangement{"HouseholdOfFiveAgainstOneHundredAndTwentyEightSlash24sFast", "128 other /24s", "5 in one /24",
                    1000, pollsOf(5), 5, 40},
        Arrangement{"HouseholdBehindOneAddressAgainstThatAddressFast", "the household's address",
                    "5 behind one address", 1000, pollsOf(5), 5, 40}),
    [](const auto& info) { return info.param.name; });

// The bound is the guarantee and no more: a handshake longer than U / r is overtaken by U
// newer connections before its head, whoever they are.
TEST(DeviceAdmissionTest, AHandshakeLongerThanUOverRNeverGetsThrough) {
    auto outcome = play({"Beyond", "64 other /24s", "one", 1000, {}, 1, 150});
    EXPECT_GE(outcome.requests, 2);
    EXPECT_EQ(outcome.answered, 0);
}

TEST(DeviceAdmissionTest, AConnectionGivesWayOnlyAfterAtLeastUNewerOnes) {
    // Eight places, three for devices: U = 5. With the devices holding `authorized` places,
    // a connection keeps its place through `kept` newer arrivals and gives way at the next.
    struct Case {
        std::size_t authorized;
        int kept;
    };
    for (auto [authorized, kept] : {Case{3, 4}, Case{1, 6}, Case{0, 7}}) {
        DeviceAdmission admission({.places = 8, .deviceShare = 8, .devicePlaces = 3});
        for (std::size_t i = 0; i < 8; ++i) {
            auto ticket = admission.admit().ticket;
            if (i < authorized) admission.authorize(ticket, "phone");
        }
        auto watched = admission.admit();
        ASSERT_TRUE(watched.displaced) << authorized;
        for (int newer = 1; newer <= kept; ++newer)
            EXPECT_NE(admission.admit().displaced, watched.ticket) << authorized << ": " << newer;
        EXPECT_EQ(admission.admit().displaced, watched.ticket) << authorized;
        EXPECT_EQ(admission.authorizedCount("phone"), authorized);
    }
}

TEST(DeviceAdmissionTest, TheOldestUnauthorizedConnectionAnywhereGivesWay) {
    DeviceAdmission admission({.places = 4, .deviceShare = 16, .devicePlaces = 3});
    auto a1 = admission.admit().ticket;
    auto b1 = admission.admit().ticket;
    auto a2 = admission.admit().ticket;
    auto b2 = admission.admit().ticket;
    // Authorized, the oldest connection no longer gives way and keeps its place.
    admission.authorize(a1, "phone");

    // Newcomers take the places of the oldest unauthorized, passing over the authorized a1,
    // from whatever networks they and the others came.
    auto a3 = admission.admit();
    EXPECT_EQ(a3.displaced, b1);
    auto b3 = admission.admit();
    EXPECT_EQ(b3.displaced, a2);
    auto c1 = admission.admit();
    EXPECT_EQ(c1.displaced, b2);
    auto c2 = admission.admit();
    EXPECT_EQ(c2.displaced, a3.ticket);
    EXPECT_EQ(admission.size(), 4u);

    // A displaced connection closing later frees nothing.
    admission.release(b1);
    EXPECT_EQ(admission.size(), 4u);
    EXPECT_EQ(admission.admit().displaced, b3.ticket);
    EXPECT_EQ(admission.authorizedCount("phone"), 1u);
    EXPECT_EQ(admission.unauthorizedCount(), 3u);
}

TEST(DeviceAdmissionTest, AuthorizedConnectionsAreNeverDisplacedByStrangersAndOneHostMayFillTheRest) {
    // The devices hold three of the four places; strangers take the last from one another.
    DeviceAdmission full({.places = 4, .deviceShare = 4, .devicePlaces = 3});
    for (int i = 0; i < 3; ++i) {
        auto placed = full.authorize(full.admit().ticket, "phone");
        EXPECT_FALSE(placed.displaced || placed.refused) << i;
    }
    auto stranger = full.admit();
    EXPECT_FALSE(stranger.displaced);
    auto newcomer = full.admit();
    EXPECT_EQ(newcomer.displaced, stranger.ticket);
    EXPECT_EQ(full.admit().displaced, newcomer.ticket);
    EXPECT_EQ(full.authorizedCount("phone"), 3u);

    // With room, nothing gives way, however many come from one host: a household behind one
    // address opens several at once, and a share per host would let a flood from that
    // address displace them after fewer newer ones than U.
    DeviceAdmission roomy({.places = 8, .deviceShare = 8, .devicePlaces = 7});
    for (int i = 0; i < 8; ++i) EXPECT_FALSE(roomy.admit().displaced) << i;
    EXPECT_EQ(roomy.unauthorizedCount(), 8u);
    EXPECT_TRUE(roomy.admit().displaced);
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
    DeviceAdmission admission({.places = 8, .deviceShare = 2, .devicePlaces = 7});
    std::unordered_map<std::string, Ticket> tickets;
    std::unordered_map<Ticket, std::string> names;
    for (const auto& step : shareCase.steps) {
        switch (step.op) {
        case Op::admit: {
            auto place = admission.admit();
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
    DeviceAdmission admission({.places = 6, .deviceShare = 4, .devicePlaces = 5});
    std::unordered_map<Ticket, std::string> names;
    std::map<std::string, int> numbers;
    for (const auto& step : GetParam().steps) {
        auto place = admission.admit();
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
