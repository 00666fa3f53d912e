#pragma once
// A scripted HTTPS server on loopback for the outbound client's tests.
//
// Its certificate comes from a test authority made once per process and names
// "discovery.example.org", "*.example.org" and the build's default account and relay hosts;
// `trustingContext` gives a client context that trusts it. Each connection reads one request (head and declared body), records it, and is
// answered with the reply served for its target or else the next scripted reply (the last
// one repeats).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/platform/Loop.h"
#include "core/platform/TLSClientContext.h"

namespace velkin::testing {

class HTTPSStandIn {
public:
    struct Reply {
        std::string bytes;
        enum class End { closeNotify, abort, hold } end = End::closeNotify;
    };

    // On 127.0.0.1, at `port` or (0) a free one.
    explicit HTTPSStandIn(platform::Loop& loop, std::uint16_t port = 0);
    ~HTTPSStandIn();

    void script(std::vector<Reply> replies);
    // Answers every request for `target` with `reply`, ahead of the script.
    void serve(std::string target, Reply reply);
    std::uint16_t port() const;

    // Requests received so far, raw.
    const std::vector<std::string>& requests() const;
    int connections() const;
    // Connections whose peer has closed them.
    int closedByPeer() const;

    // The test authority's certificate file.
    static const std::string& authorityFile();
    // A client context trusting the system roots and the test authority.
    static std::shared_ptr<platform::TLSClientContext> trustingContext();

    struct Impl;

private:
    std::shared_ptr<Impl> state;
};

}  // namespace velkin::testing
