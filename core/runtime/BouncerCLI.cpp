#include "core/runtime/BouncerCLI.h"

#include <string>

namespace velkin::runtime {

// The administrator client is not part of this build yet; saying so plainly is better than
// pretending a command ran.
Status BouncerCLI::run(const BouncerOptions& options) {
    return APIError{503, "The " + std::string(commandText(options.command)) +
                             " command is not available in this build of velkin yet."};
}

}  // namespace velkin::runtime
