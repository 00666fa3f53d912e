#pragma once
// The bouncer's connection to one IRC network.
//
// One client per enabled network, owned by the service's network record and confined to
// the service's loop. It opens one TCP or TLS connection at a time, negotiates capabilities
// and SASL, registers, keeps the link alive with PING, and after a failure reconnects with
// a growing delay (1, 2, 4, 8, 16, then 30 seconds) until it registers or is stopped. A
// refusal that cannot succeed on retry (bad credentials, a refused registration) stops it
// for good; so does `stop()`. A stopped client is never connected again: the service
// builds a new one.
//
// Connections are numbered by `generation`. Every event, timer and write completion carries
// the generation it was made for and does nothing once that is stale or the client is
// stopped, so late events of an old connection never touch the new one.
//
// Report callbacks run synchronously on the loop and may stop or even destroy the client;
// after each one the client checks that it still exists and is still on the same
// connection before it goes on.
//
// The inbound dispatcher (`received`) lives in IRCDispatcher.cpp.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "core/irc/IRCCaseMapping.h"
#include "core/irc/IRCMessage.h"
#include "core/irc/IRCRegistration.h"
#include "core/model/APIError.h"
#include "core/model/NetworkConfiguration.h"
#include "core/platform/Future.h"
#include "core/platform/Loop.h"

namespace velkin::irc {

class IRCTransport;
class TLSClientContext;

class IRCClient {
public:
    static constexpr platform::Duration connectTimeout = std::chrono::seconds(15);
    static constexpr platform::Duration registrationTimeLimit = std::chrono::seconds(30);
    static constexpr platform::Duration heartbeatInterval = std::chrono::seconds(60);
    // How long `stop()` lets its QUIT go out before the socket closes regardless.
    static constexpr platform::Duration quitDeadline = std::chrono::seconds(2);

    // The service's report callbacks; every one must be set.
    struct Callbacks {
        // status: "connecting", "reconnecting", "connected" or "error"; an optional sentence
        // (secrets of the configuration are still in it: the service redacts those); the
        // current nickname.
        std::function<void(const std::string& status, const std::optional<std::string>& error,
                           const std::string& nick)>
            onStatus;
        // The connection's case mapping at the welcome; an error stops the client.
        std::function<Status(IRCCaseMapping mapping)> onCaseMapping;
        // Whether typing notifications may be sent now.
        std::function<void(bool allowed)> onTypingSupportChanged;
        // The enabled capabilities changed.
        std::function<void()> onInteractionSupportChanged;
    };

    // `config` is validated, with blank identity fields filled from the defaults. `tls` is
    // needed only when the connection uses TLS. No network work happens until `connect()`.
    IRCClient(model::NetworkConfiguration config, platform::Loop& loop, std::shared_ptr<TLSClientContext> tls,
              std::optional<std::string> hostedIRCIdent, Callbacks callbacks);
    // Frees the client without reports; the connection, if any, closes at once. The
    // service calls `stop()` first.
    ~IRCClient();
    IRCClient(const IRCClient&) = delete;
    IRCClient& operator=(const IRCClient&) = delete;

    // Begins one connection attempt; does nothing once stopped.
    void connect();
    // Ends the client for good: pending work is answered, timers go, and a live connection
    // gets "QUIT :Client disconnected" before it closes.
    void stop();

    // Writes one line (CR LF is added) on the current connection; fails with 503 when there
    // is none. The line is not checked: callers compose and validate it.
    Future<void> write(std::string line);

    // A newer saved configuration; its identity, SASL, server password and connect commands
    // take effect at the next connection attempt.
    void setSavedConnectionSettings(model::NetworkConfiguration settings);

    // Whether two nicknames or channel names are the same under the connection's mapping.
    bool sameName(std::string_view a, std::string_view b) const;
    // The text with every secret this connection learned replaced by "[redacted]". The
    // configuration's own secrets are the service's to redact.
    std::string redactChannelKeys(std::string_view text) const;

    bool enabled() const { return isEnabled; }
    bool registered() const { return isRegistered; }
    bool connected() const { return channelOpen; }
    std::int64_t generation() const { return currentGeneration; }
    std::int64_t attempts() const { return failedAttempts; }
    const std::string& nick() const { return currentNick; }
    const model::NetworkConfiguration& configuration() const { return config; }
    const IRCRegistration& registration() const { return negotiation; }
    IRCCaseMapping caseMapping() const { return mapping; }
    bool transportTLS() const { return useTLS; }
    int transportPort() const { return port; }
    const std::string& connectionUsername() const { return username; }
    const std::optional<std::string>& registeredServer() const { return serverName; }

    // The client-tag rule: a client-only tag may be sent only on a registered connection
    // with "message-tags" whose server does not deny the tag's name.
    bool clientTagAllowed(std::string_view name) const;

private:
    // The server refused the nickname during registration; retried with the same one.
    struct NicknameUnavailable {};
    using ConnectionError = std::variant<APIError, NicknameUnavailable>;

    // Connection life.
    void openTransport(std::int64_t g);
    void connectCompleted(std::int64_t g);
    void registrationTimedOut(std::int64_t g);
    void sendRegistrationIdentity(std::int64_t g);
    void writeWatched(std::string line, std::int64_t g);
    void scheduleHeartbeat(std::int64_t g);
    void heartbeatTick(std::int64_t g);

    // Endings.
    void connectionFailed(const ConnectionError& error, std::int64_t g);
    void terminalError(const std::string& text);
    void cancelTimers();
    void closeChannel();

    // The dispatcher (IRCDispatcher.cpp).
    void received(std::string line, std::int64_t g);
    bool negotiate(const IRCMessage& message, std::int64_t g);
    void dispatch(const IRCMessage& message, std::int64_t g);
    void welcome(const IRCMessage& message, std::int64_t g);
    void nicknameRefused(std::int64_t g);
    void registrationRefused(const IRCMessage& message);
    void serverClosed(const IRCMessage& message, std::int64_t g);

    // Runs a report callback; false when the callback destroyed the client, in which case
    // the caller returns at once without touching any member.
    template <class F>
    bool survives(F&& report) {
        std::weak_ptr<const bool> token = life;
        report();
        return !token.expired();
    }
    bool current(std::int64_t g) const { return isEnabled && currentGeneration == g; }
    void reportStatus(const std::string& status, const std::optional<std::string>& error);
    void nextGeneration();

    std::shared_ptr<const bool> life = std::make_shared<const bool>(true);

    model::NetworkConfiguration config;
    std::optional<model::NetworkConfiguration> savedConnectionSettings;
    platform::Loop& loop;
    std::shared_ptr<TLSClientContext> tlsContext;
    std::optional<std::string> hostedIRCIdent;
    Callbacks callbacks;

    std::string username;  // the USER line's user name on this attempt
    bool useTLS = false;
    int port = 0;
    bool registrationIdentitySent = false;
    std::set<std::string> accountRegistrationSecrets;
    std::set<std::string> joinSecrets;
    std::set<std::string> deniedClientTags;
    std::optional<std::string> serverName;  // the welcome's source

    std::unique_ptr<IRCTransport> transport;  // the current attempt's connection
    bool channelOpen = false;                 // the transport has connected
    platform::TaskHandle retry;
    platform::TaskHandle registrationTimeout;
    platform::TaskHandle heartbeat;

    bool isEnabled = true;
    std::int64_t currentGeneration = 0;
    std::int64_t failedAttempts = 0;
    bool isRegistered = false;
    IRCRegistration negotiation;
    IRCCaseMapping mapping = IRCCaseMapping::rfc1459;
    bool awaitingPong = false;
    std::string currentNick;
};

}  // namespace velkin::irc
