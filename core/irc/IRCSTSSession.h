#pragma once
// One client's side of strict transport security. A server's "sts" capability either moves
// a plaintext connection to TLS at once or, on TLS, records how long this host must be
// reached over TLS only; the end of a connection pushes that time forward.
//
// The policies themselves live in the service's shared store; this keeps what belongs to
// one client: the policy recorded on its current TLS connection and the TLS port a
// plaintext connection learnt, which holds for the client's life.

#include <memory>
#include <optional>
#include <string>

#include "core/irc/IRCStrictTransportSecurity.h"
#include "core/model/IRCMessage.h"
#include "core/model/NetworkConfiguration.h"
#include "core/platform/APIError.h"
#include "core/platform/Loop.h"

namespace velkin::irc {

class IRCSTSSession final {
public:
    // `store` is the service's shared store; none keeps one of its own, in memory. Times
    // are read from `loop`'s wall clock.
    IRCSTSSession(std::shared_ptr<IRCStrictTransportSecurity> store, const platform::Loop& loop);

    // Where the next attempt to reach `host` goes.
    struct Endpoint {
        bool tls = false;
        int port = 0;
    };
    // A policy in force, or a port learnt on plaintext, moves the connection to TLS; the
    // policy's port wins over both the learnt and the configured one.
    Endpoint endpoint(const model::NetworkConfiguration& config) const;

    // A line of the connection to `host`:`port`. True when it asks a plaintext connection
    // to move to TLS: the port is remembered and the caller reconnects without sending
    // anything more. Fails only when a policy could not be saved.
    Result<bool> observe(const model::IRCMessage& message, bool tls, const std::string& host, int port);
    // The connection ended: the policy it recorded, if any, runs from now.
    Status finish(const std::string& host);

private:
    std::shared_ptr<IRCStrictTransportSecurity> store;
    const platform::Loop& loop;
    std::optional<IRCStrictTransportSecurity::Policy> activePolicy;  // recorded on this TLS connection
    std::optional<int> upgradedTLSPort;  // learnt on plaintext; kept for the client's life
};

}  // namespace velkin::irc
