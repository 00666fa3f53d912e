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
    if (accountRegistration.waiting()) return refuse(APIError{409, registrationBusyText});
    const auto& values = negotiation.capabilityValues();
    auto value = values.find(std::string(accountRegistrationCapability));
    auto registration = IRCAccountRegistration::make(
        line, value != values.end() ? std::optional(value->second) : std::nullopt, currentNick, mapping);
    if (!registration) return refuse(registration.error());

    // Recorded before anything is written, so no report of this connection can show them.
    accountRegistrationSecrets.insert(registration->line);
    accountRegistrationSecrets.insert(registration->password);

    auto future = accountRegistration.begin();
    std::weak_ptr<const bool> token = life;
    write(registration->line).onSettled([this, token](Status written) {
        if (!written && !token.expired()) accountRegistration.writeFailed();
    });
    return future;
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
        // The answer is the request's own, and so is the failure to save it.
        accountRegistration.finish(refusedRawWrite(APIError{500, registrationNotStoredText}));
        storageFailed(registrationStatusNotStoredText);
        return true;
    }
    accountRegistration.finish(failure ? refusedRawWrite(*failure) : rawWriteOutcome(RawWriteFate::answered));
    return true;
}

}  // namespace velkin::irc
