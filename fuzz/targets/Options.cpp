// The command line and environment of the program. Arguments are separated by NUL; after a
// line feed come the environment's "NAME=value" entries, also separated by NUL.

#include "FuzzSupport.h"
#include "core/runtime/BouncerOptions.h"

#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velkin;
    const auto input = fuzz::bytes(data, size);
    const auto cut = input.find('\n');
    std::vector<std::string> arguments;
    for (auto argument : fuzz::split(input.substr(0, cut), '\0')) arguments.emplace_back(argument);
    runtime::Environment environment;
    if (cut != std::string_view::npos) {
        for (auto entry : fuzz::split(input.substr(cut + 1), '\0')) {
            const auto equals = entry.find('=');
            if (equals == std::string_view::npos) continue;
            environment.emplace(entry.substr(0, equals), entry.substr(equals + 1));
        }
    }
    (void)runtime::asksForHelp(arguments);
    const auto options = runtime::BouncerOptions::parse(arguments, environment);
    if (!options) {
        FUZZ_CHECK(options.error().status == 400);
        return 0;
    }
    FUZZ_CHECK(options->port > 0 && options->port < 65536);
    (void)runtime::commandText(options->command);
    return 0;
}
