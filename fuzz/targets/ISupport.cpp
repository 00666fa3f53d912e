// ISUPPORT (005) lines: every line of the input is one 005's parameters, split at spaces,
// applied in order to one value, as a server's burst of them is.

#include "FuzzSupport.h"
#include "core/irc/IRCISupport.h"

#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velkin;
    irc::IRCISupport support;
    for (auto line : fuzz::split(fuzz::bytes(data, size), '\n')) {
        std::vector<std::string> parameters;
        for (auto token : fuzz::split(line, ' ')) parameters.emplace_back(token);
        const auto before = support.caseMapping;
        const auto outcome = support.receive(parameters);
        FUZZ_CHECK(outcome.caseMappingChanged == (before != support.caseMapping));
        // Applying the same line again changes nothing more.
        auto again = support;
        (void)again.receive(parameters);
        FUZZ_CHECK(again == support);
        for (const auto& parameter : parameters) (void)support.clientTagDenied(parameter);
    }
    return 0;
}
