#pragma once
// The loopback administrator API: a plain TCP listener whose every accepted connection
// gets one administrator HTTPHandler (the administrator token and the host lifecycle).
//
// It holds at most `maximumConnections` at once, by the device listeners' rule
// (`ConnectionAdmission`) with the administrator as the one device: a newcomer always gets a
// place, taking that of the oldest connection whose request has not passed authorization (an
// idle one, a head still arriving, a refusal being written), so a local flood without the
// token holds a bounded number of descriptors, each only until newer ones come, and never
// the place of a request the administrator's token authorized. Those hold at most
// `administratorPlaces`; past them an authorized request takes the place of the
// administrator's oldest (a parked long poll answered at once, a request still arriving
// answered 503), except that a long poll never takes another long poll's: it is answered 503
// "The bouncer has no room for this request now. Try again in a moment." with `Retry-After:
// 1`. So however many polls a local client parks, `velkin status` finds a place at once. An
// authorized request whose body does not arrive within 10 s of its head is answered 408 and
// gives its place back (`HTTPConnection`).
//
// The runtime binds it on the loop at start-up, learns the bound port, and waits for it
// to close: `close()` (from the shutdown action) stops accepting and runs the close hook
// on a later turn of the loop. Connections already accepted finish on their own, until the
// listener is released: that closes those still open.
// Asio stays in the .cpp.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/api/HTTPHandler.h"
#include "core/platform/APIError.h"
#include "core/platform/Loop.h"

namespace velkin::api {

class AdministratorListener {
public:
    // The command line opens one connection per command and the local app a few at once
    // (a long poll among them): this is far above both, and far below a common limit of
    // 1,024 open files, so a flood leaves descriptors to the devices and the networks.
    static constexpr std::size_t maximumConnections = 64;
    // Of those, the places of requests the administrator's token authorized: the rest are
    // always left to connections on their way to authorization.
    static constexpr std::size_t administratorPlaces = 48;

    struct Options {
        // How long an accepted connection may take to send its request head.
        platform::Duration headDeadline = std::chrono::seconds(10);
    };

    // Binds `address` ("127.0.0.1", "::1"; port 0 picks a free port) with address reuse
    // and a backlog of 128, and starts accepting. Call on the loop. A busy port or a bad
    // address fails with 500 and the socket layer's reason.
    static Result<AdministratorListener> bind(platform::Loop& loop, const std::string& address, std::uint16_t port,
                                              HTTPHandler::Administrator administrator, Options options);
    static Result<AdministratorListener> bind(platform::Loop& loop, const std::string& address, std::uint16_t port,
                                              HTTPHandler::Administrator administrator) {
        return bind(loop, address, port, std::move(administrator), Options{});
    }

    AdministratorListener(AdministratorListener&&) noexcept;
    // Closes the listener if it is still open, and every connection it accepted that is.
    ~AdministratorListener();

    std::uint16_t port() const;
    bool isOpen() const;
    // Stops accepting. The close hook runs once, on a later turn of the loop. Idempotent.
    void close();
    // Runs on the loop once the listener has closed; set it before closing.
    void setOnClose(std::function<void()> hook);

    struct State;

private:
    explicit AdministratorListener(std::shared_ptr<State> state);
    std::shared_ptr<State> state;
};

}  // namespace velkin::api
