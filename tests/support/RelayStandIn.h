#pragma once
// A stand-in for the relay service, speaking the relay bridge's wire protocol (see
// core/helpers/RelayBridgeHelper.h) over TLS with the test authority's certificate for
// "relay.example.net".
//
// It accepts one publisher per namespace on its relay port. Devices reach it on a plain
// device port: each accepted device connection is announced to the namespace's publisher
// with "ATTACH <id>" and spliced to the attach connection that answers it, byte for byte.

#include <cstdint>
#include <memory>
#include <string>

#include "core/platform/Loop.h"

namespace velkin::testing {

class RelayStandIn {
public:
    // Listens on `address`:`relayPort` (0 picks one) for the bridge and on a free port of
    // `address` for devices; only `publisherToken` may publish `namespaceId`.
    RelayStandIn(platform::Loop& loop, std::string namespaceId, std::string publisherToken,
                 const std::string& address = "127.0.0.1", std::uint16_t relayPort = 0);
    ~RelayStandIn();

    std::uint16_t relayPort() const;
    std::uint16_t devicePort() const;
    bool published() const;
    int refusedPublishers() const;
    // The test authority's certificate file, to trust the stand-in.
    static const std::string& authorityFile();

    struct Impl;

private:
    std::shared_ptr<Impl> impl;
};

}  // namespace velkin::testing
