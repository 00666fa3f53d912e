#pragma once
// The relay connection, driven through the `velkin-relay-bridge` helper.
//
// The helper keeps the outbound connection to the relay and forwards every device that
// arrives through it to the loopback relay listener. The bridge gives it one request line
// (endpoint, namespace, publisher token, local port) and passes each valid status line on.
// It declares the connection stopped when the helper ends, sends a line it refuses, or is
// silent for 45 seconds; it never restarts the helper by itself.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/access/HelperRunner.h"
#include "core/access/RelaySetup.h"
#include "core/platform/APIError.h"
#include "core/platform/Loop.h"

namespace velkin::access {

// The relay connection: not started, being made, open, or ended with a sentence. The
// helper never reports `off`.
enum class RelayBridgeState { off, connecting, online, error };
std::string_view wireName(RelayBridgeState state);  // "off", "connecting", "online", "error"
std::optional<RelayBridgeState> parseRelayBridgeState(std::string_view word);

struct RelayBridgeStatus {
    RelayBridgeState state = RelayBridgeState::off;
    std::optional<std::string> error;
    bool operator==(const RelayBridgeStatus&) const = default;
};

class RelayBridgeManaging {
public:
    using Update = std::function<void(const RelayBridgeStatus&)>;
    virtual ~RelayBridgeManaging() = default;
    // Reports at least once before returning.
    virtual void start(const RelaySetup& setup, int localPort, Update onUpdate) = 0;
    virtual void stop() = 0;
};

class RelayBridge final : public RelayBridgeManaging {
public:
    static constexpr auto watchdogDelay = std::chrono::seconds(45);
    static constexpr std::size_t maximumLineBytes = 4096;
    static constexpr std::size_t maximumErrorBytes = 512;

    // `executable` is the helper found for this daemon, none when it has none.
    RelayBridge(platform::Loop& loop, std::optional<std::filesystem::path> executable,
                std::unique_ptr<HelperRunner> helper);
    ~RelayBridge() override;

    void start(const RelaySetup& setup, int localPort, Update onUpdate) override;
    void stop() override;

    // 502 "Invalid relay status." for anything but a valid status line.
    static Result<RelayBridgeStatus> decodeStatus(std::string_view line);

private:
    void armWatchdog(std::uint64_t current, Update onUpdate);
    void connectionStopped(std::uint64_t current, const Update& onUpdate);

    platform::Loop& loop;
    std::optional<std::filesystem::path> executable;
    std::unique_ptr<HelperRunner> helper;
    platform::TaskHandle watchdog;
    std::uint64_t generation = 0;
    std::shared_ptr<RelayBridge*> alive;
};

}  // namespace velkin::access
