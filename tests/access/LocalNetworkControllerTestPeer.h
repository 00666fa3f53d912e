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
    // Open connections from `source` (as `deviceSource` names it) that no paired device's
    // token has authorized yet.
    static std::size_t unauthorizedConnectionCount(const LocalNetworkController& controller,
                                                   const std::string& source) {
        return controller.admission.unauthorizedCount(source);
    }
    // Open connections that `deviceId`'s token authorized.
    static std::size_t authorizedConnectionCount(const LocalNetworkController& controller,
                                                 const std::string& deviceId) {
        return controller.admission.authorizedCount(deviceId);
    }
};

}  // namespace velkin::access
