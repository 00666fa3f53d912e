#include "core/runtime/BouncerRuntime.h"

#include <cstdio>

#include "core/runtime/BouncerCLI.h"
#include "core/runtime/BouncerOptions.h"
#include "core/runtime/RuntimeSecurity.h"

namespace velkin::runtime {

Status BouncerRuntime::run(const std::vector<std::string>& arguments) {
    if (asksForHelp(arguments)) {
        auto usage = std::string(usageText()) + "\n";
        std::fwrite(usage.data(), 1, usage.size(), stdout);
        std::fflush(stdout);
        return {};
    }
    auto options = BouncerOptions::parse(arguments, processEnvironment());
    if (!options) return options.error();
    if (!options->runsDaemon()) return BouncerCLI::run(*options);
    auto security = RuntimeSecurity::open(options->dataDirectory);
    if (!security) return security.error();
    return {};
}

}  // namespace velkin::runtime
