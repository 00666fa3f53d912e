#pragma once
// What device access needs of the runner of a helper executable (the router mapping and
// the relay bridge each drive one helper process through it).
//
// The runtime owns the process machinery; device access sits beneath it and only sees this
// interface, made for it by a factory the runtime hands over. One request line goes in;
// each output line and a single failure report come back on the loop, while the run is
// current. `stop` ends the run for the owner at once.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/platform/APIError.h"

namespace velkin::access {

// Why a run did not start. A request over the runner's limit is the owner's own to word in
// the status it shows; any other failure is the system's (the program could not be launched
// or followed, or the request not written), and `reason` says which in the system's words.
struct HelperStartFailure {
    enum class Kind { requestTooLarge, system };
    Kind kind = Kind::system;
    std::string reason;  // empty for `requestTooLarge`
};
using HelperStart = std::expected<void, HelperStartFailure>;

// What an owner shows for a request over the runner's limit.
inline constexpr std::string_view helperRequestTooLargeText = "The helper request is too large.";

class HelperRunner {
public:
    // A line without its LF. An error ends the run.
    using LineHandler = std::function<Status(std::string_view line)>;

    virtual ~HelperRunner() = default;
    [[nodiscard]] virtual HelperStart start(const std::filesystem::path& executable, std::string_view request,
                                            LineHandler onLine, std::function<void()> onFailure) = 0;
    virtual void stop() = 0;
};

using HelperRunnerFactory = std::function<std::unique_ptr<HelperRunner>()>;

// True when `path` names an executable regular file now.
bool helperExecutableExists(const std::filesystem::path& path);

}  // namespace velkin::access
