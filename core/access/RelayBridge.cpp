/*
 * Runs a helper process that publishes a local port through the relay, and turns its output lines
 * into status updates. start checks its inputs, hands the helper one JSON request and reports
 * connecting; after that, each valid line is passed to onUpdate and rearms a watchdog. A helper
 * failure or a silent spell ends the run with an error. Each run notes the generation, and stop
 * moves it on, so callbacks of an earlier run do nothing.
 */
#include "core/access/RelayBridge.h"

#include <cassert>

#include "core/platform/JSON.h"
#include "core/platform/Unicode.h"
#include "core/platform/WireWords.h"

namespace velkin::access {

namespace bj = boost::json;
namespace json = platform::json;

namespace {

constexpr std::string_view relayHelperUnavailable = "The relay helper is unavailable. Rebuild Elvane to enable relay access.";
constexpr std::string_view relayHelperNotStarted = "Could not start the relay connection.";
constexpr std::string_view relayConnectionStopped = "The relay connection stopped. Enable relay access again to reconnect.";

constexpr platform::WireWords<RelayBridgeState, 4> relayStateWords{{
    {RelayBridgeState::off, "off"},
    {RelayBridgeState::connecting, "connecting"},
    {RelayBridgeState::online, "online"},
    {RelayBridgeState::error, "error"},
}};

APIError invalidRelayStatus() { return APIError{502, "Invalid relay status."}; }

}  // namespace

std::string_view wireName(RelayBridgeState state) { return platform::wordOf<relayStateWords>(state); }

std::optional<RelayBridgeState> parseRelayBridgeState(std::string_view word) {
    return platform::stateOfWord<relayStateWords>(word);
}

RelayBridge::RelayBridge(platform::Loop& loop, std::optional<std::filesystem::path> executable,
                         std::unique_ptr<HelperRunner> helper)
    : loop(loop), executable(std::move(executable)), helper(std::move(helper)),
      alive(std::make_shared<RelayBridge*>(this)) {}

RelayBridge::~RelayBridge() {
    // Reset before the helper stops, so a line or failure delivered meanwhile finds no bridge.
    alive.reset();
    if (helper) helper->stop();
}

// Sends no update of its own; a caller that stops the bridge gets no "off" through onUpdate.
void RelayBridge::stop() {
    assert(loop.isOnLoop());
    ++generation;
    watchdog = {};
    if (helper) helper->stop();
}

void RelayBridge::start(const RelaySetup& setup, int localPort, Update onUpdate) {
    assert(loop.isOnLoop());
    // Ends the previous run before the generation is noted; the other way round, this run's
    // callbacks would count as stale from the start.
    stop();
    auto current = generation;
    // Captures by reference, so it may be used only within this call. Stopping first also silences
    // callbacks of a launch that failed.
    auto fail = [&](std::string sentence) {
        stop();
        onUpdate(RelayBridgeStatus{RelayBridgeState::error, std::move(sentence)});
    };
    if (!setup.usesRelayHost())
        return fail("Self-hosted relays are no longer supported. Use local or direct access until Elvane account setup "
                    "is available.");
    if (localPort < 1 || localPort > 65535 || !helper || !executable || !helperExecutableExists(*executable))
        return fail(std::string(relayHelperUnavailable));
    // The connector token stays out: the helper only ever publishes.
    bj::object request{{"version", 1},
                       {"host", setup.host},
                       {"port", RelaySetup::relayPort},
                       {"namespace", setup.namespaceId},
                       {"publisherToken", setup.publisherToken},
                       {"localPort", localPort}};
    std::weak_ptr<RelayBridge*> weak = alive;
    auto onLine = [weak, current, onUpdate](std::string_view line) -> Status {
        auto self = weak.lock();
        // A line from an earlier run is accepted and ignored, since an error would blame the
        // current helper for it.
        if (!self || (*self)->generation != current) return {};
        auto status = TRY(decodeStatus(line));
        onUpdate(status);
        (*self)->armWatchdog(current, onUpdate);
        return {};
    };
    auto onFailure = [weak, current, onUpdate] {
        if (auto self = weak.lock()) (*self)->connectionStopped(current, onUpdate);
    };
    auto started = helper->start(*executable, json::serialize(request), std::move(onLine), std::move(onFailure));
    // Only an oversized request gets a sentence of its own; other start failures share the general
    // one.
    if (!started) {
        // A launch or write failure of the system carries no sentence of ours.
        const bool tooLarge = started.error().kind == HelperStartFailure::Kind::requestTooLarge;
        return fail(std::string(tooLarge ? helperRequestTooLargeText : relayHelperNotStarted));
    }
    onUpdate(RelayBridgeStatus{RelayBridgeState::connecting});
    armWatchdog(current, onUpdate);
}

void RelayBridge::armWatchdog(std::uint64_t current, Update onUpdate) {
    // onUpdate runs just before this call and may have stopped or restarted the bridge. Arming
    // then would put an old run's timer in place of the new one's.
    if (current != generation) return;
    std::weak_ptr<RelayBridge*> weak = alive;
    watchdog = loop.schedule(watchdogDelay, [weak, current, onUpdate = std::move(onUpdate)] {
        if (auto self = weak.lock()) (*self)->connectionStopped(current, onUpdate);
    });
}

void RelayBridge::connectionStopped(std::uint64_t current, const Update& onUpdate) {
    // The helper's failure and the watchdog can both fire for one run. The first moves the
    // generation through stop, so the second returns here and the end is reported once.
    if (current != generation) return;
    stop();
    onUpdate(RelayBridgeStatus{RelayBridgeState::error, std::string(relayConnectionStopped)});
}

Result<RelayBridgeStatus> RelayBridge::decodeStatus(std::string_view line) {
    // Measured before parsing, so an overlong line costs no parsing work.
    if (line.size() > maximumLineBytes) return invalidRelayStatus();
    auto value = json::parse(line);
    if (!value) return invalidRelayStatus();
    auto reader = json::Reader::of(*value);
    if (!reader) return invalidRelayStatus();
    auto state = reader->string("state");
    auto error = reader->optionalString("error");
    if (!state || !error) return invalidRelayStatus();
    auto reported = parseRelayBridgeState(*state);
    // "off" is a known word, but a helper that is running may not report it.
    if (!reported || *reported == RelayBridgeState::off) return invalidRelayStatus();
    // Text and state must agree: "online" alone passes, "online" with an error text is refused,
    // and so is "error" without one. The text must also be non-empty, bounded, valid UTF-8 and
    // free of control characters, as it is passed on unchanged.
    if (*error) {
        const auto& text = **error;
        if (text.empty() || text.size() > maximumErrorBytes || !platform::unicode::isValidUTF8(text) ||
            platform::unicode::containsControl(text) || *reported != RelayBridgeState::error)
            return invalidRelayStatus();
    } else if (*reported == RelayBridgeState::error) {
        return invalidRelayStatus();
    }
    return RelayBridgeStatus{*reported, *error};
}

}  // namespace velkin::access
