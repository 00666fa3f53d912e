#pragma once
// What the network routes need of the service: adding, connecting and removing networks,
// their settings and the identity defaults, saved icons and discovery. Implemented by
// `BouncerService`; a route holds it for the one request it answers.

#include <optional>
#include <string>

#include "core/discovery/NetworkProfile.h"
#include "core/platform/APIError.h"
#include "core/service/JSONReply.h"

namespace velkin::model {
struct IdentityDefaults;
struct IdentityDefaultsRequest;
struct NetworkRequest;
struct NetworkSettings;
struct NetworkSettingsCapabilities;
struct NetworkSettingsRequest;
}  // namespace velkin::model
namespace velkin::irc {
struct NetworkSASLRequest;
}

namespace velkin::service {

class NetworkDiscovery;

// Operations that answer with the whole state give it written (see `JSONReply`).
class NetworkRoutes {
public:
    virtual Result<JSONReply> addNetworkReply(const model::NetworkRequest& request) = 0;
    virtual Result<JSONReply> connectReply(const std::string& networkId, const std::optional<std::string>& nick,
                                           const std::optional<std::string>& realName,
                                           const std::optional<std::string>& ident) = 0;
    virtual Result<JSONReply> disconnectReply(const std::string& networkId) = 0;
    virtual Result<JSONReply> removeNetworkReply(const std::string& networkId) = 0;

    using NetworkIcon = discovery::NetworkIcon;
    virtual Result<NetworkIcon> networkIcon(const std::string& networkId) = 0;
    // Discovers the network a typed domain publishes; its id cancels it.
    virtual NetworkDiscovery& networkDiscovery() = 0;

    virtual const model::IdentityDefaults& identityDefaults() const = 0;
    virtual Result<JSONReply> setIdentityDefaultsReply(const model::IdentityDefaultsRequest& request) = 0;
    virtual model::NetworkSettingsCapabilities networkSettingsCapabilities() const = 0;
    virtual Result<model::NetworkSettings> networkSettings(const std::string& networkId,
                                                           bool includeIdentityDefaults) = 0;
    virtual Result<JSONReply> setNetworkSettingsReply(const model::NetworkSettingsRequest& request) = 0;
    virtual Result<JSONReply> setSASLReply(const irc::NetworkSASLRequest& request) = 0;

protected:
    ~NetworkRoutes() = default;
};

}  // namespace velkin::service
