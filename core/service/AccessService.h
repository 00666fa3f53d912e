#pragma once
// The service as the device-access controller sees it: the routes of the device connections
// it serves, the push engine's view of the service and the candidates it offers, a revoked
// device's forgotten screen, the hosted ident. Implemented by `BouncerService`.

#include <functional>
#include <optional>
#include <string>

#include "core/service/ServiceRoutes.h"

namespace velkin::push {
struct PushCandidate;
struct PushServiceLink;
}  // namespace velkin::push

namespace velkin::service {

class AccessService : public ServiceRoutes {
public:
    // Replaces whoever listened to the stored lines that may deserve a notification.
    virtual void listenForPushCandidates(std::function<void(const push::PushCandidate&)> listener) = 0;
    virtual push::PushServiceLink pushLink() = 0;
    virtual void clearActiveConversation(const std::string& principal) = 0;
    virtual void setHostedIRCIdent(const std::optional<std::string>& ident) = 0;

protected:
    ~AccessService() = default;
};

}  // namespace velkin::service
