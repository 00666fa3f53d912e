// IRCClient: the user's own nickname change, written here and followed by IRCNicknameChange.

#include <cassert>

#include "core/irc/IRCClient.h"
#include "core/model/Validation.h"

namespace velkin::irc {

Future<void> IRCClient::changeNickname(const std::string& nickname) {
    assert(loop.isOnLoop());
    auto refuse = [this](APIError error) { return makeReadyFuture<void>(loop, std::move(error)); };
    if (auto valid = model::Validation::nickname(nickname); !valid) return refuse(valid.error());
    if (!connectionUsable()) return refuse(APIError{503, "Connect this network before changing its nickname."});
    if (nicknameChange.waiting()) return refuse(APIError{409, "A nickname change is already awaiting confirmation."});
    // Only an identical spelling is no change: another letter case is a change on the server.
    if (nickname == currentNick) return makeReadyFuture<void>(loop, Status{});

    auto [future, number] = nicknameChange.begin(nickname);
    const auto token = std::weak_ptr<const bool>(life);
    write("NICK " + nickname).onSettled([this, token, number](Status written) {
        if (!written && !token.expired()) nicknameChange.writeFailed(number);
    });
    return std::move(future);
}

void IRCClient::resetUserRequests() {
    ctcpPings.clear();
    if (whoisTracker) whoisTracker->connectionChanged();
    nicknameChange.connectionEnded();
}

}  // namespace velkin::irc
