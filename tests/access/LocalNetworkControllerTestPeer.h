#pragma once
// What the tests read of LocalNetworkController that nothing else needs: how many device
// connections it holds, and whose.

#include <cstddef>
#include <string>

#include "core/access/LocalNetworkController.h"

namespace velkin::access {

class LocalNetworkControllerTestPeer {
public:
    // Open device connections, those finishing their answer after giving their place up
    // included.
    static std::size_t connectionCount(const LocalNetworkController& controller) {
        return controller.connections.size();
    }
    // Open connections that no paired device's token has authorized yet.
    static std::size_t unauthorizedConnectionCount(const LocalNetworkController& controller) {
        return controller.admission.unauthorizedCount();
    }
    // Every place of the table, authorized or not.
    static std::size_t places(const LocalNetworkController& controller) {
        return controller.admission.places();
    }
    // Connections out of the table waiting for their peers' close_notify.
    static std::size_t closingConnectionCount(const LocalNetworkController& controller) {
        return controller.closing->size();
    }
    // Open connections that `deviceId`'s token authorized.
    static std::size_t authorizedConnectionCount(const LocalNetworkController& controller,
                                                 const std::string& deviceId) {
        return controller.admission.authorizedCount(deviceId);
    }
};

}  // namespace velkin::access
