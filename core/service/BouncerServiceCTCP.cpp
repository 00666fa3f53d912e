// CTCP requests for the user. Ordinary requests get the connection's automatic reply; a
// DCC offer goes to the DCC inbox, and the user learns of it, or of why it was refused,
// through a line in the network's status conversation.

#include "core/dcc/DCCDownloads.h"
#include "core/platform/Time.h"
#include "core/service/BouncerService.h"
#include "core/service/BouncerServiceNetwork.h"

namespace velkin::service {

Result<bool> BouncerService::receiveCTCP(Network& network, const model::IRCUserIdentity& sender,
                                         const model::CTCP::Request& request) {
    checkLoop();
    // An ignored user gets no automatic reply, and an offer of theirs is not recorded.
    if (ignoreAction(network, sender)) return false;
    if (request.command != "DCC") return true;
    const auto& nickname = sender.nickname;
    std::string text;
    if (auto transfer = downloads->receive(network.config.id, nickname, request.argument)) {
        text = nickname + " offered " + transfer->fileName + " via DCC. Open Settings → Downloads to review.";
    } else {
        // The reason's own full stop ends the line.
        const auto& error = transfer.error();
        text = "DCC offer from " + nickname + ": " +
               (dcc::DCCDownloads::isStorageError(error) ? std::string("The offer could not be saved.")
                                                         : error.description);
    }
    TRY(receiveNetworkStatus(network.config.id, std::string(ownSender), text,
                             platform::formatMessageTime(loop.wallNow()), model::MessageKind::plain));
    return true;
}

}  // namespace velkin::service
