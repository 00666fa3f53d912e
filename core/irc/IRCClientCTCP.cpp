// IRCClient: CTCP queries typed by the user. A PING without argument becomes a timed probe,
// so that its reply can be shown with the round trip.

#include <algorithm>
#include <cassert>
#include <chrono>

#include "core/irc/IRCClient.h"
#include "core/platform/Crypto.h"

namespace velkin::irc {

Future<RawWriteOutcome> IRCClient::sendCTCP(const model::CTCP::Request& request, const std::string& nickname) {
    assert(loop.isOnLoop());
    auto refuse = [this](APIError reason) { return rawWriteRefused(std::move(reason)); };
    // The query itself is checked first, so a bad one is refused even while disconnected.
    if (auto line = model::CTCP::wire(nickname, request); !line) return refuse(line.error());
    if (!connectionUsable()) return refuse(APIError{503, "Connect this network before sending a CTCP query."});
    if (isUs(nickname)) return refuse(APIError{400, "Choose another nickname for the CTCP query."});

    // Probes that have run out are dropped before a new one is recorded.
    const auto now = loop.now();
    ctcpPings.expire(now);
    model::CTCP::Request sent = request;
    std::optional<std::string> token;
    if (sent.command == "PING" && sent.argument.empty()) {
        const auto milliseconds =
            std::chrono::duration_cast<std::chrono::milliseconds>(loop.wallNow().time_since_epoch()).count();
        // The whole token travels as the PING argument. The random part keeps two probes sent in
        // the same millisecond apart.
        token = std::to_string(milliseconds) + "-" + platform::UUID::random().lowercase();
        sent.argument = *token;
        // Recorded before the write, so an answer finds the probe however soon it comes. Both
        // failure paths below withdraw it again.
        ctcpPings.sent(nickname, *token, now);
    }
    // Built a second time because the check at the top saw the request before the token was filled
    // in.
    auto line = model::CTCP::wire(nickname, sent);
    if (!line) {
        if (token) ctcpPings.withdraw(*token);
        return refuse(line.error());
    }
    if (!token) return rawWriteEnding(write(std::move(*line)));

    auto [promise, future] = makePromise<void>(loop);
    // The promise is settled even if the client is gone by then. Only the withdrawal touches the
    // client, so only that depends on `life`.
    write(std::move(*line))
        .onSettled([this, promise, token = *token, life = std::weak_ptr<const bool>(life)](Status written) {
            if (!written && !life.expired()) ctcpPings.withdraw(token);
            promise.settle(std::move(written));
        });
    return rawWriteEnding(std::move(future));
}

// Only a PING reply is looked up among the probes, by sender and argument under the network's
// mapping. Other replies are described without a round trip.
std::optional<std::string> IRCClient::ctcpReplyDescription(const model::CTCP::Request& reply, std::string_view sender) {
    const auto now = loop.now();
    ctcpPings.expire(now);
    std::optional<std::uint64_t> roundTrip;
    if (reply.command == "PING") roundTrip = ctcpPings.answered(sender, reply.argument, now, mapping);
    return model::CTCP::replyDescription(reply, roundTrip);
}

}  // namespace velkin::irc
