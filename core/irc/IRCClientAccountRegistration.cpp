// IRCClient: IRCv3 account registration. A typed REGISTER is checked against the rules the
// server offered, sent only over TLS, and waits (15 seconds at most) for the server's
// answer, which also reaches the status conversation as a sentence. The password is
// redacted from every text the connection reports for as long as it lasts.

#include "core/irc/IRCAccountRegistration.h"
#include "core/irc/IRCClient.h"
#include "core/irc/IRCServerTime.h"

namespace velkin::irc {

namespace {

const std::string registrationNeedsTLSText = "Account registration requires a secure TLS connection.";
const std::string registrationUnsupportedText =
    "This network does not support IRCv3 account registration. Follow its account setup instructions instead.";
const std::string registrationBusyText = "Wait for the previous account registration to finish.";
const std::string registrationWriteFailedText =
    "Account creation could not be confirmed. Check whether the account exists before trying again.";
const std::string accountRegistrationTimedOutText =
    "The network did not confirm account creation. Check whether the account exists before trying again.";
const std::string registrationNotStoredText =
    "The account registration response could not be saved. Check its status before trying again.";
const std::string registrationStatusNotStoredText = "Cannot persist account registration status.";
constexpr std::string_view accountRegistrationCapability = "draft/account-registration";

}  // namespace

Future<RawWriteOutcome> IRCClient::registerAccount(const std::string& line) {
    auto refuse = [this](APIError reason) { return rawWriteRefused(std::move(reason)); };
    if (!useTLS) return refuse(APIError{400, registrationNeedsTLSText});
    if (!negotiation.enabledCapabilities().contains(std::string(accountRegistrationCapability)))
        return refuse(APIError{409, registrationUnsupportedText});
    if (pendingAccountRegistration) return refuse(APIError{409, registrationBusyText});
    const auto& values = negotiation.capabilityValues();
    auto value = values.find(std::string(accountRegistrationCapability));
    auto registration = IRCAccountRegistration::make(
        line, value != values.end() ? std::optional(value->second) : std::nullopt, currentNick, mapping);
    if (!registration) return refuse(registration.error());

    // Recorded before anything is written, so no report of this connection can show them.
    accountRegistrationSecrets.insert(registration->line);
    accountRegistrationSecrets.insert(registration->password);

    auto [promise, future] = makePromise<RawWriteOutcome>(loop);
    std::weak_ptr<const bool> token = life;
    auto timeout = loop.schedule(accountRegistrationTimeLimit, [this, token] {
        if (!token.expired()) finishAccountRegistration(APIError{504, accountRegistrationTimedOutText});
    });
    pendingAccountRegistration.emplace(PendingAccountRegistration{std::move(promise), std::move(timeout)});
    write(registration->line).onSettled([this, token](Status written) {
        if (written || token.expired()) return;
        finishAccountRegistration(APIError{503, registrationWriteFailedText});
    });
    return std::move(future);
}

void IRCClient::finishAccountRegistration(Status result) {
    if (!pendingAccountRegistration) return;
    auto pending = std::move(*pendingAccountRegistration);
    pendingAccountRegistration.reset();
    pending.timeout.cancel();
    // Every answer is the request's own, the failure to save the server's among them.
    if (result)
        pending.promise.resolve(RawWriteOutcome(RawWriteEnding::written));
    else
        pending.promise.resolve(refusedRawWrite(std::move(result.error())));
}

bool IRCClient::receiveAccountRegistration(const model::IRCMessage& message) {
    if (!isRegistered) return false;
    auto outcome = IRCAccountRegistration::outcome(message);
    if (!outcome) return false;
    const std::string sender = serverName.value_or(config.host);
    const auto* failure = std::get_if<APIError>(&*outcome);
    const std::string text = failure ? failure->description : std::get<std::string>(*outcome);
    const std::string time = timestamp(lineTime(message));
    Status saved;
    if (!reports.survived(
            [&](IRCClientEvents& e) { saved = e.serverLine({.sender = sender, .text = text, .time = time}); }))
        return true;
    if (!saved) {
        finishAccountRegistration(APIError{500, registrationNotStoredText});
        storageFailed(registrationStatusNotStoredText);
        return true;
    }
    finishAccountRegistration(failure ? Status{*failure} : Status{});
    return true;
}

}  // namespace velkin::irc
