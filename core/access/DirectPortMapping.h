#pragma once
// The router port mapping of automatic direct access, driven through the `velkin-router`
// helper.
//
// The daemon speaks no router protocol itself: it starts the helper with one request line
// (local address, listening port, public port, a fresh owner id) and reads status lines
// back. The driver checks every line, reports each accepted one, and gives up with an
// error when the helper goes away, sends a line it refuses, or stays silent past its
// deadline (40 s at first, then the expiry of the last "active" line, else 150 s). A
// stopped driver reports nothing more: its generation moved on.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/access/HelperRunner.h"
#include "core/platform/APIError.h"
#include "core/platform/JSONFwd.h"
#include "core/platform/Loop.h"
#include "core/platform/Time.h"

namespace velkin::access {

// The mapping: not asked for, asked and not yet confirmed, confirmed by the router, or
// refused with a sentence. The helper reports any state but `off`.
enum class DirectPortMappingState { off, pending, active, error };
std::string_view wireName(DirectPortMappingState state);  // "off", "pending", "active", "error"
std::optional<DirectPortMappingState> parseDirectPortMappingState(std::string_view word);

struct DirectPortMappingStatus {
    DirectPortMappingState state = DirectPortMappingState::off;
    std::optional<std::string> externalAddress;
    std::optional<std::int64_t> externalPort;
    std::optional<std::string> expiresAt;
    std::optional<std::string> error;

    bool operator==(const DirectPortMappingStatus&) const = default;
    // All five keys, null when absent.
    boost::json::value toJSON() const;
    static DirectPortMappingStatus failed(std::string sentence) {
        return {DirectPortMappingState::error, {}, {}, {}, std::move(sentence)};
    }
};

// What the controller drives, so that another driver can stand in.
class DirectPortMappingManaging {
public:
    using Update = std::function<void(const DirectPortMappingStatus&)>;
    virtual ~DirectPortMappingManaging() = default;
    virtual void start(const std::string& address, int internalPort, int externalPort, Update onUpdate) = 0;
    virtual void stop() = 0;
};

class DirectPortMapping final : public DirectPortMappingManaging {
public:
    static constexpr auto firstDeadline = std::chrono::seconds(40);
    static constexpr auto renewalDeadline = std::chrono::seconds(150);
    static constexpr auto longestLease = std::chrono::seconds(180);
    static constexpr std::size_t maximumLineBytes = 4096;
    static constexpr std::size_t maximumErrorBytes = 512;

    // `executable` is the helper found for this daemon, none when it has none.
    DirectPortMapping(platform::Loop& loop, std::optional<std::filesystem::path> executable,
                      std::unique_ptr<HelperRunner> helper);
    ~DirectPortMapping() override;

    void start(const std::string& address, int internalPort, int externalPort, Update onUpdate) override;
    void stop() override;

    // One status line as the helper wrote it, checked against the requested public port.
    static Result<DirectPortMappingStatus> decodeStatus(std::string_view line, int externalPort,
                                                        platform::WallTime now);

private:
    void armWatchdog(std::chrono::milliseconds delay, std::uint64_t current, Update onUpdate);
    void giveUp(std::uint64_t current, const Update& onUpdate);

    platform::Loop& loop;
    std::optional<std::filesystem::path> executable;
    std::unique_ptr<HelperRunner> helper;
    std::uint64_t generation = 0;
    platform::TaskHandle watchdog;
    std::shared_ptr<DirectPortMapping*> alive;
};

}  // namespace velkin::access
