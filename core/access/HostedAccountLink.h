#pragma once
// The link of this installation to the Elvane account service.
//
// Preparing gives the installation its identity towards the service (an installation id,
// a bearer token and a relay setup), saved in `hosted-account.json`; activating it starts a
// short lease, the access grant, asked for at once and renewed every 120 seconds, held for
// at most 605 seconds and dropped when it runs out or the service disowns the installation.
// A hosted link's grant carries the IRC ident the service assigns. The push engine's
// requests to the account service go through `pushRequest`.
//
// One instance per daemon, owned by the device-access controller and confined to the loop.
// A credentials file that cannot be read, or a save that fails, blocks the link until the
// daemon restarts. The tokens are credentials the bouncer presents: they stay in the file
// (owner-only, through the private-file helpers) and in the registration handed to the
// administrator, never in a status, error or log. At most one grant request is in flight;
// every caller of that moment shares its outcome. `onChange` announces what the rest of
// the daemon must react to: saved or activated credentials, a failed save, a grant that
// brings or changes the IRC ident, and a grant dropped or expired.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/access/LocalNetworkIdentity.h"
#include "core/access/LocalNetworkRegistry.h"
#include "core/access/RelaySetup.h"
#include "core/account/HostedAccountRecords.h"
#include "core/account/PairedAccountSummary.h"
#include "core/discovery/DiscoveryHTTPClient.h"
#include "core/platform/Future.h"
#include "core/platform/Loop.h"

namespace velkin::access {

using account::AccountServiceKind;
using account::HostedAccountRegistration;
using account::HostedAccountStatus;
using account::PairedAccountStatus;

class HostedAccountLink {
public:
    // The content of hosted-account.json.
    struct Credentials {
        std::int64_t version = 1;
        bool active = false;
        std::string token;  // the installation's bearer token
        RelaySetup setup;   // its namespace is the installation id
        AccountServiceKind serviceKind = AccountServiceKind::relay;

        bool operator==(const Credentials&) const = default;
        boost::json::value toJSON() const;
        // Types only; `serviceKind` may be absent (relay).
        static Result<Credentials> fromJSON(const boost::json::value& value);
        const std::string& installationId() const { return setup.namespaceId; }
    };

    // An accepted access grant.
    struct Grant {
        AccountServiceKind serviceKind = AccountServiceKind::relay;
        std::string installationId;
        platform::WallTime expiresAt;
        std::optional<std::string> ircIdent;  // hosted grants only
        std::optional<account::PairedAccountSummary> account;
    };

    using Fetch = Result<discovery::DiscoveryFetch>;
    // Starts one grant request.
    using Transport = std::function<Fetch(const Credentials&)>;
    // Starts one account-service request for the push engine.
    using PushTransport = std::function<Fetch(const Credentials&, discovery::HTTPMethod method, const std::string& path,
                                              const std::optional<std::string>& body)>;
    // The outbound HTTPS call under both defaults; tests point it at a local stand-in.
    using Send = std::function<Fetch(discovery::DiscoveryRequest request)>;

    struct Options {
        std::function<platform::WallTime()> now;  // the lease clock; the loop's wall clock when empty
        Transport transport;                      // the grant request over `send` when empty
        PushTransport pushTransport;              // the push request over `send` when empty
        Send send;                                // the outbound HTTPS client when empty
        StateFileSystem files = StateFileSystem::system();
    };

    static constexpr auto renewalInterval = std::chrono::seconds(120);
    static constexpr auto requestTimeout = std::chrono::seconds(8);
    static constexpr auto maximumLease = std::chrono::seconds(605);
    static constexpr std::int64_t grantReplyLimit = 16'384;
    static constexpr std::int64_t pushReplyLimit = 1'024;
    static constexpr std::string_view fileName = "hosted-account.json";

    // The account service's host name, a setting of the build.
    static std::string_view accountServiceHost();

    // Loads the credentials; a file that cannot be used becomes the storage error.
    HostedAccountLink(const std::filesystem::path& directory, platform::Loop& loop, Options options);
    ~HostedAccountLink();
    HostedAccountLink(const HostedAccountLink&) = delete;
    HostedAccountLink& operator=(const HostedAccountLink&) = delete;

    // Gives the registration for the administrator to hand to the account service. Prepared
    // credentials of the same kind are kept as they are; otherwise new ones are saved,
    // reusing `existing` (already on the relay host) as the relay setup when given.
    Result<HostedAccountRegistration> prepare(const LocalNetworkIdentity& identity,
                                              const std::optional<RelaySetup>& existing, AccountServiceKind kind);
    // Saves the credentials as active (once), starts the renewal and asks for a grant.
    Future<HostedAccountStatus> activate();
    // Asks for a grant now, or joins the request in flight.
    Future<HostedAccountStatus> request();
    // After start-up: renews an active (or blocked) link.
    void resume();
    // Final: no renewal, no lease, a request in flight fails.
    void stop();

    HostedAccountStatus status() const;
    PairedAccountStatus pairedStatus() const;
    // The ident of a current hosted grant.
    std::optional<std::string> ircIdent() const;

    // One request to the account service for the push engine: only for an active link and a
    // path under "/api/push/"; no time-out and no status judged here.
    Fetch pushRequest(discovery::HTTPMethod method, const std::string& path, const std::optional<std::string>& body);

    const std::optional<Credentials>& credentials() const { return saved; }
    const std::optional<std::string>& storageError() const { return blocked; }
    bool renewing() const { return renewal.active(); }
    bool requesting() const { return operation.has_value(); }

    std::function<void()> onChange;

private:
    struct Operation {
        std::string id;
        std::vector<Promise<HostedAccountStatus>> waiters;
        std::function<void()> cancel;
        platform::TaskHandle timeout;
    };

    Status commit(const Credentials& next);
    void load();
    Result<Grant> validate(const discovery::DiscoveryHTTPResponse& response, const Credentials& expected);
    void finish(const std::string& id, Result<Grant> result, bool cancel);
    void startRenewal();
    void expire();
    void dropLease();
    bool current() const;
    void announce() const;
    Fetch defaultGrantRequest(const Credentials& credentials) const;
    Fetch defaultPushRequest(const Credentials& credentials, discovery::HTTPMethod method, const std::string& path,
                             const std::optional<std::string>& body) const;

    platform::Loop& loop;
    std::filesystem::path path;
    Options options;
    std::optional<Credentials> saved;
    std::optional<std::string> blocked;
    std::optional<std::string> error;
    std::optional<Grant> grant;
    std::optional<platform::WallTime> expiry;
    std::optional<Operation> operation;
    platform::TaskHandle renewal;
    platform::TaskHandle expiryTask;
    bool stopped = false;
    // Held weakly by timers and completions that may outlive the link.
    std::shared_ptr<HostedAccountLink*> alive;
};

}  // namespace velkin::access
