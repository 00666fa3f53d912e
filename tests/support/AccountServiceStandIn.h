#pragma once
// The account service and a managed hostname service on the HTTPS stand-in: every name the
// outbound client resolves becomes one public address that is dialled, in fact, at the
// stand-in, so the real client (TLS, limits, headers) carries each request. Replies are
// scripted per test: a status and JSON body, silence, or anything raw; the stand-in
// records every request. Its resolver may be held, like a slow one, until the test releases
// it.

#include <condition_variable>
#include <memory>
#include <mutex>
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

    // Resolutions run on resolver threads, so this is shared with them and locked.
    struct Resolver {
        std::mutex lock;
        std::condition_variable changed;
        bool held = false;
        int asked = 0;
    };
    std::shared_ptr<Resolver> resolver = std::make_shared<Resolver>();

    ~AccountServiceStandIn() { releaseResolutions(); }

    // Every resolution from now on waits until `releaseResolutions`.
    void holdResolutions() {
        std::lock_guard guard(resolver->lock);
        resolver->held = true;
    }
    void releaseResolutions() {
        std::lock_guard guard(resolver->lock);
        resolver->held = false;
        resolver->changed.notify_all();
    }
    // Resolutions started so far, held ones included.
    int resolutionsAsked() const {
        std::lock_guard guard(resolver->lock);
        return resolver->asked;
    }

    std::function<Result<discovery::DiscoveryFetch>(discovery::DiscoveryRequest)> sender() {
        return [this](discovery::DiscoveryRequest request) -> Result<discovery::DiscoveryFetch> {
            return discovery::DiscoveryHTTPClient::request(
                std::move(request), loop, tls,
                [resolver = resolver](const std::string&) -> Result<std::vector<discovery::SocketAddress>> {
                    std::unique_lock guard(resolver->lock);
                    ++resolver->asked;
                    resolver->changed.wait(guard, [&] { return !resolver->held; });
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
