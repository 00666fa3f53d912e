#pragma once
// Runs one helper executable as a child process for an owner on the event loop.
//
// The helper gets exactly one request line on its standard input, which then stays open:
// closing it is the signal to end. Every line it writes to standard output comes back to the
// owner on the loop, and the owner hears once when the helper goes away (exit, end of
// output, an over-long line, or its own line handler failing). Requests and lines are opaque
// bytes; the owners (router mapping, relay bridge) define their formats.
//
// Each run has a generation: `stop` bumps it, so lines and failure reports of an older run
// that are still on their way are dropped when they reach the loop. A watcher thread per run
// reads the output and follows the child through a pidfd; it always reaps the child, and a
// stopped child that is still running after `killDelay` gets SIGKILL through that pidfd, so a
// recycled pid is never hit. The watcher holds the helper only weakly.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "core/access/HelperRunner.h"
#include "core/platform/APIError.h"
#include "core/platform/Loop.h"

namespace velkin::runtime {

class BackgroundHelper final : public access::HelperRunner {
public:
    static constexpr std::size_t maximumRequestBytes = 4096;
    static constexpr std::size_t maximumLineBytes = 4096;
    static constexpr std::size_t readBytes = 2048;
    static constexpr std::chrono::seconds defaultKillDelay{15};

    // A line without its LF (a CR before the LF stays). An error ends the run.
    using LineHandler = access::HelperRunner::LineHandler;

    // `killDelay` is how long a stopped helper may keep running; tests shorten it.
    explicit BackgroundHelper(platform::Loop& loop, std::chrono::milliseconds killDelay = defaultKillDelay);
    // Stops the current run: an owner that goes away leaves no helper waiting on it.
    ~BackgroundHelper() override;
    BackgroundHelper(const BackgroundHelper&) = delete;
    BackgroundHelper& operator=(const BackgroundHelper&) = delete;

    // On the loop. Stops any current run first, even when this start then fails. Launches
    // the program without arguments (standard error to the null device, the daemon's
    // environment and working directory) and writes the request and one LF. Refuses a
    // request over 4096 bytes (`requestTooLarge`); a `system` failure, with the system's
    // reason, when the program cannot be launched or the request cannot be written.
    access::HelperStart start(const std::filesystem::path& executable, std::string_view request, LineHandler onLine,
                              std::function<void()> onFailure) override;

    // On the loop. Ends the current run for the owner at once (no more lines, no failure
    // report) and closes the helper's standard input; the process ends by itself or is
    // killed `killDelay` later. Does not wait.
    void stop() override;

    // On the loop. True while a run is current.
    bool running() const;
    std::uint64_t generation() const;

    // The override when it names an executable file, else the file `name` beside the
    // program's own executable as the kernel knows it (never looked up through the working
    // directory), else nothing. `project` plays no part in the search.
    static std::optional<std::filesystem::path> executable(std::string_view name, std::string_view project,
                                                           const std::optional<std::filesystem::path>& override);

    struct Impl;

private:
    std::shared_ptr<Impl> impl;
};

}  // namespace velkin::runtime
