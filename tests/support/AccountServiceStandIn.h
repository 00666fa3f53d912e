#pragma once
// The account service and a managed hostname service on the HTTPS stand-in: every name the
// outbound client resolves becomes one public address that is dialled, in fact, at the
// stand-in, so the real client (TLS, limits, headers) carries each request. Replies are
// scripted per test: a status and JSON body, silence, or anything raw; the stand-in
// records every request.

#include <memory>
#include <string>

#include "core/discovery/DiscoveryHTTPClient.h"
#include "core/platform/Future.h"
#include "support/HTTPSStandIn.h"

namespace velkin::testing {

struct AccountServiceStandIn {
    platform::Loop& loop;
    HTTPSStandIn https{loop};
    std::shared_ptr<platform::TLSClientContext> tls = HTTPSStandIn::trustingContext();

    using Reply = HTTPSStandIn::Reply;

    std::function<Result<discovery::DiscoveryFetch>(discovery::DiscoveryRequest)> sender() {
        return [this](discovery::DiscoveryRequest request) -> Result<discovery::DiscoveryFetch> {
            return discovery::DiscoveryHTTPClient::request(
                std::move(request), loop, tls,
                [](const std::string&) -> Result<std::vector<discovery::SocketAddress>> {
                    return std::vector{*discovery::SocketAddress::parse("203.0.114.10", 443)};
                },
                [this](const discovery::SocketAddress&) {
                    return makeReadyFuture<discovery::SocketAddress>(
                        loop, *discovery::SocketAddress::parse("127.0.0.1", https.port()));
                });
        };
    }

    static Reply json(int status, const std::string& body) {
        return Reply{"HTTP/1.1 " + std::to_string(status) + " Reply\r\nContent-Type: application/json\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n" + body};
    }
    static Reply silence() { return Reply{"", Reply::End::hold}; }

    // The raw head and body of every request so far.
    const std::vector<std::string>& requests() const { return https.requests(); }
};

}  // namespace velkin::testing
