// IRCClient: the user's own nickname change. One change waits for the server at a time; it
// ends with the server's NICK echo, a refusal numeric, a write failure, a time-out or the
// end of the connection.

#include <cassert>

#include "core/irc/IRCClient.h"
#include "core/model/Validation.h"

namespace velkin::irc {

namespace {

std::string nicknameRefusedText(const std::string& numeric) {
    // 447 refuses any new nickname while we are in a channel that forbids changes (InspIRCd's
    // and UnrealIRCd's +N, InspIRCd's bans), so another nickname would fare no better.
    if (numeric == "447")
        return "The IRC server refused the nickname change (447): a channel you are in does not allow nickname "
               "changes.";
    return "The IRC server refused the nickname change (" + numeric + "). Choose another nickname.";
}

const std::string nicknameUnconfirmedText =
    "The server did not confirm the nickname change. Check your current nickname before retrying.";

}  // namespace

Future<void> IRCClient::changeNickname(const std::string& nickname) {
    assert(loop.isOnLoop());
    auto refuse = [this](APIError error) { return makeReadyFuture<void>(loop, std::move(error)); };
    if (auto valid = model::Validation::nickname(nickname); !valid) return refuse(valid.error());
    if (!connectionUsable()) return refuse(APIError{503, "Connect this network before changing its nickname."});
    if (nicknameChange) return refuse(APIError{409, "A nickname change is already awaiting confirmation."});
    // Only an identical spelling is no change: another letter case is a change on the server.
    if (nickname == currentNick) return makeReadyFuture<void>(loop, Status{});

    auto [promise, future] = makePromise<void>(loop);
    const std::uint64_t sequence = ++nicknameChanges;
    const auto token = std::weak_ptr<const bool>(life);
    auto pending = [this, sequence] { return nicknameChange && nicknameChange->sequence == sequence; };
    nicknameChange.emplace(NicknameChange{nickname, promise, {}, sequence});
    nicknameChange->timeout = loop.schedule(nicknameConfirmationTime, [this, token, pending] {
        if (token.expired() || !pending()) return;
        finishNickname(APIError{504, nicknameUnconfirmedText});
        (void)reportStatus(ConnectionStatus::connected, nicknameUnconfirmedText);
    });
    write("NICK " + nickname).onSettled([this, token, pending](Status written) {
        if (written || token.expired() || !pending()) return;
        finishNickname(APIError{503, "The nickname change could not be sent."});
    });
    return std::move(future);
}

void IRCClient::finishNickname(Status result) {
    if (!nicknameChange) return;
    auto change = std::move(*nicknameChange);
    nicknameChange.reset();
    change.timeout.cancel();
    change.promise.settle(std::move(result));
}

void IRCClient::rejectNickname(const std::string& numeric) {
    const std::string text = nicknameRefusedText(numeric);
    finishNickname(APIError{409, text});
    (void)reportStatus(ConnectionStatus::connected, text);
}

void IRCClient::ownNicknameChanged(const std::string& nickname) {
    if (!nicknameChange) return;
    if (!sameName(nickname, nicknameChange->requested)) {
        finishNickname(APIError{409, "The server changed your nickname to a different value. Refresh before retrying."});
        return;
    }
    // The next registration asks for the nickname the server accepted.
    config.nick = nickname;
    finishNickname(Status{});
}

void IRCClient::resetUserRequests() {
    ctcpPings.clear();
    if (whoisTracker) whoisTracker->connectionChanged();
    finishNickname(APIError{503, "The IRC connection closed before confirming the nickname change."});
}

}  // namespace velkin::irc
