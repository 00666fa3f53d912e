#include "core/irc/IRCClient.h"

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <limits>

#include "core/account/HostedIRCIdent.h"
#include "core/irc/IRCBackoff.h"
#include "core/irc/IRCTransport.h"
#include "core/irc/IdentResponder.h"
#include "core/model/NetworkStatus.h"
#include "core/platform/ASCII.h"

namespace velkin::irc {

namespace {

const std::string registrationTimedOutText = "IRC registration timed out.";
const std::string saslTimedOutText = "SASL authentication timed out. Check the account settings, then reconnect.";
const std::string heartbeatTimedOutText = "IRC heartbeat timed out.";
const std::string capabilityListUnansweredText =
    "The IRC server did not answer the capability list request, so SASL authentication never began.";
const std::string capabilityRequestUnansweredText =
    "The IRC server did not answer the capability request, so SASL authentication never began.";
const std::string saslRequestUnansweredText =
    "The IRC server did not answer the SASL authentication request, so SASL authentication never began.";
const std::string invalidHostedIdentText = "Hosted bouncer identity is invalid. Refresh your account to reconnect.";
const std::string nicknameUnavailableText = "The nickname is temporarily unavailable";
const std::string failedBeforeAuthenticationText = "The IRC connection failed before authentication completed";
const std::string noConnectionText = "The IRC network is not connected.";
// The same sentence as a single line that could not be stored.
const std::string lineGroupNotStoredText = "Cannot persist incoming messages: ";

// Whether a written line may draw a refusal about a nickname (401 and its kind): anything but
// registration, channel work, list queries and lines to a channel. Lines of a multiline batch
// belong to the batch, which the echo table holds.
bool drawsNicknameRefusal(std::string_view line) {
    if (line.starts_with('@')) {
        const std::string_view tags = line.substr(0, line.find(' '));
        if (tags.find("batch=") != std::string_view::npos) return false;
        line.remove_prefix(std::min(line.size(), tags.size() + 1));
    }
    const std::string command = platform::ascii::uppercased(line.substr(0, line.find(' ')));
    static constexpr std::string_view quiet[] = {"PING", "PONG", "CAP", "AUTHENTICATE", "PASS", "NICK", "USER",
                                                 "JOIN", "PART", "NAMES", "TOPIC", "LIST", "WHO", "MONITOR",
                                                 "QUIT", "AWAY", "BATCH", "CHATHISTORY", "MARKREAD", "SETNAME",
                                                 "ISON", "USERHOST", "REGISTER", "VERIFY"};
    if (std::ranges::find(quiet, command) != std::end(quiet)) return false;
    const std::size_t space = line.find(' ');
    const std::string_view target = space == std::string_view::npos ? std::string_view{} : line.substr(space + 1);
    const bool toChannel = target.starts_with('#') || target.starts_with('&');
    return !(toChannel && (command == "PRIVMSG" || command == "NOTICE" || command == "TAGMSG" || command == "MODE"));
}

// What a server silent before SASL began left unanswered, by the step negotiation stands at.
const std::string& unansweredStepText(IRCRegistration::Phase phase) {
    switch (phase) {
        case IRCRegistration::Phase::listing: return capabilityListUnansweredText;
        case IRCRegistration::Phase::challenge: return saslRequestUnansweredText;
        default: return capabilityRequestUnansweredText;
    }
}

std::int64_t increment(std::int64_t value) {
    // Counters that would wrap mean something is badly wrong; wrapping would reopen the
    // generation fence to stale events.
    if (value == std::numeric_limits<std::int64_t>::max()) std::abort();
    return value + 1;
}

}  // namespace

bool IRCClientReports::onConnection(std::int64_t g) const { return client.current(g); }

void IRCClientReports::stop(const std::string& sentence) const { client.storageFailed(sentence); }

IRCClient::IRCClient(model::NetworkConfiguration config, platform::Loop& loop, std::shared_ptr<TLSClientContext> tls,
                     std::optional<std::string> hostedIRCIdent, std::shared_ptr<IRCClientEvents> events,
                     std::shared_ptr<IRCStrictTransportSecurity> strictTransportSecurity,
                     std::shared_ptr<IdentConnections> identConnections,
                     std::shared_ptr<channels::ChannelDirectory> directory, IRCTransport::Opener opener)
    : config(std::move(config)),
      loop(loop),
      tlsContext(std::move(tls)),
      hostedIRCIdent(std::move(hostedIRCIdent)),
      reports(*this, life, events ? std::move(events) : std::make_shared<IRCClientEvents>()),
      sts(std::move(strictTransportSecurity), loop),
      identConnections(std::move(identConnections)),
      transportOpener(std::move(opener)),
      negotiation(this->config.sasl),
      currentNick(this->config.nick),
      directory(directory ? std::move(directory)
                          : std::make_shared<channels::ChannelDirectory>(this->config.id, loop)) {
    for (std::size_t i = 0; i < this->config.channels.size(); ++i) {
        if (this->config.channels[i].joinKey) keyedSavedChannels.push_back(i);
        channelMemberships.add(std::make_shared<IRCChannelMembership>(this->config.channels[i]));
    }
}

IRCClient::~IRCClient() {
    forgetIdentRegistration();
}

void IRCClient::forgetIdentRegistration() {
    if (identRegistration && identConnections) identConnections->remove(*identRegistration);
    identRegistration.reset();
}

void IRCClient::nextGeneration() { currentGeneration = increment(currentGeneration); }

bool IRCClient::reportStatus(ConnectionStatus status, const std::optional<std::string>& error, ErrorSource source) {
    return reports.survived([&](IRCClientEvents& e) {
        e.status({.status = status, .error = error, .nick = currentNick, .source = source});
    });
}

void IRCClient::setSavedConnectionSettings(model::NetworkConfiguration settings) {
    savedConnectionSettings = std::move(settings);
}

void IRCClient::connect() {
    assert(loop.isOnLoop());
    if (!isEnabled) return;
    if (hostedIRCIdent && !account::HostedIRCIdent::valid(*hostedIRCIdent)) {
        if (!survives([&] { stop(); })) return;
        (void)reportStatus(ConnectionStatus::error, invalidHostedIdentText);
        return;
    }
    if (savedConnectionSettings) {
        config.nick = savedConnectionSettings->nick;
        config.sasl = savedConnectionSettings->sasl;
        config.ident = savedConnectionSettings->ident;
        config.realName = savedConnectionSettings->realName;
        config.serverPassword = savedConnectionSettings->serverPassword;
        config.connectCommands = savedConnectionSettings->connectCommands;
        savedConnectionSettings.reset();
    }
    nextGeneration();
    const std::int64_t g = currentGeneration;
    // The new server knows nothing of our MONITOR list; its announcement brings it back.
    userProfiles.monitorListLost();

    joinSecrets.clear();
    joinForwards.clear();
    accountRegistrationSecrets.clear();
    typedSecrets.clear();
    accountRegistration.connectionChanged();
    isRegistered = false;
    deniedClientTags.clear();
    if (!reports.survived([&](IRCClientEvents& e) { e.typingSupportChanged(false); })) return;
    serverName.reset();
    memberFeatures = channels::IRCMemberFeatures{};
    if (!resetConnectionWork()) return;
    if (!current(g)) return;
    awaitingPong = false;
    negotiation = IRCRegistration(config.sasl);
    registrationIdentitySent = false;

    const auto endpoint = sts.endpoint(config);
    useTLS = endpoint.tls;
    port = endpoint.port;
    mapping = model::IRCCaseMapping::rfc1459;
    channelMemberships.setCaseMapping(mapping);
    userProfiles.setCaseMapping(mapping);
    currentNick = config.nick;

    const auto status = failedAttempts != 0 ? ConnectionStatus::reconnecting : ConnectionStatus::connecting;
    if (!reportStatus(status, std::nullopt)) return;
    if (!current(g)) return;

    username = hostedIRCIdent ? *hostedIRCIdent : config.ident ? *config.ident : config.nick;
    openTransport(g);
}

void IRCClient::openTransport(std::int64_t g) {
    IRCTransport::Events events;
    std::weak_ptr<const bool> token = life;
    if (identConnections) {
        // Registered as soon as TCP is up: a server asks while the TLS handshake still runs.
        events.tcpConnected = [this, token, g](const IdentAddress& local, int localPort, const IdentAddress& remote,
                                               int remotePort) {
            if (token.expired() || !current(g)) return;
            forgetIdentRegistration();
            identRegistration = identConnections->add(local, localPort, remote, remotePort, username);
        };
    }
    events.connected = [this, token, g] {
        if (!token.expired()) connectCompleted(g);
    };
    events.line = [this, token, g](std::string line) -> IRCTransport::LineRest {
        if (token.expired()) return nullptr;
        received(std::move(line), g);
        if (token.expired()) return nullptr;
        return std::exchange(unfinishedLine, nullptr);
    };
    events.failed = [this, token, g](APIError error) {
        if (!token.expired()) connectionFailed(std::move(error), g);
    };
    events.lineGroup = [this, token, g](std::function<std::size_t()> deliver) {
        // A copy: the client may be stopped or destroyed by one of the lines' reports.
        auto group = token.expired() ? nullptr : reports.lineGroup();
        if (!group) {
            (void)deliver();
            return;
        }
        group->lineGroup(std::move(deliver), [this, token, g](const Status& stored) {
            if (!stored && !token.expired() && current(g))
                storageFailed(lineGroupNotStoredText + stored.error().description);
        });
    };
    channelOpen = false;
    pacer.reset();
    IRCTransport::Endpoint endpoint{config.host, static_cast<std::uint16_t>(port), useTLS};
    transport = transportOpener ? transportOpener(endpoint, std::move(events))
                                : IRCTransport::open(loop, tlsContext, std::move(endpoint), connectTimeout,
                                                     std::move(events));
}

void IRCClient::connectCompleted(std::int64_t g) {
    // An attempt given up had its transport dropped with it: a late connect of it must not
    // close the transport of the attempt that replaced it.
    if (!current(g)) return;
    channelOpen = true;
    writeWatched("CAP LS 302", g, Lane::immediate);
    registrationTimeout = loop.schedule(registrationTimeLimit, [this, g] { registrationTimedOut(g); });
}

void IRCClient::registrationTimedOut(std::int64_t g) {
    if (config.sasl && negotiation.credentials() && !negotiation.authenticated()) {
        // The server took the credentials and never gave its verdict: retrying would only
        // send them again, so stop instead of looping.
        if (negotiation.awaitingSASLResult()) {
            if (!survives([&] { stop(); })) return;
            (void)reportStatus(ConnectionStatus::error, saslTimedOutText);
            return;
        }
        // The server never began SASL: it (or a proxy before it) hung, which says nothing
        // of the account, and a later attempt may well find it answering again.
        connectionFailed(RegistrationUnanswered{unansweredStepText(negotiation.phase())}, g);
        return;
    }
    connectionFailed(APIError{503, registrationTimedOutText}, g);
}

void IRCClient::sendRegistrationIdentity(std::int64_t g) {
    if (registrationIdentitySent) return;
    registrationIdentitySent = true;
    if (config.serverPassword) writeWatched("PASS :" + *config.serverPassword, g, Lane::immediate);
    writeWatched("NICK " + config.nick, g, Lane::immediate);
    writeWatched("USER " + username + " 0 * :" + config.realName.value_or("IRC client"), g, Lane::immediate);
}

Future<void> IRCClient::write(std::string line, Lane lane) { return writeReleased(std::move(line), lane, nullptr); }

Future<void> IRCClient::writeReleased(std::string line, Lane lane, std::function<void()> released) {
    if (!transport || !channelOpen) return makeReadyFuture<void>(loop, APIError{503, noConnectionText});
    if (pacer.admit(lane)) {
        if (released) released();
        return writeMarked(std::move(line));
    }
    auto [promise, future] = makePromise<void>(loop);
    pacer.hold({.lane = lane,
                .write = [this, line = std::move(line), released = std::move(released), promise]() mutable {
                    if (released) released();
                    writeMarked(std::move(line)).onSettled([promise](Status written) { promise.settle(std::move(written)); });
                },
                .dropped = [promise] { promise.fail(APIError{503, noConnectionText}); }});
    return std::move(future);
}

Future<void> IRCClient::writeMarked(std::string line) {
    if (drawsNicknameRefusal(line)) nicknameLineWritten = loop.now();
    return writeNow(std::move(line));
}

Future<void> IRCClient::writeNow(std::string line) {
    // The pacer drops every waiting line when the connection closes.
    assert(transport && channelOpen);
    return transport->write(std::move(line));
}

bool IRCClient::nicknameLineMayBeAnswered() const {
    return nicknameLineWritten && loop.now() - *nicknameLineWritten < model::OutgoingMessageEchoes::answerWait;
}

Future<RawWriteOutcome> IRCClient::rawWriteEnding(Future<void> written) {
    auto [promise, future] = makePromise<RawWriteOutcome>(loop);
    written.onSettled([promise](Status done) {
        promise.resolve(rawWriteOutcome(done ? RawWriteFate::answered : RawWriteFate::transportFailed));
    });
    return std::move(future);
}

Future<RawWriteOutcome> IRCClient::rawWriteRefused(APIError reason) {
    return makeReadyFuture<RawWriteOutcome>(loop, refusedRawWrite(std::move(reason)));
}

Future<RawWriteOutcome> IRCClient::writeComposed(std::string line) {
    // Without a connection nothing goes out: that is a refusal. Once the line is handed to the
    // transport, a broken write may still have delivered it.
    if (!transport || !channelOpen) return rawWriteRefused(APIError{503, noConnectionText});
    return rawWriteEnding(write(std::move(line)));
}

void IRCClient::writeWatched(std::string line, std::int64_t g, Lane lane) {
    write(std::move(line), lane).onSettled([this, token = std::weak_ptr<const bool>(life), g](Status written) {
        if (token.expired() || written) return;
        connectionFailed(written.error(), g);
    });
}

void IRCClient::scheduleHeartbeat(std::int64_t g) {
    heartbeat = loop.schedule(heartbeatInterval, [this, g] { heartbeatTick(g); });
}

void IRCClient::heartbeatTick(std::int64_t g) {
    if (!current(g) || !channelOpen) return;
    // A PING unanswered for a whole period means the link is dead even if TCP has not noticed.
    if (awaitingPong) {
        connectionFailed(APIError{503, heartbeatTimedOutText}, g);
        return;
    }
    awaitingPong = true;
    // Ahead of every waiting line: its PONG must not wait behind our own paste.
    (void)write("PING :" + std::string(heartbeatToken), Lane::immediate);
    linesInFlight.pinged();
    scheduleHeartbeat(g);
}

void IRCClient::closeChannel() {
    forgetIdentRegistration();
    transport.reset();
    channelOpen = false;
    // What still waited never went out, and never goes out on another connection.
    pacer.reset();
}

Result<bool> IRCClient::observeSTS(const model::IRCMessage& message) {
    auto upgrade = sts.observe(message, useTLS, config.host, port);
    if (!upgrade || !*upgrade) return upgrade;
    // The plaintext connection is dropped without QUIT: nothing more goes out in the clear.
    nextGeneration();
    registrationTimeout.cancel();
    closeChannel();
    connect();
    return true;
}

void IRCClient::connectionFailed(const ConnectionError& error, std::int64_t g) {
    if (!current(g)) return;
    // Retrying without the policy's expiry on disk could later reconnect in plaintext.
    if (auto settled = sts.finish(config.host); !settled) {
        if (!survives([&] { stop(); })) return;
        (void)reportStatus(ConnectionStatus::error, settled.error().description);
        return;
    }
    nextGeneration();
    const std::int64_t next = currentGeneration;
    directory->disconnected();
    accountRegistration.connectionChanged();
    registrationTimeout.cancel();
    heartbeat.cancel();
    isRegistered = false;
    if (!reports.survived([&](IRCClientEvents& e) { e.typingSupportChanged(false); })) return;
    if (!resetConnectionWork()) return;
    if (!current(next)) return;
    closeChannel();
    failedAttempts = increment(failedAttempts);
    const std::int64_t delay = backoffSeconds(failedAttempts);

    std::string reason;
    if (std::holds_alternative<NicknameUnavailable>(error))
        reason = nicknameUnavailableText;
    else if (const auto* unanswered = std::get_if<RegistrationUnanswered>(&error))
        reason = unanswered->sentence;
    else if (config.sasl && negotiation.credentials() && !negotiation.authenticated())
        reason = failedBeforeAuthenticationText;
    else
        reason = redactChannelKeys(std::get<APIError>(error).description);
    if (reason.ends_with('.')) reason.pop_back();
    const std::string text = reason + ". Retrying in " + std::to_string(delay) + "s.";

    if (!reportStatus(ConnectionStatus::reconnecting, text)) return;
    if (!isEnabled || currentGeneration != next) return;
    retry = loop.schedule(std::chrono::seconds(delay), [this] { connect(); });
}

void IRCClient::stop() {
    assert(loop.isOnLoop());
    const Status settled = sts.finish(config.host);
    isEnabled = false;
    if (!reports.survived([&](IRCClientEvents& e) { e.typingSupportChanged(false); })) return;
    directory->disconnected();
    nextGeneration();
    cancelTimers();
    if (transport && channelOpen) {
        // The QUIT tells the server (and the channels) this was a deliberate goodbye; close
        // only after it went out, but never wait long for a peer that stopped reading.
        (void)transport->write("QUIT :Client disconnected");
        transport->closeAfterWrites(quitDeadline);
    }
    closeChannel();
    isRegistered = false;
    if (!resetConnectionWork()) return;
    if (!settled) (void)reportStatus(ConnectionStatus::error, settled.error().description);
}

void IRCClient::cancelTimers() {
    accountRegistration.connectionChanged();
    retry.cancel();
    registrationTimeout.cancel();
    heartbeat.cancel();
}

void IRCClient::terminalError(const std::string& text) {
    if (!survives([&] { stop(); })) return;
    (void)reportStatus(ConnectionStatus::error, text);
}

void IRCClient::storageFailed(const std::string& text) {
    if (!survives([&] { stop(); })) return;
    (void)reportStatus(ConnectionStatus::error, text, ErrorSource::storage);
}

bool IRCClient::sameName(std::string_view a, std::string_view b) const {
    return model::ircFold(a, mapping) == model::ircFold(b, mapping);
}

std::vector<std::string> IRCClient::connectionSecrets() const {
    std::vector<std::string> secrets;
    for (const auto* m : channelMemberships.keyed()) {
        if (m->modes.key) secrets.push_back(*m->modes.key);
        if (m->joinKey) secrets.push_back(*m->joinKey);
    }
    secrets.insert(secrets.end(), joinSecrets.begin(), joinSecrets.end());
    for (const auto* change : {&channelChange, &unresolvedChannelChange})
        if (*change && (*change)->operation.secret) secrets.push_back(*(*change)->operation.secret);
    secrets.insert(secrets.end(), accountRegistrationSecrets.begin(), accountRegistrationSecrets.end());
    secrets.insert(secrets.end(), typedSecrets.begin(), typedSecrets.end());
    return secrets;
}

// Every secret is hidden in one pass: one may contain another, and hiding the shorter alone
// would leave the rest of the longer in view.
std::string IRCClient::redactChannelKeys(std::string_view text) const {
    return model::NetworkStatus::redactedSecrets(text, connectionSecrets());
}

bool IRCClient::clientTagAllowed(std::string_view name) const {
    const std::string tag(name);
    const bool denied =
        deniedClientTags.contains(tag) || (deniedClientTags.contains("*") && !deniedClientTags.contains("-" + tag));
    return isEnabled && isRegistered && negotiation.enabledCapabilities().contains("message-tags") && !denied;
}

}  // namespace velkin::irc
