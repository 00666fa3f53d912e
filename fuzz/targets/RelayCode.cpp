// The codes an administrator pastes: the relay connection code ("irc://relay/") and the
// managed hostname code ("irc://ddns/"), each unpadded base64url of a JSON object. The
// first byte picks the code and whether the rest is the whole code or the JSON inside it,
// which lets the fuzzer reach the field rules without having to learn base64url.

#include "FuzzSupport.h"
#include "core/access/ManagedDNSSetup.h"
#include "core/access/RelaySetup.h"
#include "core/platform/Crypto.h"
#include "core/platform/JSON.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velkin;
    auto input = fuzz::bytes(data, size);
    const auto choice = fuzz::takeByte(input);
    const bool inside = choice & 1;

    if (choice & 2) {
        const auto code = inside ? "irc://ddns/" + platform::base64URLEncode(input) : std::string(input);
        const auto setup = access::ManagedDNSSetup::parse(code);
        if (!setup) {
            FUZZ_CHECK(setup.error().status == 400);
            return 0;
        }
        FUZZ_CHECK(setup->validate().has_value());
        FUZZ_CHECK(setup->token.size() == 43 && setup->port >= 1 && setup->port <= 65535);
        // The code written again from the setup reads back as the same setup.
        const auto again = "irc://ddns/" + platform::base64URLEncode(platform::json::serialize(setup->toJSON()));
        FUZZ_CHECK(access::ManagedDNSSetup::parse(again) == *setup);
        return 0;
    }

    const auto code = inside ? "irc://relay/" + platform::base64URLEncode(input) : std::string(input);
    const auto setup = access::RelaySetup::parse(code);
    if (!setup) {
        FUZZ_CHECK(setup.error().status == 400);
        return 0;
    }
    FUZZ_CHECK(setup->validate().has_value() && setup->usesRelayHost());
    FUZZ_CHECK(access::isRelayToken(setup->publisherToken) && access::isRelayToken(setup->connectorToken));
    FUZZ_CHECK(setup->publisherToken != setup->connectorToken);
    FUZZ_CHECK(access::isLowercaseUUID(setup->namespaceId));
    FUZZ_CHECK(access::RelaySetup::parse(setup->code()) == *setup);
    return 0;
}
