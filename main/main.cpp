// The executable's entry: hands the arguments after the program name to the runtime.

#include <string>
#include <vector>

#include <unistd.h>

#include "core/runtime/BouncerRuntime.h"

int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    auto outcome = velkin::runtime::BouncerRuntime::run(arguments);
    if (outcome.status) return 0;
    // One write, so the line is never interleaved with other output.
    std::string line = "velkin: " + outcome.status.error().description + "\n";
    [[maybe_unused]] auto written = ::write(STDERR_FILENO, line.data(), line.size());
    return outcome.exitStatus();
}
