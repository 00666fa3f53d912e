#pragma once
// Network discovery: a domain typed on a device becomes a ready-to-confirm IRC network.
//
// The service owns one. A discovery fetches the domain's "/.well-known/irc" document over
// HTTPS, then the PNG icon it names, and answers with a preview within 10 seconds (without
// the icon when only the icon is late). Each preview leaves a receipt for 600 seconds, so
// that adding the network with the preview's id attaches the discovered profile, provided
// the server details are still the discovered ones. At most 4 discoveries run at once and
// 16 receipts are kept. Everything runs on the loop.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/discovery/DiscoveryHTTPClient.h"
#include "core/discovery/DiscoveryManifest.h"
#include "core/discovery/NetworkProfile.h"
#include "core/model/NetworkConfiguration.h"
#include "core/platform/Future.h"
#include "core/platform/Loop.h"

namespace velkin::platform {
class TLSClientContext;
}

namespace velkin::service {

class NetworkDiscovery {
public:
    static constexpr std::size_t maximumRunning = 4;
    static constexpr std::size_t maximumReceipts = 16;
    static constexpr platform::Duration deadline = std::chrono::seconds(10);
    static constexpr platform::Duration receiptLifetime = std::chrono::seconds(600);
    static constexpr std::int64_t documentBytes = 16384;
    static constexpr std::int64_t iconBytes = 65536;

    // One HTTPS GET of a path on a domain, within a byte limit.
    using Fetch = std::function<discovery::DiscoveryFetch(const std::string& domain, const std::string& path,
                                                          std::int64_t maximumBytes)>;

    // Without `fetch`, the outbound HTTPS client is used with `tlsContext`.
    NetworkDiscovery(platform::Loop& loop, std::shared_ptr<platform::TLSClientContext> tlsContext,
                     Fetch fetch = nullptr);
    ~NetworkDiscovery();
    NetworkDiscovery(const NetworkDiscovery&) = delete;
    NetworkDiscovery& operator=(const NetworkDiscovery&) = delete;

    struct Started {
        std::optional<std::string> id;  // for `cancel`; absent when refused at once
        Future<discovery::NetworkDiscoveryResult> future;
    };
    // Never throws: a refusal is an already failed future without an id.
    Started discover(std::string_view domain);

    // The profile to save with a network added from a preview: none without a discovery
    // id, 409 when the preview expired or the server details changed since.
    Result<std::optional<model::StoredNetworkProfile>> profile(const model::NetworkRequest& request);

    // Ends the running discovery with 499; nothing for an id that is not running.
    void cancel(const std::string& id);

    // Ends every running discovery with 499, forgets every receipt and refuses new ones.
    void shutdown();

private:
    // The domain a discovery may start for: refused once stopped, for no domain, or while
    // the most are running.
    Result<std::string> admittedDomain(std::string_view typed) const;
    struct Operation;
    struct Receipt {
        discovery::NetworkDiscoveryResult result;
        model::StoredNetworkProfile profile;
        platform::MonoTime expires;
    };

    void documentReplied(const std::string& id, const std::string& domain, Result<discovery::DiscoveryHTTPResponse> reply);
    void iconReplied(const std::string& id, const discovery::DiscoveryManifest::Server& server,
                     const model::StoredNetworkProfile& profile, Result<discovery::DiscoveryHTTPResponse> reply);
    void timedOut(const std::string& id);
    void complete(const std::string& id, const discovery::DiscoveryManifest::Server& server,
                  const model::StoredNetworkProfile& profile);
    void fail(const std::string& id, const APIError& error);
    void pruneReceipts();

    platform::Loop& loop;
    Fetch fetch;
    std::map<std::string, std::unique_ptr<Operation>> operations;
    std::vector<Receipt> receipts;  // oldest first
    bool stopped = false;
    // What fetch continuations hold: it expires with the discovery.
    std::shared_ptr<NetworkDiscovery*> anchor;
};

}  // namespace velkin::service
