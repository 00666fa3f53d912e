// The default identity and each network's own settings as devices read and edit them. A
// change is saved first and journalled; it reaches a running connection only through a
// restart, and each operation has its own rule for when that happens.

#include "core/irc/NetworkSASLRequest.h"
#include "core/model/HighlightWords.h"
#include "core/model/Validation.h"
#include "core/service/BouncerService.h"
#include "core/service/BouncerServiceNetwork.h"
#include "core/service/ConversationNames.h"
#include "core/store/Store.h"

namespace velkin::service {

namespace {

// Shown by networkSettings when neither the network nor the defaults give a real name. It is not
// saved.
constexpr std::string_view fallbackRealName = "IRC client";

// The settings a connection registers with; other fields do not need a restart.
bool sameConnectionIdentity(const model::NetworkConfiguration& a, const model::NetworkConfiguration& b) {
    return a.nick == b.nick && a.ident == b.ident && a.realName == b.realName;
}

// Absent and empty both mean that the network has no value of its own and takes the default.
bool blank(const std::optional<std::string>& text) { return !text || text->empty(); }

// Whether a running client registered with a default the new defaults replace.
bool clientUsesOldDefault(const model::NetworkConfiguration& own, const model::NetworkConfiguration& running,
                          const model::NetworkConfiguration& resolved) {
    // A field counts only while the network leaves it to the defaults. With no nick of its own, a
    // client running as "old" and a new default "new" give true; with its own nick set, the nick
    // is not compared.
    return (own.nick.empty() && running.nick != resolved.nick) ||
           (blank(own.ident) && running.ident != resolved.ident) ||
           (blank(own.realName) && running.realName != resolved.realName);
}

// Replaces `field` by the validated value when the request carries one.
template <class T, class Validate>
Status replaceIfPresent(const std::optional<T>& given, std::optional<T>& field, Validate validate) {
    // An absent value leaves the field as it was, while a present but empty one still goes through
    // the validator. This is how a device edits one setting without resending the others.
    if (!given) return {};
    field = TRY(validate(*given));
    return {};
}

}  // namespace

const model::IdentityDefaults& BouncerService::identityDefaults() const { return defaultIdentity; }

// Saves new defaults and restarts the networks they touch, if asked. The affected networks are
// collected first, because the comparison needs the old defaults that are replaced further down.
Result<BouncerState> BouncerService::setIdentityDefaults(const model::IdentityDefaultsRequest& request) {
    checkLoop();
    auto defaults = TRY(request.identity.validated());

    std::vector<Network*> affected;
    for (const auto& network : networks) {
        const auto before = network->config.resolvingIdentity(defaultIdentity);
        const auto after = network->config.resolvingIdentity(defaults);
        // The second test catches a client left behind by an earlier change. If the default nick
        // went from "a" to "b" without a reconnect, sending "b" again with one changes nothing in
        // the settings, yet the client still runs as "a" and must restart.
        if (!sameConnectionIdentity(before, after) ||
            (network->client && clientUsesOldDefault(network->config, network->client->configuration(), after)))
            affected.push_back(network.get());
    }
    // A failed save returns here with the defaults in memory untouched.
    TRY(store.saveIdentityDefaults(defaults));
    defaultIdentity = std::move(defaults);
    // Every network is refreshed, not just the affected ones. A running client is handed the newly
    // resolved settings here; the restart is a separate step below.
    for (const auto& network : networks) {
        refreshIdentity(*network);
        if (network->client)
            network->client->setSavedConnectionSettings(network->config.resolvingIdentity(defaultIdentity));
    }
    journal->metadataChanged();
    // Without an explicit request nothing restarts. A disabled network is left alone even if it is
    // affected.
    if (request.reconnect.value_or(false))
        for (Network* network : affected)
            if (network->config.enabled) start(*network);
    return state();
}

model::NetworkSettingsCapabilities BouncerService::networkSettingsCapabilities() const {
    model::NetworkSettingsCapabilities capabilities;
    if (hostedIRCIdent) capabilities.managedIdentity = model::ManagedIdentity{hostedIRCIdent};
    return capabilities;
}

Result<model::NetworkSettings> BouncerService::networkSettings(const std::string& networkId,
                                                               bool includeIdentityDefaults) {
    checkLoop();
    const Network* network = findNetwork(networkId);
    if (!network) return unknownNetwork();
    const auto& config = network->config;
    const auto resolved = config.resolvingIdentity(defaultIdentity);
    model::NetworkSettings settings;
    if (includeIdentityDefaults) {
        // The network's own raw values, where an empty string tells the device that the default
        // applies. The fields further down hold the resolved values instead.
        settings.identityOverrides =
            model::IdentityDefaults{config.nick, config.ident.value_or(""), config.realName.value_or("")};
        settings.identityDefaults = defaultIdentity;
    }
    settings.managedIdentity = networkSettingsCapabilities().managedIdentity;
    settings.networkId = config.id;
    settings.nick = resolved.nick;
    // A hosted ident takes precedence over both the network's own ident and the default.
    settings.ident = hostedIRCIdent ? *hostedIRCIdent : resolved.ident.value_or("");
    settings.realName = resolved.realName.value_or(std::string(fallbackRealName));
    settings.displayName = config.displayName;
    // Devices learn that a password is set, not what it is.
    settings.hasServerPassword = config.serverPassword.has_value();
    settings.connectCommands = config.connectCommands.value_or(std::vector<std::string>{});
    settings.highlightWords = config.highlightWords.value_or(std::vector<std::string>{});
    return settings;
}

Result<BouncerState> BouncerService::setNetworkSettings(const model::NetworkSettingsRequest& request) {
    checkLoop();
    namespace Validation = model::Validation;
    Network* network = findNetwork(request.networkId);
    if (!network) return unknownNetwork();
    const auto& old = network->config;
    // Edits go to a copy, so a request that fails validation or saving leaves the current settings
    // whole.
    auto config = old;

    // Adapts validators that take an optional string to replaceIfPresent, which hands over the
    // bare value.
    auto optional = [](auto validate) {
        return [validate](const std::string& text) { return validate(std::optional<std::string>(text)); };
    };
    // Each later step runs only while `valid` holds, so the device is told of the first setting
    // that failed.
    Status valid = replaceIfPresent(request.displayName, config.displayName, optional(Validation::displayName));
    if (valid) valid = replaceIfPresent(request.serverPassword, config.serverPassword, optional(Validation::serverPassword));
    if (valid)
        valid = replaceIfPresent(request.connectCommands, config.connectCommands,
                                 [](const std::vector<std::string>& commands) {
                                     return Validation::connectCommands(std::optional(commands));
                                 });
    if (valid && request.highlightWords) {
        auto words = model::HighlightWords::normalized(request.highlightWords);
        if (words)
            config.highlightWords = std::move(*words);
        else
            valid = words.error();
    }
    if (valid && request.nick) {
        // An empty nick skips validation because it is a legal value here: it removes the
        // network's own nick and lets the default apply.
        if (!request.nick->empty()) valid = Validation::nickname(*request.nick);
        if (valid) config.nick = *request.nick;
    }
    if (valid) valid = replaceIfPresent(request.ident, config.ident, optional(Validation::ident));
    if (valid) valid = replaceIfPresent(request.realName, config.realName, optional(Validation::realName));
    if (!valid) return valid.error();

    // Must be worked out before the save: `old` refers to the network's live configuration and
    // `config` is moved away. Display name and highlight words are left out, as they do not need a
    // new connection.
    const bool changed = config.serverPassword != old.serverPassword || config.connectCommands != old.connectCommands ||
                         config.nick != old.nick || config.ident != old.ident || config.realName != old.realName;
    TRY(save(std::move(config), *network));
    journal->metadataChanged();
    // An explicit choice wins over `changed`. A new display name alone does not restart, a new
    // ident does, and reconnect set to false holds the restart back in either case.
    if (network->config.enabled && request.reconnect.value_or(changed)) start(*network);
    return state();
}

Result<BouncerState> BouncerService::setSASL(const irc::NetworkSASLRequest& request) {
    checkLoop();
    Network* network = findNetwork(request.networkId);
    if (!network) return unknownNetwork();
    const auto& old = network->config;
    // Checked against the saved TLS setting and host, since the request carries neither. A null
    // pointer stands for removing SASL.
    TRY(model::Validation::sasl(request.sasl ? &*request.sasl : nullptr, old.tls, allowInsecureLoopback, old.host));
    auto config = old;
    config.sasl = request.sasl;
    TRY(save(std::move(config), *network));
    // The state keeps its own copy of the username, so it is updated along with the configuration,
    // and emptied when SASL is removed.
    network->state.saslUsername =
        request.sasl ? std::optional(request.sasl->username) : std::optional<std::string>();
    journal->metadataChanged();
    // Here the restart is the default, even if the same credentials are sent again; a device must
    // pass false to prevent it.
    if (network->config.enabled && request.reconnect.value_or(true)) start(*network);
    return state();
}

}  // namespace velkin::service
