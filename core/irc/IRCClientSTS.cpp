// IRCClient: strict transport security. A server's "sts" capability either moves a
// plaintext connection to TLS at once or, on TLS, records how long this host must be
// reached over TLS only; the end of a connection pushes that time forward.

#include <vector>

#include "core/irc/IRCClient.h"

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

Result<bool> IRCClient::observeSTS(const model::IRCMessage& message) {
    auto token = stsToken(message);
    if (!token) return false;
    auto advertisement = IRCStrictTransportSecurity::Advertisement::parse(*token);
    if (!advertisement) return false;

    if (useTLS) {
        if (!advertisement->duration) return false;
        const auto now = loop.wallNow();
        const std::string host = IRCStrictTransportSecurity::normalizedHost(config.host);
        auto policies = strictTransportSecurity->policies();
        std::optional<IRCStrictTransportSecurity::Policy> recorded;
        if (*advertisement->duration > 0) {
            IRCStrictTransportSecurity::Policy policy;
            auto stored = policies.find(host);
            const bool same = stored != policies.end() && stored->second.port == port &&
                              stored->second.duration == *advertisement->duration;
            policy.id = same ? stored->second.id : platform::UUID::random();
            policy.port = port;
            policy.duration = *advertisement->duration;
            policy.expires =
                IRCStrictTransportSecurity::secondsSince2001(now) + static_cast<double>(policy.duration);
            policies[host] = policy;
            recorded = policy;
        } else {
            policies.erase(host);
        }
        if (auto saved = strictTransportSecurity->save(std::move(policies)); !saved) return saved.error();
        activeSTSPolicy = recorded;
        return false;
    }

    if (!advertisement->port) return false;
    // The plaintext connection is dropped without QUIT: nothing more goes out in the clear.
    upgradedTLSPort = *advertisement->port;
    nextGeneration();
    registrationTimeout.cancel();
    closeChannel();
    connect();
    return true;
}

Status IRCClient::finishSTSSession() {
    if (!activeSTSPolicy) return {};
    const auto policy = *activeSTSPolicy;
    activeSTSPolicy.reset();
    return strictTransportSecurity->disconnected(config.host, policy, loop.wallNow());
}

}  // namespace velkin::irc
