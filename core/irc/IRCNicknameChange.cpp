/*
 * Follows one nickname request from `begin` to its result, with `finish` as the single place that
 * settles the future. The time-out, a refusal, the server's NICK line, a failed write and a lost
 * connection all end there, and whichever comes first wins. The running number in `changes` keeps
 * a late callback from ending a newer request.
 */
#include "core/irc/IRCNicknameChange.h"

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

std::pair<Future<void>, std::uint64_t> IRCNicknameChange::begin(std::string nickname) {
    auto [promise, future] = makePromise<void>(loop);
    const std::uint64_t number = ++changes;
    change.emplace(Change{std::move(nickname), promise, {}, number});
    // The handle is the change's, so the time-out goes with this object.
    change->timeout = loop.schedule(confirmationTime, [this, number] {
        if (!change || change->number != number) return;
        // `finish` goes first because `report` may destroy this object, after which no member can
        // be touched.
        finish(APIError{504, nicknameUnconfirmedText});
        report(nicknameUnconfirmedText);
    });
    return {std::move(future), number};
}

void IRCNicknameChange::writeFailed(std::uint64_t number) {
    if (change && change->number == number) finish(APIError{503, "The nickname change could not be sent."});
}

void IRCNicknameChange::refused(const std::string& numeric) {
    const std::string text = nicknameRefusedText(numeric);
    finish(APIError{409, text});
    report(text);
}

void IRCNicknameChange::ownNicknameChanged(std::string_view nickname, const SameName& same,
                                           const std::function<void()>& accepted) {
    if (!change) return;
    // Compared under the connection's mapping, so asking for `Ann` and getting `ann` succeeds,
    // while being renamed to `Guest12` fails with 409.
    if (!same(nickname, change->requested)) {
        finish(APIError{409, "The server changed your nickname to a different value. Refresh before retrying."});
        return;
    }
    accepted();
    finish(Status{});
}

void IRCNicknameChange::connectionEnded() {
    finish(APIError{503, "The IRC connection closed before confirming the nickname change."});
}

void IRCNicknameChange::finish(Status result) {
    if (!change) return;
    // Emptying the slot first lets code run by the settled promise begin another change without
    // this one clearing it.
    auto ended = std::move(*change);
    change.reset();
    ended.timeout.cancel();
    ended.promise.settle(std::move(result));
}

}  // namespace velkin::irc
