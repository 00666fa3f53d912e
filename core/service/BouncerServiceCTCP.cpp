// CTCP requests for the user. Ordinary requests get the connection's automatic reply; a
// DCC offer goes to the DCC inbox, and the user learns of it, or of why it was refused,
// through a line in the network's status conversation.

#include "core/dcc/DCCDownloads.h"
#include "core/platform/Time.h"
#include "core/service/BouncerService.h"
#include "core/service/BouncerServiceNetwork.h"
#include "core/service/NetworkEvents.h"

namespace velkin::service {

// Whether the connection may send its automatic reply to a CTCP request for us; a DCC offer
// is recorded as a status line instead.
Result<bool> BouncerService::NetworkEvents::ctcp(const irc::CTCPQuery& event) {
    return guarded([] { return Result<bool>{false}; }, [&](BouncerService& self, Network& network) -> Result<bool> {
        self.checkLoop();
        // An ignored user gets no automatic reply, and an offer of theirs is not recorded.
        if (self.ignoreAction(network, event.sender)) return false;
        if (event.request.command != "DCC") return true;
        const auto& nickname = event.sender.nickname;
        std::string text;
        auto transfer = self.downloads->receive(network.config.id, nickname, event.request.argument);
        if (transfer && *transfer) {
            text = nickname + " offered " + (*transfer)->fileName + " via DCC. Open Settings → Downloads to review.";
        } else {
            // The reason's own full stop ends the line.
            text = "DCC offer from " + nickname + ": " +
                   (transfer ? transfer->error().reason.description : std::string("The offer could not be saved."));
        }
        TRY(self.receiveNetworkStatus(network.config.id, std::string(ownSender), text,
                                      platform::formatMessageTime(self.loop.wallNow()), model::MessageKind::plain));
        return true;
    });
}

}  // namespace velkin::service
