// The "time" tag of every line a server sends (server-time), and the same ISO 8601 reading
// wherever a message time comes back.

#include "FuzzSupport.h"
#include "core/irc/IRCServerTime.h"
#include "core/platform/Time.h"

#include <chrono>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velkin;
    const auto text = fuzz::bytes(data, size);
    const auto time = platform::parseMessageTime(text);
    if (time) {
        // Written back with milliseconds, the time reads as itself truncated to them.
        const auto written = irc::timestamp(*time);
        const auto again = platform::parseMessageTime(written);
        FUZZ_CHECK(again.has_value());
        FUZZ_CHECK(*again == std::chrono::floor<std::chrono::milliseconds>(*time));
        FUZZ_CHECK(platform::parseMessageTime(platform::formatISO8601Seconds(*time)) ==
                   std::chrono::floor<std::chrono::seconds>(*time));
    }
    // A server's tag may also carry an offset or lower-case letters; whatever our own strict
    // form reads, it reads the same, and what it reads writes back as our own form.
    const auto tagged = platform::parseInternetTime(text);
    if (time) FUZZ_CHECK(tagged == time);
    if (tagged) {
        const auto again = platform::parseMessageTime(irc::timestamp(*tagged));
        FUZZ_CHECK(again == std::chrono::floor<std::chrono::milliseconds>(*tagged));
    }
    model::IRCMessage message;
    message.command = "PRIVMSG";
    message.tags["time"] = std::string(text);
    FUZZ_CHECK(irc::taggedTime(message) == tagged);
    return 0;
}
