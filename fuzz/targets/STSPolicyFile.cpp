// The STS policies the daemon stored beside its history database and reads back at start,
// where a user or another program may have edited them; and, when the first byte is odd,
// the value of the "sts" capability a server advertises.

#include "FuzzFiles.h"
#include "FuzzSupport.h"
#include "core/irc/IRCStrictTransportSecurity.h"

#include <chrono>
#include <cmath>
#include <filesystem>

namespace {

using velkin::irc::IRCStrictTransportSecurity;

// The file keeps expiries as JSON numbers, which read back to within one unit in the last
// place.
bool sameExpiry(double read, double written) { return read == written || std::nextafter(read, written) == written; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velkin;
    auto input = fuzz::bytes(data, size);
    if (fuzz::takeByte(input) & 1) {
        const auto advertisement = IRCStrictTransportSecurity::Advertisement::parse(input);
        if (advertisement && advertisement->port) FUZZ_CHECK(*advertisement->port >= 1 && *advertisement->port <= 65535);
        return 0;
    }

    const auto path = fuzz::scratchDirectory() / "history.sqlite3.sts.json";
    fuzz::writeFile(path, input);
    const auto store = IRCStrictTransportSecurity::open(path.string());
    if (!store) {
        FUZZ_CHECK(store.error().status == 500 && store.error().description == IRCStrictTransportSecurity::unreadableText);
        return 0;
    }
    const auto now = platform::WallTime(std::chrono::seconds(1'800'000'000));
    for (const auto& [host, policy] : store->policies()) {
        FUZZ_CHECK(!host.empty() && IRCStrictTransportSecurity::normalizedHost(host) == host);
        FUZZ_CHECK(policy.port >= 1 && policy.port <= 65535 && policy.duration >= 1 && std::isfinite(policy.expires));
        const auto inForce = store->policy(host, now);
        FUZZ_CHECK(inForce.has_value() == (policy.expires > IRCStrictTransportSecurity::secondsSince2001(now)));
    }

    // What a store saves, it reads back.
    const auto copy = fuzz::scratchDirectory() / "copy.sts.json";
    std::filesystem::remove(copy);
    auto saved = IRCStrictTransportSecurity::open(copy.string());
    FUZZ_CHECK(saved && saved->policies().empty());
    FUZZ_CHECK(saved->save(store->policies()).has_value());
    const auto again = IRCStrictTransportSecurity::open(copy.string());
    FUZZ_CHECK(again && again->policies().size() == store->policies().size());
    for (auto read = again->policies().begin(), held = store->policies().begin(); read != again->policies().end();
         ++read, ++held) {
        FUZZ_CHECK(read->first == held->first && read->second.id == held->second.id);
        FUZZ_CHECK(read->second.port == held->second.port && read->second.duration == held->second.duration);
        FUZZ_CHECK(sameExpiry(read->second.expires, held->second.expires));
    }
    return 0;
}
