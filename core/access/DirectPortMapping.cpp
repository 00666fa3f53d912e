/*
 * Runs a helper process that asks the router for a port mapping, and turns its output lines into
 * status reports. `start` first stops any earlier run, launches the helper with one JSON request,
 * reports "pending" and arms a watchdog; each accepted line then reports its status and arms the
 * watchdog anew. A refused launch, a failed helper or an expired watchdog ends in `stop` and an
 * error report. `generation` ties the callbacks to their run: `stop` raises it, so callbacks left
 * from an earlier run find a different number and do nothing.
 */
#include "core/access/DirectPortMapping.h"

#include <cassert>

#include <unistd.h>

#include "core/discovery/DiscoveryAddress.h"
#include "core/platform/Crypto.h"
#include "core/platform/JSON.h"
#include "core/platform/Unicode.h"
#include "core/platform/WireWords.h"

namespace velkin::access {

namespace bj = boost::json;
namespace json = platform::json;

namespace {

constexpr std::string_view routerHelperUnavailable =
    "The router setup helper is unavailable. Rebuild Elvane or use manual port forwarding.";
constexpr std::string_view routerHelperNotStarted = "Could not start automatic router setup. Use manual port forwarding.";
constexpr std::string_view routerNotConfirmed =
    "The router mapping could not be confirmed. Use manual setup or enable automatic setup again.";

constexpr platform::WireWords<DirectPortMappingState, 4> mappingStateWords{{
    {DirectPortMappingState::off, "off"},
    {DirectPortMappingState::pending, "pending"},
    {DirectPortMappingState::active, "active"},
    {DirectPortMappingState::error, "error"},
}};

APIError invalidRouterStatus() { return APIError{502, "Invalid router status."}; }
APIError invalidRouterMapping() { return APIError{502, "Invalid router mapping."}; }

bj::value nullableText(const std::optional<std::string>& text) { return text ? bj::value(*text) : bj::value(nullptr); }

// Parsed with port 0 because only the address matters. IPv6 text is refused even when it is
// public.
bool publicIPv4(const std::string& text) {
    auto parsed = discovery::SocketAddress::parse(text, 0);
    return parsed && parsed->family() == AF_INET && discovery::DiscoveryAddress::isPublic(*parsed);
}

}  // namespace

// The regular-file test keeps out directories, which can carry the execute bit too. A file system
// error counts as "not there" instead of throwing.
bool helperExecutableExists(const std::filesystem::path& path) {
    std::error_code ignored;
    return std::filesystem::is_regular_file(path, ignored) && ::access(path.c_str(), X_OK) == 0;
}

std::string_view wireName(DirectPortMappingState state) { return platform::wordOf<mappingStateWords>(state); }

std::optional<DirectPortMappingState> parseDirectPortMappingState(std::string_view word) {
    return platform::stateOfWord<mappingStateWords>(word);
}

bj::value DirectPortMappingStatus::toJSON() const {
    return bj::object{{"state", wireName(state)},
                      {"externalAddress", nullableText(externalAddress)},
                      {"externalPort", externalPort ? bj::value(*externalPort) : bj::value(nullptr)},
                      {"expiresAt", nullableText(expiresAt)},
                      {"error", nullableText(error)}};
}

// `alive` holds a pointer back to this object. Callbacks keep only a weak reference to it, so once
// the destructor resets it they can tell that the driver is gone.
DirectPortMapping::DirectPortMapping(platform::Loop& loop, std::optional<std::filesystem::path> executable,
                                     std::unique_ptr<HelperRunner> helper)
    : loop(loop), executable(std::move(executable)), helper(std::move(helper)),
      alive(std::make_shared<DirectPortMapping*>(this)) {}

DirectPortMapping::~DirectPortMapping() {
    alive.reset();
    if (helper) helper->stop();
}

// Raising the generation is what silences callbacks already on their way. Calling this with
// nothing running is harmless, and `start` relies on that.
void DirectPortMapping::stop() {
    assert(loop.isOnLoop());
    ++generation;
    watchdog = {};
    if (helper) helper->stop();
}

void DirectPortMapping::start(const std::string& address, int internalPort, int externalPort, Update onUpdate) {
    assert(loop.isOnLoop());
    stop();
    auto fail = [&](std::string sentence) {
        stop();
        onUpdate(DirectPortMappingStatus::failed(std::move(sentence)));
    };
    // Checked before anything is launched, so a port of 0 or 65536, or a helper that is missing or
    // not executable, gives an error report and no "pending" one.
    if (internalPort < 1 || internalPort > 65535 || externalPort < 1 || externalPort > 65535 || !helper ||
        !executable || !helperExecutableExists(*executable))
        return fail(std::string(routerHelperUnavailable));
    // Read after `stop` has raised the number, so it names this run and no earlier one.
    auto current = generation;
    bj::object request{{"version", 1},
                       {"address", address},
                       {"internalPort", internalPort},
                       {"externalPort", externalPort},
                       {"owner", platform::UUID::random().lowercase()}};
    std::weak_ptr<DirectPortMapping*> weak = alive;
    auto onLine = [weak, current, externalPort, onUpdate](std::string_view line) -> Status {
        auto self = weak.lock();
        if (!self || (*self)->generation != current) return {};
        auto& driver = **self;
        // A line that fails the checks returns its error to the runner and reaches neither
        // `onUpdate` nor the watchdog, so it cannot prolong the run.
        auto status = TRY(decodeStatus(line, externalPort, driver.loop.wallNow()));
        onUpdate(status);
        // The helper may have been stopped by the report itself.
        if (driver.generation != current) return {};
        auto delay = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::milliseconds(renewalDeadline));
        // An expiry replaces the default wait: a lease ending in 120 seconds gives the helper 120
        // seconds to send its next line, while a line without an expiry gives it 150.
        if (status.expiresAt)
            if (auto expiry = platform::parseInternetTime(*status.expiresAt))
                delay = std::chrono::duration_cast<std::chrono::milliseconds>(*expiry - driver.loop.wallNow());
        driver.armWatchdog(delay, current, onUpdate);
        return {};
    };
    auto onFailure = [weak, current, onUpdate] {
        if (auto self = weak.lock()) (*self)->giveUp(current, onUpdate);
    };
    auto started = helper->start(*executable, json::serialize(request), std::move(onLine), std::move(onFailure));
    if (!started) {
        // A launch or write failure of the system carries no sentence of ours.
        const bool tooLarge = started.error().kind == HelperStartFailure::Kind::requestTooLarge;
        return fail(std::string(tooLarge ? helperRequestTooLargeText : routerHelperNotStarted));
    }
    onUpdate(DirectPortMappingStatus{DirectPortMappingState::pending});
    armWatchdog(firstDeadline, current, onUpdate);
}

void DirectPortMapping::armWatchdog(std::chrono::milliseconds delay, std::uint64_t current, Update onUpdate) {
    watchdog = {};
    // A lease about to end still leaves a full second: an expiry 300 ms away waits 1000 ms.
    delay = std::max(delay, std::chrono::milliseconds(1000));
    std::weak_ptr<DirectPortMapping*> weak = alive;
    watchdog = loop.schedule(delay, [weak, current, onUpdate = std::move(onUpdate)] {
        if (auto self = weak.lock()) (*self)->giveUp(current, onUpdate);
    });
}

void DirectPortMapping::giveUp(std::uint64_t current, const Update& onUpdate) {
    // `stop` below raises the generation, so when both the watchdog and a helper failure fire for
    // one run, only the first is reported.
    if (current != generation) return;
    stop();
    onUpdate(DirectPortMappingStatus::failed(std::string(routerNotConfirmed)));
}

// Accepts a line only if its fields fit its state. Text that is no JSON or has wrongly typed
// fields returns the reader's own error; a broken rule gives one of the two 502 errors.
Result<DirectPortMappingStatus> DirectPortMapping::decodeStatus(std::string_view line, int externalPort,
                                                                platform::WallTime now) {
    if (line.size() > maximumLineBytes) return invalidRouterStatus();
    auto value = json::parse(line);
    if (!value) return value.error();
    auto reader = json::Reader::of(*value);
    if (!reader) return reader.error();
    auto state = reader->string("state");
    if (!state) return state.error();
    auto address = reader->optionalString("externalAddress");
    if (!address) return address.error();
    auto port = reader->optionalInt64("externalPort");
    if (!port) return port.error();
    auto expiresAt = reader->optionalString("expiresAt");
    if (!expiresAt) return expiresAt.error();
    auto error = reader->optionalString("error");
    if (!error) return error.error();
    auto reported = parseDirectPortMappingState(*state);
    if (!reported || *reported == DirectPortMappingState::off) return invalidRouterStatus();
    DirectPortMappingStatus status{*reported, *address, *port, *expiresAt, *error};

    // The size test comes first, so an overlong sentence is turned away before its characters are
    // scanned. Exactly 512 bytes still pass.
    if (status.error && (status.error->size() > maximumErrorBytes || !platform::unicode::isValidUTF8(*status.error) ||
                         platform::unicode::containsControl(*status.error)))
        return invalidRouterStatus();
    if (status.state == DirectPortMappingState::active) {
        if (!status.externalAddress || !publicIPv4(*status.externalAddress)) return invalidRouterMapping();
        // A missing port compares unequal to the requested one, so this also refuses an "active"
        // line without a port.
        if (status.externalPort != externalPort || status.error || !status.expiresAt) return invalidRouterMapping();
        auto expiry = platform::parseInternetTime(*status.expiresAt);
        // The expiry must lie after `now` and at most 180 seconds ahead: 180 passes, 181 does not,
        // and neither does one equal to `now`.
        if (!expiry || *expiry <= now || *expiry - now > longestLease) return invalidRouterMapping();
        return status;
    }
    // Only "active" may carry mapping details. A "pending" line may still bring an error sentence,
    // while an "error" line must bring one that is not empty.
    if (status.externalAddress || status.externalPort || status.expiresAt) return invalidRouterStatus();
    if (status.state == DirectPortMappingState::error && (!status.error || status.error->empty()))
        return invalidRouterStatus();
    return status;
}

}  // namespace velkin::access
