#pragma once
// What device access needs of the runner of a helper executable (the router mapping and
// the relay bridge each drive one helper process through it).
//
// The runtime owns the process machinery; device access sits beneath it and only sees this
// interface, made for it by a factory the runtime hands over. One request line goes in;
// each output line and a single failure report come back on the loop, while the run is
// current. `stop` ends the run for the owner at once.

#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "core/platform/APIError.h"

namespace velkin::access {

class HelperRunner {
public:
    // A line without its LF. An error ends the run.
    using LineHandler = std::function<Status(std::string_view line)>;

    virtual ~HelperRunner() = default;
    virtual Status start(const std::filesystem::path& executable, std::string_view request, LineHandler onLine,
                         std::function<void()> onFailure) = 0;
    virtual void stop() = 0;
};

using HelperRunnerFactory = std::function<std::unique_ptr<HelperRunner>()>;

// True when `path` names an executable regular file now.
bool helperExecutableExists(const std::filesystem::path& path);

}  // namespace velkin::access
