/*
 * Picks the sts token out of capability listings and acts on it in observe(): over TLS it changes
 * the shared store and keeps the recorded policy in activePolicy, on plaintext it only sets
 * upgradedTLSPort. endpoint() consults the store and that port for the next attempt, and finish()
 * uses up activePolicy when the connection ends.
 */
#include "core/irc/IRCSTSSession.h"

#include <utility>

namespace velkin::irc {

namespace {

// The single "sts=" token of a server's capability listing; none when the line is no
// listing from a server, or holds no such token or several.
std::optional<std::string_view> stsToken(const model::IRCMessage& message) {
    const auto& p = message.parameters;
    if (message.command != "CAP" || p.size() < 3) return std::nullopt;
    // Only a server may advertise: a user's line could otherwise redirect our connection.
    if (message.prefix && message.prefix->find_first_of("!@") != std::string::npos) return std::nullopt;
    if (p[1] != "LS" && p[1] != "NEW") return std::nullopt;
    std::optional<std::string_view> found;
    // The listing is the last parameter: in "CAP * LS * :sasl sts=port=6697" the extra "*" comes
    // before it, so p[3] is read here and not p[2].
    const std::string_view list = p.back();
    std::size_t start = 0;
    while (start < list.size()) {
        std::size_t end = list.find(' ', start);
        if (end == std::string_view::npos) end = list.size();
        const std::string_view token = list.substr(start, end - start);
        if (token.starts_with("sts=")) {
            if (found) return std::nullopt;
            found = token.substr(4);
        }
        start = end + 1;
    }
    return found;
}

}  // namespace

IRCSTSSession::IRCSTSSession(std::shared_ptr<IRCStrictTransportSecurity> store, const platform::Loop& loop)
    : store(store ? std::move(store) : std::make_shared<IRCStrictTransportSecurity>()), loop(loop) {}

IRCSTSSession::Endpoint IRCSTSSession::endpoint(const model::NetworkConfiguration& config) const {
    const auto policy = store->policy(config.host, loop.wallNow());
    return {config.tls || policy || upgradedTLSPort,
            policy ? policy->port : upgradedTLSPort ? *upgradedTLSPort : config.port};
}

Result<bool> IRCSTSSession::observe(const model::IRCMessage& message, bool tls, const std::string& host, int port) {
    auto token = stsToken(message);
    if (!token) return false;
    auto advertisement = IRCStrictTransportSecurity::Advertisement::parse(*token);
    if (!advertisement) return false;

    if (tls) {
        if (!advertisement->duration) return false;
        const auto now = loop.wallNow();
        const std::string key = IRCStrictTransportSecurity::normalizedHost(host);
        auto policies = store->policies();
        std::optional<IRCStrictTransportSecurity::Policy> recorded;
        if (*advertisement->duration > 0) {
            IRCStrictTransportSecurity::Policy policy;
            auto stored = policies.find(key);
            // An unchanged port and duration keep the id, so another connection that recorded the
            // same policy still matches it in disconnected(); a new id ends that match.
            const bool same = stored != policies.end() && stored->second.port == port &&
                              stored->second.duration == *advertisement->duration;
            policy.id = same ? stored->second.id : platform::UUID::random();
            // The port this TLS connection already uses is stored; a port in the token counts on
            // plaintext only.
            policy.port = port;
            policy.duration = *advertisement->duration;
            policy.expires =
                IRCStrictTransportSecurity::secondsSince2001(now) + static_cast<double>(policy.duration);
            policies[key] = policy;
            recorded = policy;
        } else {
            // duration=0 withdraws the policy. recorded stays empty, so finish() has nothing to
            // renew.
            policies.erase(key);
        }
        TRY(store->save(std::move(policies)));
        activePolicy = recorded;
        return false;
    }

    // A duration seen on plaintext records nothing, and without a port there is nowhere to move
    // to.
    if (!advertisement->port) return false;
    upgradedTLSPort = *advertisement->port;
    return true;
}

Status IRCSTSSession::finish(const std::string& host) {
    if (!activePolicy) return {};
    const auto policy = *activePolicy;
    // Cleared before the store is written, so a second finish() does nothing even when this save
    // fails.
    activePolicy.reset();
    return store->disconnected(host, policy, loop.wallNow());
}

}  // namespace velkin::irc
