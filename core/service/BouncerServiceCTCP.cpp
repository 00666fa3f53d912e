// CTCP requests for the user. Ordinary requests get the connection's automatic reply; a
// DCC offer is something the user must see, so it becomes a line in the network's status
// conversation. Downloads themselves are not kept by this bouncer yet, so every offer is
// reported as declined, with the reason.

#include "core/platform/Time.h"
#include "core/service/BouncerService.h"
#include "core/service/BouncerServiceNetwork.h"

namespace velkin::service {

namespace {

const APIError downloadsUnavailable{503, "DCC downloads are not available in this version of the bouncer."};

}  // namespace

Result<bool> BouncerService::receiveCTCP(Network& network, const model::IRCUserIdentity& sender,
                                         const model::CTCP::Request& request) {
    checkLoop();
    if (request.command != "DCC") return true;
    const std::string text = "DCC offer from " + sender.nickname + ": " + downloadsUnavailable.description;
    auto stored = receiveNetworkStatus(network.config.id, std::string(ownSender), text,
                                       platform::formatMessageTime(loop.wallNow()), std::nullopt);
    if (!stored) return stored.error();
    return true;
}

}  // namespace velkin::service
